// Audience segments: a document is written for three audiences at once. Each level-2 section
// ("## ...") belongs to one audience, by a marker comment in its heading
// ("## Installing <!-- pellor:operator -->") or else by keywords ("For Users", "Deployment",
// "API reference"), or to everybody. This splits a document into those parts exactly as the
// web client does (web/src/lib/segments.ts); both are tested against testdata/segments.json.
//
//   auto sections = storage::SplitSections(markdown);   // intro first, then each section
//   storage::ClassifyHeading("Rollback") == "operator"
//
// Text is UTF-8; "trimmed" and "blank" mean what they mean in the browser (JavaScript's
// white space, which differs from Unicode White_Space in U+0085 and U+FEFF). Pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellor::storage {

// The audiences a section can belong to, and "common" for a section without one.
inline constexpr std::array<std::string_view, 3> kAudiences = {"user", "operator", "developer"};
inline constexpr std::string_view kCommon = "common";

// The audience of a section heading's text: the marker's word when the heading holds one,
// else that of the first keyword row that matches, else nullopt.
std::optional<std::string_view> ClassifyHeading(std::string_view heading);

// Whether `line` (without its line feed) is a section heading: "##", one or more blanks or
// tabs, then a character that is not white space.
bool IsSectionHeading(std::string_view line);
// The heading text of a section heading line: the line without "##" and the blanks after it,
// trimmed.
std::string HeadingText(std::string_view line);

// One part of a document: the text before the first section heading, or one section from
// its heading up to the next one. Only parts that are not blank are kept.
struct Section {
  std::string text;     // trimmed; a section's text starts with its heading line
  std::string heading;  // the heading text; empty for the text before the first heading
  bool has_heading = false;
  std::string_view audience = kCommon;  // ClassifyHeading of the heading, else kCommon
};

// The parts of `markdown` in document order, split at every line feed whose next line is a
// section heading (headings inside fenced code count too). The first part is the intro: it is
// shown to every audience, even when it is a section with an audience of its own.
std::vector<Section> SplitSections(std::string_view markdown);

// The client's segment record: the intro, the shared sections and each audience's own
// sections (parts of one field joined by a blank line), and one outline entry per heading.
struct OutlineEntry {
  std::string heading;
  std::string_view role;  // an audience or kCommon

  bool operator==(const OutlineEntry&) const = default;
};
struct Segments {
  std::string intro, common, user, operator_, developer;
  std::vector<OutlineEntry> order;

  // The field of an audience or of kCommon; nullptr for any other text.
  const std::string* Field(std::string_view role) const;
};
Segments ParseSegments(std::string_view markdown);

// What one audience sees: the intro, every shared section, then the audience's own sections,
// joined by blank lines. `markdown` unchanged when `audience` is not one of kAudiences.
std::string AudienceMarkdown(std::string_view markdown, std::string_view audience);

// The number of level-2 sections of each kind (one per outline entry, the intro's included).
struct AudienceCounts {
  std::int64_t user = 0, operator_ = 0, developer = 0, common = 0;

  // The count of an audience or of kCommon (0 for any other text).
  std::int64_t Of(std::string_view role) const;
};
AudienceCounts CountSections(std::string_view markdown);

}  // namespace pellor::storage
