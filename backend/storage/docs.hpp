// Documents: the Markdown files docs/<slug>.md of the data root, what the store tells about
// each (Engine::Stat, ListDocs, ListDocsDetailed, Search), and their writes from the API
// (Engine::SaveDoc, DeleteDoc).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/segments.hpp"

namespace pellor::storage {

struct DocMeta {
  std::string Slug;
  std::string Title;       // the first heading, or the slug made readable
  std::int64_t Size = 0;   // bytes
  std::int64_t Comments = 0;
  timefmt::Instant Modified;  // UTC
};

// A document file as a look at the directory sees it, without reading it: what tells that
// its content may have changed. Times are nanoseconds since the epoch.
struct DocFile {
  std::string Slug;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  std::int64_t ChangedNs = 0;  // the inode's change time
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  // Reached through a symbolic link, or the file has other hard links: it can change without
  // anything happening to its name in docs/.
  bool Linked = false;

  bool operator==(const DocFile&) const = default;
};

// The message of the records about files in docs/ that are skipped because their names are
// not document names (a DEBUG record from each listing that skips any; Engine::SkippedDocNames).
inline constexpr std::string_view kSkippedDocsMessage =
    "files in docs skipped: names are not document names";
// The first ten of `names` joined by ", ", then ", ..." when there are more.
std::string SkippedNamesText(const std::vector<std::string>& names);

// One document as it is on disk now, to serve it: its metadata (comment count 0), the SHA-256
// of its content, and the content itself, either in memory or as an open descriptor.
struct DocBody {
  DocBody() = default;
  DocBody(DocBody&& o) noexcept;
  DocBody& operator=(DocBody&& o) noexcept;
  DocBody(const DocBody&) = delete;
  DocBody& operator=(const DocBody&) = delete;
  ~DocBody();

  DocMeta Meta;  // size and time of the file read (of a link's target)
  std::array<unsigned char, 32> Digest{};
  // The whole text; absent for a large document, which comes as File instead.
  std::shared_ptr<const std::string> Text;
  // Text as a JSON string value (quotes included), when the store keeps one.
  std::shared_ptr<const std::string> TextJSON;
  // An open descriptor of the document (Meta.Size bytes from offset 0), owned by this value
  // until ReleaseFile; -1 when Text holds the content.
  int File = -1;
  int ReleaseFile() { return std::exchange(File, -1); }
};

// The documents of a listing, newest first, and the same list as the JSON array the API
// writes as a member of its answer object (elements indented four spaces, "[]" when empty).
struct DocListing {
  std::vector<DocMeta> Docs;
  std::string DocsJSON;
  // From Engine::AudienceListing only: one per entry of Docs, the document's section counts
  // (nullopt when it cannot be read now), which DocsJSON then carries as each entry's
  // "audiences" {"user", "operator", "developer", "common"}.
  std::vector<std::optional<AudienceCounts>> Audiences{};
};

// A document as a client sends it.
struct DocInput {
  std::string Content;  // stored as given, unless a heading for Title goes in front
  std::string Title;    // used only when Content has no heading that ExtractTitle finds
  std::string Summary;  // what the change is, for the history (NormalizeSummary)
};

// Who makes a change, for the history: the signed-in user's name and e-mail address; an
// empty Name is "anonymous".
struct Author {
  std::string Name;
  std::string Email;
};

// A change's summary as the history keeps it: trimmed, line breaks and other control
// characters made blanks; more than 200 characters fails ("summary exceeds 200 characters").
errors::Result<std::string> NormalizeSummary(std::string_view summary);

// A document as SaveDoc stored it.
struct SavedDoc {
  DocMeta Meta;          // of the stored file, with the comment count
  std::string Content;   // the stored text
  bool Created = false;  // there was no document before
};

// A condition on the document a write replaces, checked under the slug's lock just before
// the write: `current` is the stored text, or nullptr when there is no document. An error
// stops the write and is returned by SaveDoc as it is.
using DocCheck = std::function<errors::Result<void>(const std::string* current)>;

// {"slug", "title", "size", "comments", "modified"}, the form the API serves. Fails only for
// a modification time whose year lies outside 0..9999.
errors::Result<json::Value> ToJSON(const DocMeta& d);

}  // namespace pellor::storage
