// The history of the documents: a bare git repository, history.git in the data root, with one
// commit on its branch "main" for every change to a document.
//
//   auto page = engine->History()->List("getting-started", 50, "");
//   for (const storage::Revision& r : page->Revisions) show(r.ID, r.Kind, r.Author, r.Time);
//
// A commit's tree mirrors the recorded documents, docs/<slug>.md, and keeps the comments file
// of each document that was deleted (and neither restored nor made again) as
// comments/<slug>-comments.json, so that a restore can bring them back. Its message says the
// kind of change, the slug and the summary the client gave:
//
//   save getting-started
//
//   Fixed the port in the example
//
// The kinds: "create", "save", "delete" and "restore" (the API's writes), "external" (a change
// made on disk by other means, recorded when the store notices it: a read, a listing or a
// search that finds a version it has not seen; or a write that finds the file other than the
// history has it), and "import" (one commit at the first start, recording every document
// there is). `git --git-dir=<root>/history.git log -p -- docs/<slug>.md` shows one document's
// whole life.
//
// The engine writes the commits (Engine::SaveDoc, DeleteDoc, RestoreDoc) under the slug's lock
// and the repository's lock, history.git/pellor-lock, which other processes on the data root
// (on this machine or another sharing it) respect too, so the branch stays one line. Commits
// go out without flushes to disk; a thread of each process packs the loose objects into pack
// files as they accumulate and flushes those, and an open after a crash of the machine puts
// the branch back to the newest commit whose objects all survived (the documents themselves
// are flushed by every write, so what the history lost is recorded again as "external").
//
// Thread-safe. Reads look at the branch on every call, so they see other processes' commits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::storage {

class Engine;
namespace internal {
class HistoryTx;
struct HistoryState;
}  // namespace internal

// A revision identifier that is not 40 hexadecimal digits: "storage: invalid revision".
extern const errors::Error ErrInvalidRevision;

// The repository's directory in the data root.
inline constexpr std::string_view kHistoryDirName = "history.git";
// A save's summary, in characters after trimming.
inline constexpr std::size_t kMaxSummaryChars = 200;
// Revisions per page of a document's history.
inline constexpr std::size_t kDefaultHistoryLimit = 50;
inline constexpr std::size_t kMaxHistoryLimit = 200;

// One change of one document.
struct Revision {
  std::string ID;         // the commit, 40 lower-case hexadecimal digits
  timefmt::Instant Time;  // UTC, whole seconds
  std::string Author;     // the signed-in user's name, or "anonymous"
  std::string Kind;       // create, save, delete, restore, external or import
  // Bytes of the document's text after the change; of the text it removed for a delete (or
  // an external removal).
  std::int64_t Size = 0;
  std::string Summary;
  bool Removed = false;  // the change removed the document
};

// Revisions of one document, newest first; Next is the ID to continue before, empty at the end.
struct RevisionPage {
  std::vector<Revision> Revisions;
  std::string Next;
};

// A revision with the document's text as it holds it (a removal: the text it removed).
struct RevisionText {
  Revision Rev;
  std::string Text;
};

// A document removed and not brought back: the removal, and the title of the text it removed.
struct DeletedDoc {
  std::string Slug;
  std::string Title;
  Revision Rev;
};

// What one packing did.
struct PackStats {
  std::size_t packed = 0;  // loose objects moved into a new pack
  std::size_t merged = 0;  // packs merged into one
  std::size_t packs = 0;   // packs afterwards
};

class History {
 public:
  // Opens root/history.git, creating it (and recording every document in one "import"
  // commit) when it has no branch yet, and repairing it after a crash of the machine.
  // `eng` must outlive the history; the engine owns it (Engine::OpenHistory).
  static errors::Result<std::unique_ptr<History>> Open(Engine& eng);
  ~History();  // stops the background threads
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  const std::string& Dir() const;

  // The revisions of the (normalised) slug, newest first: at most `limit` (1..kMaxHistoryLimit)
  // of those older than `before` (empty: from the newest). The document on disk is looked at
  // first, so a change made by other means is there as "external". ErrNotFound when the slug
  // has no history (or `before` is none of its revisions), ErrInvalidRevision for a malformed
  // `before`.
  errors::Result<RevisionPage> List(std::string_view slug, std::size_t limit,
                                    std::string_view before);
  // One revision of the slug with its text; the errors of List for `id`.
  errors::Result<RevisionText> Text(std::string_view slug, std::string_view id);
  // The unified diff of the document from the revision before `id` to `id` (the first
  // revision: from nothing), or from `id` to `to` when `to` is given. Empty when the texts
  // are the same.
  errors::Result<std::string> Diff(std::string_view slug, std::string_view id, std::string_view to);
  // The documents the history holds as removed, the latest removal first.
  errors::Result<std::vector<DeletedDoc>> Deleted();
  // How many revisions the history holds (all documents, the import counting once).
  errors::Result<std::size_t> Commits();

  // Tells the history that the store read a version of docs/<slug>.md it may not have seen
  // (or found none): the background thread compares it with the branch and records an
  // "external" change when they differ. Cheap; never waits.
  void Notice(std::string_view slug);
  // The same for a version read whose metadata is `st`: nothing when that very version was
  // found recorded already.
  void NoticeRead(std::string_view slug, const struct stat& st);
  // The same for a slug whose document was not found: noticed only when the branch has one.
  void NoticeGone(std::string_view slug);
  // The document names ("<slug>.md") of docs/ as a listing found them: the ones the branch
  // lacks and the ones it has but docs/ lacks are noticed.
  void NoticeNames(const std::vector<std::string>& names);
  // Waits until every notice so far is dealt with.
  void Settle();

  // Builds what reads need of the branch on a thread of its own, so that the first read finds
  // it built. At most once.
  void Warm();
  // Packs the loose objects now (the background thread does so as they accumulate) and
  // merges packs where there are too many, after any packing under way here or elsewhere.
  errors::Result<PackStats> Pack();

  // The engine's side: a change under the repository's lock (history_tx.hpp).
  // REQUIRES: the caller holds the lock of every slug it changes.
  errors::Result<std::unique_ptr<internal::HistoryTx>> Begin();

 private:
  explicit History(std::unique_ptr<internal::HistoryState> state);
  friend class internal::HistoryTx;
  std::unique_ptr<internal::HistoryState> s_;
};

}  // namespace pellor::storage
