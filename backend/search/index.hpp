// Full-text search over the sections of every document, per audience.
//
//   auto index = search::Index::Open(engine, {.logger = logger});
//   auto hits = index->Search({.text = "restore a backup", .audience = "operator"});
//   if (!hits && errors::Is(hits.error(), search::ErrUnavailable)) answer503();
//   for (const search::Hit& h : *hits) show(h.slug, h.heading, h.snippet);
//
// Each part of a document as storage::SplitSections cuts it (the intro, then every level-2
// section) is one entry of a Xapian database, indexed with English stemming. The database is
// the process's own: it lives in a private temporary directory (written without flushes to
// disk, so it stays in the page cache), is built afresh by every process and is removed with
// the index. Xapian's in-memory backend would hold the same entries in the process's heap at
// about twenty times the size (1.1 GB for 5,000 documents of 4 KB) and answer one search at a
// time; this one takes a few megabytes of heap and answers searches side by side.
//
// One thread of the index's own, the updater, keeps it up to date with docs/: it builds it
// once, then re-indexes only the documents that changed, reading them through
// storage::Engine::ReadDoc, and commits what it did in batches. Searches never wait for it:
// they read the last commit. A look compares each file's size, times and inode with what was
// indexed (storage::Engine::StatDocs, which reads no file); on a local file system the
// kernel's change notices (DirWatch) wake the updater and name the files that can have
// changed, and only those, the ones behind links and those too recent to trust are compared;
// elsewhere every file is compared about once a second, and Changed() names the documents this
// process wrote. So a change is searchable within a second: kCommitGap plus one look.
//
// The index never takes the process down with it. When its directory cannot be made or
// written (a full or read-only TMPDIR, files removed underneath), searches fail with
// ErrUnavailable, the failure is logged once at ERROR, and the updater builds the index afresh
// from time to time until it can (logged once at INFO). A search's cost is bounded: at most
// kMaxTerms terms once wildcards and the prefix of the last word are expanded, Options::
// searchTime of time, and Options::maxSearches searches at once (the one past that fails at
// once), each on a thread of the index's own at a lower CPU priority than the rest of the
// process; the memory searches leave behind goes back to the system once they pause.
//
// Thread-safe. Search blocks for up to its own time (and, before the first build is committed,
// up to kFirstBuildWait): call it off threads that must stay responsive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/log/log.hpp"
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

// A query the index refuses: longer than kMaxQueryBytes, more than kMaxTerms words, or not
// valid query syntax.
extern const errors::Error ErrInvalidQuery;
// A search the index cannot answer now: too many at once, past its time, or the index is not
// built yet or cannot be written. Its message says which and names no file.
extern const errors::Error ErrUnavailable;

inline constexpr std::size_t kMaxQueryBytes = 500;
inline constexpr std::size_t kDefaultLimit = 20;
inline constexpr std::size_t kMaxLimit = 50;
// Terms one search may look up: its words, and what its wildcards and the prefix of its last
// word expand to (each to at most 40 words, fewer when the query has many of them).
inline constexpr std::size_t kMaxTerms = 200;
// How long a search that comes before the first build is committed waits for it.
inline constexpr std::chrono::seconds kFirstBuildWait{10};
// The updater commits no more often than this while changes keep coming.
inline constexpr std::chrono::milliseconds kCommitGap{100};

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

struct Options {
  // Where the index makes its directory; empty: TMPDIR, else /tmp.
  std::string tempDir;
  // False compares every file on every look, as on file systems without change notices.
  bool watchDocs = true;
  // Searches answered at once; the next one fails with ErrUnavailable at once. 0: half the
  // CPUs, at least 2.
  std::size_t maxSearches = 0;
  // The time one search may take, expanding its wildcards, matching and making its snippets;
  // past it the search fails with ErrUnavailable.
  std::chrono::milliseconds searchTime{500};
  // Where the index says that it was built, became unavailable or is available again;
  // absent: log::Default() at the time.
  std::shared_ptr<const log::Logger> logger;
  // True: the updater starts with Start() (a service starts it once it listens), not at Open.
  bool startLater = false;
};

class Index {
 public:
  // Starts the updater (unless Options::startLater), which makes the index's directory inside
  // Options::tempDir, removes there the directories of indexes whose process died without
  // removing its own, and builds the index. Nothing here fails: a directory that cannot be
  // made is the updater's failure like any other (see above).
  static std::unique_ptr<Index> Open(std::shared_ptr<storage::Engine> engine, Options options = {});
  // Starts the updater when it has not started yet. Searches until its first build is
  // committed wait for it as above; Refresh starts it too.
  void Start();
  ~Index();  // stops the updater, then removes the directory
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Answers `q` from the last commit, best first. Fails with ErrInvalidQuery for a refused
  // query and with ErrUnavailable when it cannot answer now.
  errors::Result<std::vector<Hit>> Search(const Query& q);

  // Has the updater look at docs/ now (or try again to build an index that cannot be
  // written) and waits for that look: its outcome.
  errors::Result<Refreshed> Refresh();

  // Tells the updater that this process wrote or removed docs/<slug>.md, for the file
  // systems that give no change notices. Does not wait.
  void Changed(std::string_view slug);

  // The database's directory; empty while there is none.
  std::string Dir() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Index(std::shared_ptr<storage::Engine> engine, Options options, int wakeFd);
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

  std::shared_ptr<storage::Engine> engine_;
  const Options options_;
  const std::shared_ptr<const log::Logger> logger_;
  const std::size_t maxSearches_;

  // ---- the updater's own state: only its thread touches it ----
  void run();
  // Sleeps until `until`, a wake-up, or (with `events`) a change notice; true for a notice.
  bool sleep(Clock::time_point until, bool events);
  // One look at docs/ (after opening the database when there is none), with `poked` the
  // names Changed() gave; `everything` compares every file.
  errors::Result<Refreshed> update(const std::set<std::string>& poked, bool everything);
  errors::Result<Refreshed> refreshNow(const std::set<std::string>& poked, bool everything);
  // Makes the directory (the first time) and a new, empty database in it.
  errors::Result<void> openDatabase();
  // Drops the database after `err`, so that the next try starts from nothing.
  void breakDown(const errors::Error& err);
  // The files of names_ as they are now, one per name.
  std::vector<std::optional<storage::DocFile>> statAll() const;
  // The indexes of the entries to compare when the watch reported `changes`.
  std::vector<std::size_t> toLookAt(const DirWatch::Changes& changes) const;
  // Reads docs/ again when its stamp changed (or `force`); `gone` gets the entries of names no
  // longer there. True when docs/ is another directory than before.
  errors::Result<bool> rereadNames(std::int64_t lookedAt, bool force, std::vector<std::pair<std::string, Entry>>& gone);
  // True when some entries can change without a notice (links, recent or unreadable files).
  bool needsLooks() const;
  void trimWhenIdle();

  // The document names docs/ held when it had the stamp dirStamp_ (a look reads the
  // directory again only when its stamp changed or is too recent to trust), and what the
  // index holds of each, in the same order.
  std::vector<std::string> names_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> where_;  // slug -> index
  storage::DocFile dirStamp_;
  bool haveNames_ = false;
  std::unique_ptr<DirWatch> watch_;  // nullptr: every file is compared on every full look
  // Written only by the updater; committed after each look that changed something, and every
  // kBatchDocs documents within a long one.
  std::unique_ptr<Xapian::WritableDatabase> writer_;
  int lockFd_ = -1;  // held locked while the directory lives; a directory nobody holds is abandoned
  bool warnedStore_ = false;  // a look could not read docs/ and said so

  // ---- shared with searches and callers, under mu_ ----
  enum class State { kBuilding, kReady, kBroken };
  mutable std::mutex mu_;
  std::condition_variable cv_;  // state_ changed, or a look ended
  State state_ = State::kBuilding;
  bool everBuilt_ = false;
  std::string dir_;               // empty until made
  std::uint64_t generation_ = 0;  // a new database each time the index is built afresh
  std::uint64_t asked_ = 0;       // Refresh calls so far
  std::uint64_t served_ = 0;      // of them, those a finished look started after
  errors::Result<Refreshed> lastLook_;
  std::set<std::string> poked_;             // Changed() since the last look
  std::optional<std::string> readFailure_;  // a search could not read the database: why
  bool closing_ = false;
  std::atomic<bool> stopping_ = false;  // closing_, read by a look under way
  std::atomic<std::uint64_t> commits_ = 0;

  // Searches under way and since the last trim, and when the last one ended.
  std::atomic<std::size_t> active_ = 0;
  std::atomic<std::uint64_t> searchedSinceTrim_ = 0;
  std::atomic<std::int64_t> lastSearchEnd_ = 0;  // steady clock, nanoseconds

  // Read handles not in use, each with the generation and commit count it last saw; a search
  // takes one (or opens one) and gives it back, so searches run side by side.
  struct Reader;
  std::unique_ptr<Reader> takeReader(std::uint64_t generation);
  void giveBack(std::unique_ptr<Reader> r);
  // A search could not read the database (its files gone, say): the updater builds a new one.
  void readFailed(const std::string& what);
  std::mutex readersMu_;
  std::vector<std::unique_ptr<Reader>> readers_;

  // The searches themselves run on maxSearches_ threads of their own, niced (runSearcher);
  // Search hands its query over and waits.
  void runSearcher();
  errors::Result<std::vector<Hit>> answer(const std::string& text, const std::string& audience,
                                          std::size_t limit, std::uint64_t generation,
                                          Clock::time_point deadline);
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<std::function<void()>> jobs_;
  bool stopSearchers_ = false;
  std::vector<std::thread> searchers_;

  const int wakeFd_;  // an eventfd the updater sleeps on
  void wake() const;
  std::once_flag started_;
  std::thread updater_;
};

// The text of a Markdown fragment as a reader sees it, for indexing and snippets: without
// comments, tags, link targets, heading and quote marks, list bullets, fences, emphasis and
// code marks; white space runs become one blank.
std::string PlainText(std::string_view markdown);

}  // namespace pellor::search
