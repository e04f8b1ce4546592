// Full-text search over the sections of every document, per audience.
//
//   search::Index index(engine);
//   auto hits = index.Search({.text = "restore a backup", .audience = "operator"});
//   for (const search::Hit& h : *hits) show(h.slug, h.heading, h.snippet);
//
// Each part of a document as storage::SplitSections cuts it (the intro, then every level-2
// section) is one entry of a Xapian database, indexed with English stemming. The database is
// the process's own: it lives in a private temporary directory (written without flushes to
// disk, so it stays in the page cache), is built afresh by every process and is removed with
// the index. Xapian's in-memory backend would hold the same entries in the process's heap at
// about twenty times the size (1.1 GB for 5,000 documents of 4 KB) and answer one search at a
// time; this one takes a few megabytes of heap and answers searches side by side.
// Every Search first looks at docs/ and re-indexes only the documents that changed, reading
// them through storage::Engine::ReadDoc, so a document added, edited or removed on disk is
// seen by the next search. A look compares each file's size, times and inode with what was
// indexed (storage::Engine::StatDocs, which reads no file); on a local file system the
// kernel's change notices (DirWatch) name the files that can have changed, and only those,
// the ones behind links and those too recent to trust are compared. Searches that arrive
// while a look is under way share the next one instead of each making its own.
//
// Thread-safe. A search waits for the look at docs/ and for the searches ahead of it (the
// database is used by one thread at a time), so run it where blocking is allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "search/watch.hpp"
#include "storage/docs.hpp"

namespace pellor::storage {
class Engine;
}
namespace Xapian {
class Database;
class WritableDatabase;
}

namespace pellor::search {

// A query the index refuses: longer than kMaxQueryBytes, or not valid query syntax.
extern const errors::Error ErrInvalidQuery;

inline constexpr std::size_t kMaxQueryBytes = 500;
inline constexpr std::size_t kDefaultLimit = 20;
inline constexpr std::size_t kMaxLimit = 50;

struct Query {
  // Words (each matching its English stem: "deploying" finds "deployment"), all of which
  // must occur; "quoted phrases", -excluded words, OR and NOT, and a trailing word matches
  // as a prefix too (as one types). Blank: no hits.
  std::string text;
  // "user", "operator" or "developer": only the sections that audience is shown (its own,
  // the shared ones and the intro). Empty: every section.
  std::string audience;
  std::size_t limit = kDefaultLimit;  // clamped to 1..kMaxLimit
};

struct Hit {
  std::string slug;
  std::string title;    // the document's title
  std::string heading;  // the section's heading text as written; empty for an intro without one
  std::string audience;  // the section's audience; "common" for shared sections and the intro
  std::int64_t section = 0;  // its index among storage::SplitSections of the document; 0 the intro
  std::string snippet;  // text around the matches, HTML-escaped, each match in <mark>...</mark>
  double score = 0;     // relevance (BM25); higher is better
};

// What one look at docs/ did.
struct Refreshed {
  std::size_t documents = 0;  // in the index afterwards
  std::size_t sections = 0;
  std::size_t indexed = 0;    // documents (re)indexed by this look
  std::size_t removed = 0;
  std::chrono::steady_clock::duration took{};
};

class Index {
 public:
  // Creates the index's directory inside `tempDir` (empty: TMPDIR, else /tmp), and removes
  // there the directories of indexes whose process died without removing its own. The index
  // is empty until the first Search or Refresh (or Warm) builds it.
  // `watchDocs` false compares every file on every look, as on file systems without change
  // notices (for tests).
  static errors::Result<std::unique_ptr<Index>> Open(std::shared_ptr<storage::Engine> engine,
                                                     const std::string& tempDir = {}, bool watchDocs = true);
  ~Index();  // waits for a Warm() still running, then removes the directory
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Brings the index up to date with docs/, then answers `q`, best first. Fails with
  // ErrInvalidQuery for a refused query, with the store's error when docs/ cannot be read.
  errors::Result<std::vector<Hit>> Search(const Query& q);

  // Brings the index up to date with docs/ (what Search does first).
  errors::Result<Refreshed> Refresh();

  // Starts a Refresh on a thread of its own, so that the first search finds the index
  // built; `done` (when set) gets its outcome on that thread. At most once.
  void Warm(std::function<void(const errors::Result<Refreshed>&)> done = {});

  // The database's directory.
  const std::string& Dir() const { return dir_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Index(std::shared_ptr<storage::Engine> engine, std::string dir, int lockFd, bool watchDocs);
  std::string dbDir() const;
  // What the index holds of one document name of docs/.
  struct Entry {
    std::optional<storage::DocFile> file;  // as the last look saw it; nullopt: no regular file
    std::size_t hash = 0;      // of the text indexed
    std::size_t sections = 0;  // its entries in the database
    bool read = false;         // the text could be read (and is indexed)
    // The file's time was too recent to tell a later change of the same size apart (a
    // coarse clock), or it could not be read: the next look reads it again.
    bool recheck = false;
  };
  errors::Result<Refreshed> refreshNow();

  std::shared_ptr<storage::Engine> engine_;

  // One look at docs/ at a time; a caller needs one that started after it arrived.
  std::mutex flightMu_;
  std::condition_variable flightCv_;
  std::uint64_t started_ = 0;
  std::uint64_t finished_ = 0;
  bool looking_ = false;
  errors::Result<Refreshed> lastLook_;

  // The document names docs/ held when it had the stamp dirStamp_ (a look reads the
  // directory again only when its stamp changed or is too recent to trust), and what the
  // index holds of each, in the same order. Only the look at docs/ under way uses them.
  std::vector<std::string> names_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> where_;  // slug -> index
  storage::DocFile dirStamp_;
  bool haveNames_ = false;
  const bool watchDocs_;
  std::unique_ptr<DirWatch> watch_;  // nullptr: every file is compared on every look
  // The files of names_ as they are now, one per name.
  std::vector<std::optional<storage::DocFile>> statAll() const;
  // The indexes of the entries to compare when the watch reported `changes`.
  std::vector<std::size_t> toLookAt(const DirWatch::Changes& changes) const;
  // Reads docs/ again when its stamp changed (or `force`); `gone` gets the entries of names no
  // longer there. True when docs/ is another directory than before.
  errors::Result<bool> rereadNames(std::int64_t lookedAt, bool force, std::vector<std::pair<std::string, Entry>>& gone);

  std::string dir_;
  int lockFd_;  // held locked while the index lives; a directory nobody holds is abandoned
  // Written only by the look under way; committed once at the end of each look that changed
  // something (and by Xapian itself every few thousand entries).
  std::unique_ptr<Xapian::WritableDatabase> writer_;
  std::atomic<std::uint64_t> commits_ = 0;

  // Read handles not in use, each with the commit count it last saw; a search takes one (or
  // opens one) and gives it back, so searches run side by side.
  struct Reader;
  std::unique_ptr<Reader> takeReader();
  void giveBack(std::unique_ptr<Reader> r);
  std::mutex readersMu_;
  std::vector<std::unique_ptr<Reader>> readers_;

  std::thread warm_;
  std::atomic<bool> closing_ = false;  // the destructor runs: a look under way stops early
};

// The text of a Markdown fragment as a reader sees it, for indexing and snippets: without
// comments, tags, link targets, heading and quote marks, list bullets, fences, emphasis and
// code marks; white space runs become one blank.
std::string PlainText(std::string_view markdown);

}  // namespace pellor::search
