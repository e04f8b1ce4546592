// The store's internal operations, shared by its files, its tests and its benchmarks; not
// part of its interface. Slugs given here are already normalised.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/comments.hpp"
#include "storage/docs.hpp"
#include "storage/engine.hpp"

namespace pellor::storage::internal {

struct EngineAccess {
  static std::shared_ptr<std::mutex> lockFor(Engine& eng, std::string_view slug);
};

// The one mutex of a slug; the same text always yields the same mutex. Lock it only after
// this returns, and never hold two slugs' mutexes at once.
inline std::shared_ptr<std::mutex> lockFor(Engine& eng, std::string_view slug) {
  return EngineAccess::lockFor(eng, slug);
}
// eng.Now() when set, else the system clock; no time-zone conversion.
timefmt::Instant now(const Engine& eng);

// docsDir/<normalised slug>.md; the only error is NormalizeSlug's.
errors::Result<std::string> docPath(const Engine& eng, std::string_view slug);
// commentsDir/<slug>-comments.json.
std::string commentPath(const Engine& eng, std::string_view slug);
// The documents of docsDir, newest first; comment counts only when withComments.
errors::Result<std::vector<DocMeta>> listDocs(Engine& eng, bool withComments);
// The title of the document file at `path`: ExtractTitle of its first 64 KiB (one read), or
// TitleizeSlug(slug) when the file cannot be opened or read or is empty. Never fails.
std::string readTitle(const std::string& path, std::string_view slug);

// REQUIRES: the caller holds lockFor(slug).
errors::Result<std::vector<Comment>> readComments(const Engine& eng, std::string_view slug);
// Writes the list sorted by time (then ID; the caller's list is not reordered) and replaces
// the file atomically (0644).
// REQUIRES: the caller holds lockFor(slug).
errors::Result<void> writeComments(const Engine& eng, std::string_view slug, const std::vector<Comment>& list);

// Replaces `path` with `data` so that readers see the old or the new content, never a mix:
// a ".pellor-tmp-*" file in the same directory, fsync, chmod to exactly `perm`, rename,
// fsync of the directory. None of its errors is of a store kind.
errors::Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t perm);
// fsync of a directory; the operating-system error is returned as it is.
errors::Result<void> syncDir(const std::string& dir);

// CR LF and lone CR become LF; line feeds at both ends are removed.
std::string normalizeBody(std::string_view s);
// "c" + hex milliseconds + "_" + 16 hex digits of cryptographic randomness.
std::string NewCommentID();

// The comments file format: decoding is lenient (empty or blank text and null give an empty
// list, names match without regard to case, unknown members are ignored, empty badges are
// filled from the role table); encoding writes the list in the order given, "[]\n" when empty.
errors::Result<std::vector<Comment>> decodeComments(std::string_view data);
errors::Result<std::string> encodeComments(const std::vector<Comment>& list);

}  // namespace pellor::storage::internal
