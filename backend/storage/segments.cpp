#include "storage/segments.hpp"

#include <re2/re2.h>

#include "platform/text/text.hpp"

namespace pellor::storage {
namespace {

// JavaScript's white space (what String.prototype.trim removes and \s matches): the ASCII
// controls TAB, LF, VT, FF, CR, the space, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000 and U+FEFF.
bool isJSSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The byte length of the white-space character that ends `s`, or 0.
std::size_t trailingSpace(std::string_view s) {
  std::size_t start = s.size();
  // A character is at most four bytes; step back over continuation bytes to its lead byte.
  for (int i = 0; i < 4 && start > 0; ++i) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  const text::Rune r = text::DecodeRune(s.substr(start));
  if (start + r.len != s.size() || !isJSSpace(r.cp)) return 0;
  return r.len;
}

std::string_view trimJS(std::string_view s) {
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    if (!isJSSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

bool blankJS(std::string_view s) { return trimJS(s).empty(); }

// The patterns are ASCII and must match as the browser's (non-Unicode) expressions do:
// letters fold only within ASCII and \b is an ASCII word boundary. Compiled for single bytes,
// a character outside ASCII can never take part in a keyword.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// JavaScript's \s as alternatives of UTF-8 byte sequences (the case-insensitive part is kept
// apart from it, so that no byte of these folds).
#define PELLOR_JS_SPACE \
  "(?:[\\t\\n\\x0B\\f\\r ]|\\xC2\\xA0|\\xE1\\x9A\\x80|\\xE2\\x80[\\x80-\\x8A\\xA8\\xA9\\xAF]|" \
  "\\xE2\\x81\\x9F|\\xE3\\x80\\x80|\\xEF\\xBB\\xBF)"

const RE2& marker() {
  static const RE2 re("<!--" PELLOR_JS_SPACE "*(?i:pellor:(user|operator|developer))" PELLOR_JS_SPACE "*-->",
                      byteOptions());
  return re;
}
#undef PELLOR_JS_SPACE

struct KeywordRow {
  std::string_view audience;
  const char* pattern;
};
// Tried in order; the first match decides.
constexpr KeywordRow kKeywords[] = {
    {"user",
     R"((?i)\b(user|users|end[- ]?user|consumer|customer|day[- ]to[- ]day|using|usage|getting started|walkthrough|onboarding)\b)"},
    {"operator",
     R"((?i)\b(operator|operators|ops|operations|sre|deploy|deploying|deployment|release|runbook|infra|infrastructure|production|observability|monitoring|alerting|rollback|on[- ]?call|incident|backup|restore|scaling)\b)"},
    {"developer",
     R"((?i)\b(developer|developers|dev|api|sdk|code|schema|contract|integration|programming|internals|architecture|reference|endpoints|library|module)\b)"},
};

const RE2& keyword(std::size_t i) {
  static const RE2 res[] = {RE2(kKeywords[0].pattern, byteOptions()), RE2(kKeywords[1].pattern, byteOptions()),
                            RE2(kKeywords[2].pattern, byteOptions())};
  static_assert(std::size(res) == std::size(kKeywords));
  return res[i];
}

// The audience named by `word` in any letter case, or "" for none.
std::string_view audienceName(std::string_view word) {
  const std::string lower = text::AsciiLower(word);
  for (std::string_view a : kAudiences) {
    if (lower == a) return a;
  }
  return {};
}

bool isAudience(std::string_view s) {
  for (std::string_view a : kAudiences) {
    if (s == a) return true;
  }
  return false;
}

std::string* fieldOf(Segments& seg, std::string_view role) { return const_cast<std::string*>(seg.Field(role)); }

// Leading "##" and the blanks and tabs after it; the length of that prefix, or 0 when the
// line does not start with "##" and at least one blank.
std::size_t headingPrefix(std::string_view line) {
  if (line.size() < 3 || line[0] != '#' || line[1] != '#') return 0;
  std::size_t i = 2;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i == 2 ? 0 : i;
}

}  // namespace

std::optional<std::string_view> ClassifyHeading(std::string_view heading) {
  const re2::StringPiece in(heading.data(), heading.size());
  re2::StringPiece word;
  if (RE2::PartialMatch(in, marker(), &word)) return audienceName(std::string_view(word.data(), word.size()));
  for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
    if (RE2::PartialMatch(in, keyword(i))) return kKeywords[i].audience;
  }
  return std::nullopt;
}

bool IsSectionHeading(std::string_view line) {
  const std::size_t n = headingPrefix(line);
  if (n == 0 || n == line.size()) return false;
  return !isJSSpace(text::DecodeRune(line.substr(n)).cp);
}

std::string HeadingText(std::string_view line) {
  return std::string(trimJS(line.substr(headingPrefix(line))));
}

std::vector<Section> SplitSections(std::string_view markdown) {
  std::vector<Section> out;
  Section current;  // the part being collected; its text is the raw lines so far
  bool started = false;  // some line was added to `current`
  auto flush = [&] {
    const std::string_view chunk = trimJS(current.text);
    if (!chunk.empty()) {
      current.text = std::string(chunk);
      out.push_back(std::move(current));
    }
    current = Section{};
    started = false;
  };
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = markdown.find('\n', pos);
    const std::string_view line = markdown.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (IsSectionHeading(line)) {
      flush();
      current.heading = HeadingText(line);
      current.has_heading = true;
      current.audience = ClassifyHeading(current.heading).value_or(kCommon);
    }
    if (started) current.text += '\n';
    current.text += line;
    started = true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush();
  return out;
}

const std::string* Segments::Field(std::string_view role) const {
  if (role == "user") return &user;
  if (role == "operator") return &operator_;
  if (role == "developer") return &developer;
  if (role == kCommon) return &common;
  return nullptr;
}

Segments ParseSegments(std::string_view markdown) {
  Segments seg;
  const std::vector<Section> sections = SplitSections(markdown);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    if (s.has_heading) seg.order.push_back({s.heading, s.audience});
    if (i == 0) {
      seg.intro = s.text;
      continue;
    }
    std::string* field = fieldOf(seg, s.audience);
    if (!field->empty()) *field += "\n\n";
    *field += s.text;
  }
  return seg;
}

std::string AudienceMarkdown(std::string_view markdown, std::string_view audience) {
  if (!isAudience(audience)) return std::string(markdown);
  const Segments seg = ParseSegments(markdown);
  std::string out;
  for (const std::string* part : {&seg.intro, &seg.common, seg.Field(audience)}) {
    if (blankJS(*part)) continue;
    if (!out.empty()) out += "\n\n";
    out += *part;
  }
  return out;
}

std::int64_t AudienceCounts::Of(std::string_view role) const {
  if (role == "user") return user;
  if (role == "operator") return operator_;
  if (role == "developer") return developer;
  if (role == kCommon) return common;
  return 0;
}

AudienceCounts CountSections(std::string_view markdown) {
  AudienceCounts c;
  for (const Section& s : SplitSections(markdown)) {
    if (!s.has_heading) continue;
    if (s.audience == "user") {
      ++c.user;
    } else if (s.audience == "operator") {
      ++c.operator_;
    } else if (s.audience == "developer") {
      ++c.developer;
    } else {
      ++c.common;
    }
  }
  return c;
}

}  // namespace pellor::storage
