// The flat-file store: documents and per-document comments files under one data root.
//
//   auto eng = storage::New("/srv/pellor/data");
//   if (!eng) return errors::Prefix("initialise storage", eng.error());
//   auto docs = (*eng)->ListDocsDetailed();
//
// One Engine serves the whole process and is safe for concurrent use. Besides its paths and
// the locks of the slugs being changed right now it keeps what it read of files (see
// storage/cache.hpp), each with the file's identity, which every operation checks with a stat
// first: a file changed on disk is read afresh by the next operation. Several processes, on one machine or on several sharing the data
// root, may open one root at once: every change also holds a lock in the lock file
// comments/.pellor-lock that the filesystem carries between them. Every operation that takes a slug normalises it first (NormalizeSlug) and
// fails with its error; errors are of the kinds in storage/errors.hpp where they say so.
#pragma once

#include <cstdint>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/comments.hpp"
#include "storage/docs.hpp"
#include "storage/files.hpp"

namespace pellor::storage {

namespace internal {
struct EngineAccess;
struct SlugLockEntry;
class LockFile;
class Caches;
}
class History;

// The most that is read of one document or of the deployment guide: files are read whole,
// so a larger one is refused instead.
inline constexpr std::size_t kMaxReadBytes = 16 << 20;

class Engine {
 public:
  // Paths are taken as given; use New() to open a data root.
  Engine(std::string root, std::string docsDir, std::string commentsDir);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& DocsDir() const { return docsDir_; }
  const std::string& CommentsDir() const { return commentsDir_; }

  // Replaceable clock for new comment time stamps; set before the engine is shared.
  std::function<timefmt::Instant()> Now;
  // Where links may lead. False (the default): a document, title, guide or archive that a
  // link leads to outside the data root (and outside docs/ as it really is) counts as
  // missing, with a WARN record naming the link. Set before the engine is shared.
  bool FollowExternalLinks = false;

  // Opens a file of the data root for reading, by its path: only a regular file (anything
  // else fails with EINVAL without being opened); a link leading out of the data root counts
  // as missing (ENOENT) unless FollowExternalLinks. Documents, titles, the comments files
  // and the operations material are all opened this way.
  errors::Result<files::RegularFile> OpenFile(const std::string& path) const;
  // True when `path` resolves to a place outside the data root that OpenFile refuses (with
  // the WARN record); false also when it does not resolve at all.
  bool LeadsOut(const std::string& path) const;

  // Documents. A missing document is ErrNotFound; one larger than kMaxReadBytes fails (no
  // kind) without being read.
  errors::Result<std::string> ReadDoc(std::string_view slug) const;
  errors::Result<DocMeta> Stat(std::string_view slug);
  // The document to serve: what ReadDoc reads, with the metadata Stat gives (no comment
  // count) and the content's SHA-256. The same errors as ReadDoc.
  // `withJSON` asks for TextJSON as well (made once, then kept with the text).
  errors::Result<DocBody> OpenDoc(std::string_view slug, bool withJSON = false);
  // ListDocs (without comment counts) or ListDocsDetailed (with them), and the list's JSON
  // form; the same value again while nothing it was made of has changed.
  errors::Result<std::shared_ptr<const DocListing>> Listing(bool withComments);
  // Listing with each document's section counts by audience (DocListing::Audiences), kept
  // the same way; each document's counts are kept with its file's stamp as well, so that
  // only a document that changed is read again.
  errors::Result<std::shared_ptr<const DocListing>> AudienceListing(bool withComments);
  // The section counts of the (normalised) slug's document, kept with its file's stamp;
  // nullopt when it cannot be read (missing, too large, a link leading out).
  std::optional<AudienceCounts> SectionCounts(std::string_view slug);
  // The number of comments of the (normalised) slug; 0 without a comments file or when it
  // cannot be read or parsed.
  std::int64_t CommentCount(std::string_view slug);
  // Every document of docs/ whose name is a canonical slug, newest first (then by slug);
  // without comment counts, or with them (Detailed).
  errors::Result<std::vector<DocMeta>> ListDocs();
  errors::Result<std::vector<DocMeta>> ListDocsDetailed();
  // A cheap look at docs/ that reads no file, enough to tell before every search which
  // documents changed. DocsDirStamp: docs/ itself (Slug empty; all zero when it is missing),
  // which changes whenever a document is added, removed or renamed. DocSlugs: the slugs of
  // the document names in docs/, from one read of the directory, in no particular order.
  // StatDocs: docs/<slug>.md of each slug as it is now (symbolic links followed), one entry
  // per slug in their order, nullopt where there is no regular file. ScanDocs: the files of
  // DocSlugs.
  errors::Result<DocFile> DocsDirStamp() const;
  errors::Result<std::vector<std::string>> DocSlugs() const;
  std::vector<std::optional<DocFile>> StatDocs(std::span<const std::string> slugs) const;
  errors::Result<std::vector<DocFile>> ScanDocs() const;
  // ListDocs narrowed to slugs and titles that contain the trimmed query, ignoring case.
  errors::Result<std::vector<DocMeta>> Search(std::string_view query);
  // The files of docs/ that read as meant for documents ("<name>.md" in any letter case, not
  // hidden) but that no slug reaches, in byte order: "My Doc.md", "Guide.md", "notes.MD".
  // Listings skip them, with a DEBUG record (kSkippedDocsMessage) when there are any.
  errors::Result<std::vector<std::string>> SkippedDocNames() const;
  // Replaces docs/<slug>.md with `in` atomically (mode 0644) under the slug's lock, so that
  // a reader, or a crash, finds the old text or the new one, never a mix. When `in.Content`
  // has no heading that ExtractTitle finds and `in.Title` is not blank, the stored text
  // starts with "# " + the title and a blank line. `check` (when set) sees the stored text
  // first and may refuse the write.
  // With the history on, the change is a commit ("create" or "save", by `author`, with
  // `in.Summary`), after an "external" one when the document on disk is not what the history
  // holds; a save that cannot be recorded writes nothing.
  errors::Result<SavedDoc> SaveDoc(std::string_view slug, const DocInput& in,
                                   const DocCheck& check = {}, const Author& author = {});
  // Removes docs/<slug>.md and its comments file under the slug's lock, both or neither: a
  // failure leaves them as they were. The size of the removed document. No document (a
  // directory is none) is ErrNotFound. With the history on, the commit ("delete") keeps the
  // comments file, for RestoreDoc.
  errors::Result<std::int64_t> DeleteDoc(std::string_view slug, const Author& author = {});
  // Makes the text of the slug's revision `revision` (History::Text) the document's, as a
  // "restore" commit, under the same rules as SaveDoc; a document that was removed comes back
  // with the comments its removal kept (beside any posted since). Fails without the history.
  errors::Result<SavedDoc> RestoreDoc(std::string_view slug, std::string_view revision,
                                      const DocCheck& check = {}, const Author& author = {},
                                      std::string_view summary = {});

  // The history of the documents (storage/history.hpp): opens or creates root/history.git.
  // Call before the engine is shared; from then on every change is recorded.
  errors::Result<void> OpenHistory();
  // nullptr while the history is off.
  storage::History* DocHistory() const { return history_.get(); }

  // Comments. A change holds the slug's lock from its read to the end of its write, so
  // changes to one document never interleave, in this process or in any other on the same
  // data root (a lock that cannot be had fails the change, with no kind); a file that cannot be read or parsed fails the
  // operation and is never overwritten. Reads take no lock: a comments file is only ever
  // replaced whole (by rename), so a reader sees one complete version, never a writer's
  // half-done work, and never waits for a writer's flushes to disk.
  //
  // Checks `in` (role, author at most 120 characters, content 1 to 8192 bytes after
  // trimming and line-ending clean-up), stamps it with a new ID and the time, and appends it.
  errors::Result<Comment> AppendComment(std::string_view slug, const CommentInput& in);
  // The comments in file order, only those `scope` covers.
  errors::Result<std::vector<Comment>> ListComments(std::string_view slug, const CommentScope& scope = {});
  // Removes the first comment with the trimmed `id` among those `scope` covers; false when
  // there is none (the file is then left untouched).
  errors::Result<bool> DeleteComment(std::string_view slug, std::string_view id, const CommentScope& scope = {});
  // Empties the slug's comments file (the file stays, holding []).
  errors::Result<void> DeleteAllComments(std::string_view slug);
  // Figures over all comments of the slug; the document need not exist.
  errors::Result<CommentStats> Stats(std::string_view slug);
  // The `n` newest comments that `scope` covers, only those of `role` unless it is empty:
  // over every listed document when `slug` is empty (an unreadable comments file adds
  // nothing), else of that one slug, with or without a document (an unreadable comments file
  // fails). The same value again while nothing it was made of has changed; after changes,
  // only the comments files that changed are read again, unless what was kept of the others
  // no longer reaches `n` comments.
  errors::Result<std::shared_ptr<const Feed>> Newest(std::string_view slug,
                                                     const CommentScope& scope,
                                                     std::string_view role, std::size_t n);

  // Removes the ".pellor-tmp-*" files of comments/ and docs/ last changed more than `age`
  // ago: what writes that a crash cut short left behind (a younger one may belong to a write
  // in progress, of this process or another on the same root). The number removed; files
  // that cannot be removed are left, and a directory that cannot be read is skipped.
  std::size_t RemoveStaleTempFiles(std::chrono::seconds age) const;

 private:
  friend struct internal::EngineAccess;
  friend errors::Result<std::shared_ptr<Engine>> New(std::string_view root);
  std::string root_;
  std::string docsDir_;
  std::string commentsDir_;
  // Where the root and docs/ really are, links resolved: files inside either may be read.
  std::string realRoot_;
  std::string realDocs_;
  std::mutex locksMu_;
  // The slugs whose lock is held or waited for; an entry goes when its last user does.
  std::map<std::string, std::unique_ptr<internal::SlugLockEntry>, std::less<>> locks_;
  // The cross-process side of the slugs' locks.
  std::unique_ptr<internal::LockFile> lockFile_;
  // Documents, comment counts and names kept between requests, checked against the files
  // on every use.
  std::unique_ptr<internal::Caches> caches_;
  // Last, so that it goes first: its threads use the rest.
  std::unique_ptr<storage::History> history_;
};

// The data root to use when none is configured: PELLOR_DATA_DIR (trimmed) when set, else the
// first "data" directory holding docs/ in the working directory or up to seven of its
// parents, else "data".
std::string ResolveRoot();
// Opens the store at `root` (made absolute and cleaned), creating docs/ and comments/.
errors::Result<std::shared_ptr<Engine>> New(std::string_view root);
// The process-wide store at ResolveRoot(), computed once (a failure is kept as well).
errors::Result<std::shared_ptr<Engine>> Default();

}  // namespace pellor::storage
