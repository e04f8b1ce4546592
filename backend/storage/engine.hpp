// The flat-file store: documents (read-only) and per-document comments files under one
// data root.
//
//   auto eng = storage::New("/srv/pellor/data");
//   if (!eng) return errors::Prefix("initialise storage", eng.error());
//   auto docs = (*eng)->ListDocsDetailed();
//
// One Engine serves the whole process and is safe for concurrent use. It keeps nothing in
// memory but its paths and its table of per-slug locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/errors/error.hpp"
#include "platform/json/json.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/roles.hpp"

namespace pellor::storage {

struct DocMeta {
  std::string Slug;
  std::string Title;
  std::int64_t Size = 0;
  std::int64_t Comments = 0;
  timefmt::Instant Modified;  // UTC
};

struct CommentInput {
  std::string Author;
  std::string Role;
  std::string Content;
  timefmt::Instant Timestamp;  // zero: now
  std::string TenantID;
  std::string TenantSlug;
  std::string UserID;
};

struct Comment {
  std::string ID;
  std::string Author;
  storage::Role Role;
  std::string Badge;
  std::string Content;
  timefmt::Instant Timestamp;
  std::string TenantID;
  std::string TenantSlug;
  std::string UserID;
};

struct CommentStats {
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t> ByRole;
  std::optional<timefmt::Instant> LatestAt;
  std::optional<timefmt::Instant> OldestAt;
  std::string MostActive;
};

class Engine {
 public:
  const std::string& Root() const { return root_; }
  const std::string& DocsDir() const { return docsDir_; }
  const std::string& CommentsDir() const { return commentsDir_; }

  // Replaceable clock for new comment time stamps; set before the engine is shared.
  std::function<timefmt::Instant()> Now;

  // Documents.
  errors::Result<std::string> ReadDoc(std::string_view slug) const;
  errors::Result<DocMeta> Stat(std::string_view slug);
  errors::Result<std::vector<DocMeta>> ListDocs();
  errors::Result<std::vector<DocMeta>> ListDocsDetailed();
  errors::Result<std::vector<DocMeta>> Search(std::string_view query);

  // Comments.
  errors::Result<Comment> AppendComment(std::string_view slug, const CommentInput& in);
  errors::Result<std::vector<Comment>> ListComments(std::string_view slug);
  errors::Result<bool> DeleteComment(std::string_view slug, std::string_view id);
  // As above, but when `tenant` is set only a comment whose TenantID equals *tenant (byte
  // for byte) can match; the check happens under the slug's lock.
  errors::Result<bool> DeleteComment(std::string_view slug, std::string_view id,
                                     const std::optional<std::string>& tenant);
  // Empties the slug's comments file (the file stays, holding []); a file that cannot be
  // read or parsed is left as it is and reported.
  errors::Result<void> DeleteAllComments(std::string_view slug);
  errors::Result<CommentStats> Stats(std::string_view slug);

  // Paths are taken as given; use New() to open a data root.
  Engine(std::string root, std::string docsDir, std::string commentsDir);

  // ---- Internal operations of the store (public only for its tests and benchmarks). ----

  // docsDir/<normalised slug>.md; the only error is NormalizeSlug's.
  errors::Result<std::string> docPath(std::string_view slug) const;
  // commentsDir/<slug>-comments.json. REQUIRES: slug is normalised.
  std::string commentPath(std::string_view slug) const;
  // The documents of docsDir, newest first; comment counts only when withComments.
  errors::Result<std::vector<DocMeta>> listDocs(bool withComments);
  // The one mutex of a slug; the same text always yields the same mutex. Lock it only after
  // this returns, and never hold two slugs' mutexes at once.
  std::shared_ptr<std::mutex> lockFor(std::string_view slug);
  // Now() when set, else the system clock; no time-zone conversion.
  timefmt::Instant now() const;
  // REQUIRES: slug is normalised and the caller holds lockFor(slug).
  errors::Result<std::vector<Comment>> readComments(std::string_view slug) const;
  // Writes the list sorted by time (then ID; the caller's list is not reordered) and replaces
  // the file atomically (0644).
  // REQUIRES: slug is normalised and the caller holds lockFor(slug).
  errors::Result<void> writeComments(std::string_view slug, const std::vector<Comment>& list) const;

 private:
  friend errors::Result<std::shared_ptr<Engine>> New(std::string_view root);
  std::string root_;
  std::string docsDir_;
  std::string commentsDir_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// The data root to use when none is configured (PELLOR_DATA_DIR or discovery).
std::string ResolveRoot();
errors::Result<std::shared_ptr<Engine>> New(std::string_view root);
// The process-wide store at ResolveRoot(), computed once (a failure is kept as well).
errors::Result<std::shared_ptr<Engine>> Default();

// JSON forms, member order as stored and served (the comments file and the API share the
// Comment form). Fail only for instants whose year lies outside 0..9999.
errors::Result<json::Value> ToJSON(const DocMeta& d);
errors::Result<json::Value> ToJSON(const Comment& c);
errors::Result<json::Value> ToJSON(const CommentStats& s);

// ---- Internal helpers of the store (public only for its tests and benchmarks). ----

// The title of the document file at `path`: ExtractTitle of its first 64 KiB (one read), or
// TitleizeSlug(slug) when the file cannot be opened or read or is empty. Never fails.
std::string readTitle(const std::string& path, std::string_view slug);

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

}  // namespace pellor::storage
