#include "search/index.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <re2/re2.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xapian.h>

#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/segments.hpp"
#include "storage/slug.hpp"

namespace pellor::search {

const errors::Error ErrInvalidQuery("search: invalid query");
const errors::Error ErrUnavailable("search: unavailable");

namespace {

// Boolean terms: the document a section belongs to, and the section's audience.
constexpr std::string_view kSlugTerm = "XS";
constexpr std::string_view kAudienceTerm = "XA";

// Value slots of a section's entry; its plain text is the entry's data.
enum Slot : Xapian::valueno { kSlug = 0, kTitle, kHeading, kAudience, kSection };

// A file whose modification time is this close to the look that read it is read again by
// the next look: a file system with a coarse clock can give a second change of the same size
// the same time (one to two seconds on some; a few milliseconds on most).
constexpr std::int64_t kCoarseClockNs = 2'000'000'000;

// A look at docs/ stats the files on up to kLookThreads threads, each taking at least
// kStatsPerThread of them.
constexpr std::size_t kLookThreads = 4;
constexpr std::size_t kStatsPerThread = 500;

// Extra weight of a heading's and a title's words over the words of the text.
constexpr Xapian::termcount kHeadingWeight = 3;
constexpr Xapian::termcount kTitleWeight = 2;

// Prefix and wildcard expansion: at most this many words, the most frequent ones.
constexpr Xapian::termcount kMaxExpansion = 40;
constexpr std::size_t kSnippetBytes = 240;
// A snippet is made from the first kSnippetScanBytes of its section's text (a few milliseconds;
// the whole of a 5 MiB section takes a quarter of a second), and from its first bytes alone
// once the search's time is up, so that hits found in time are answered.
constexpr std::size_t kSnippetScanBytes = 64 << 10;
// After (re)indexing more documents than this in one look, freed memory goes back to the system.
constexpr std::size_t kTrimAfter = 200;
// A look that (re)indexes many documents commits after every kBatchDocs of them, so that the
// writer holds no more than that in memory and searches see the first ones sooner.
constexpr std::size_t kBatchDocs = 500;
// How often a look comes while some files can change without a notice: every file without a
// watch (at most a fifth of the time, when looks take long), else the ones behind links and
// those too recent to trust.
constexpr auto kLookEvery = std::chrono::seconds(1);
// A database that could not be written is built afresh after 1 s, then after twice as long
// each time, at most 10 s.
constexpr auto kRetryFirst = std::chrono::seconds(1);
constexpr auto kRetryMax = std::chrono::seconds(10);
// The updater waits this long after a change notice for the others of the same write.
constexpr auto kGather = std::chrono::milliseconds(10);
// How much nicer than the process the searcher threads run.
constexpr int kSearcherNice = 10;
// Once searches have paused this long, the memory they freed goes back to the system.
constexpr auto kTrimIdle = std::chrono::seconds(1);

std::int64_t realtimeNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A stemmer keeps state while it works: one per refresh or search, never shared.
Xapian::Stem english() { return Xapian::Stem("english"); }

// No flushes to disk: the index is rebuilt by every process, so a crash loses nothing.
std::unique_ptr<Xapian::WritableDatabase> newWriter(const std::string& dir) {
  return std::make_unique<Xapian::WritableDatabase>(
      dir, Xapian::DB_BACKEND_GLASS | Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_NO_SYNC);
}

// The database inside the index's directory.
std::string dbDir(const std::string& dir) { return dir + "/db"; }

std::string slugTerm(std::string_view slug) { return std::string(kSlugTerm) + std::string(slug); }
std::string audienceTerm(std::string_view audience) { return std::string(kAudienceTerm) + std::string(audience); }

bool knownAudience(std::string_view a) {
  return std::find(storage::kAudiences.begin(), storage::kAudiences.end(), a) != storage::kAudiences.end();
}

// The entries of one document, a section each.
std::vector<Xapian::Document> sectionEntries(std::string_view slug, std::string_view content,
                                             Xapian::TermGenerator& tg) {
  const std::string title = storage::ExtractTitle(content, slug);
  std::vector<Xapian::Document> out;
  const std::vector<storage::Section> sections = storage::SplitSections(content);
  out.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const storage::Section& s = sections[i];
    // The intro is shown to every audience, whatever its heading says.
    const std::string_view audience = i == 0 ? storage::kCommon : s.audience;
    // A section's text without its heading line, which hits carry on their own.
    std::string_view body = s.text;
    if (s.has_heading) {
      const std::size_t nl = body.find('\n');
      body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    }
    const std::string plain = PlainText(body);
    Xapian::Document doc;
    tg.set_document(doc);
    if (s.has_heading) {
      tg.index_text(PlainText(s.heading), kHeadingWeight);
      tg.increase_termpos();
    }
    if (i == 0) {
      tg.index_text(title, kTitleWeight);
      tg.increase_termpos();
    }
    tg.index_text(plain);
    doc.add_boolean_term(slugTerm(slug));
    doc.add_boolean_term(audienceTerm(audience));
    doc.add_value(kSlug, std::string(slug));
    doc.add_value(kTitle, title);
    doc.add_value(kHeading, s.heading);
    doc.add_value(kAudience, std::string(audience));
    doc.add_value(kSection, std::to_string(i));
    doc.set_data(plain);
    out.push_back(std::move(doc));
  }
  return out;
}

RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Rewrite {
  const char* pattern;
  const char* replacement;
};
// Applied in order, each to the whole text.
constexpr Rewrite kPlainRewrites[] = {
    {R"((?s)<!--.*?-->)", " "},                          // comments, audience markers among them
    {R"((?m)^[ \t]*(?:```|~~~).*$)", " "},                // fence lines
    {R"(!\[([^\]\n]*)\]\([^)\n]*\))", R"(\1)"},          // images: their text
    {R"(\[([^\]\n]*)\](?:\([^)\n]*\)|\[[^\]\n]*\]))", R"(\1)"},  // links: their text
    {R"(</?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?/?>)", " "},  // tags
    {R"((?m)^[ \t]*#{1,6}(?:[ \t]+|$))", ""},             // heading marks
    {R"((?m)^[ \t]*(?:>[ \t]?)+)", ""},                   // quote marks
    {R"((?m)^[ \t]*(?:[-*+]|\d{1,9}[.)])[ \t]+)", ""},    // list bullets
    {R"((?m)^[ \t]*(?:[-*_=][ \t]*){3,}$)", " "},         // rules and setext underlines
    {R"(\*+|`+|~~|\|)", " "},                             // emphasis, code marks, table bars
    {R"([ \t\r\n\f\v]+)", " "},
};

}  // namespace

std::string PlainText(std::string_view markdown) {
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const Rewrite& r : kPlainRewrites) out.push_back(std::make_unique<RE2>(r.pattern, byteOptions()));
    return out;
  }();
  std::string s(markdown);
  for (std::size_t i = 0; i < patterns.size(); ++i) RE2::GlobalReplace(&s, *patterns[i], kPlainRewrites[i].replacement);
  return std::string(text::TrimSpace(s));
}

struct Index::Reader {
  Xapian::Database db;
  std::uint64_t generation = 0;  // the database it reads
  std::uint64_t commits = 0;     // commits_ when db was last opened
};

namespace {

// An index's directory is <base>/pellor-search-XXXXXX, holding the database (db/) and the
// file its process keeps locked for as long as it lives (owner.lock).
constexpr std::string_view kDirPrefix = "pellor-search-";
constexpr std::string_view kOwnerLock = "owner.lock";
// A directory without its lock file this old was left by a process that died while creating it.
constexpr auto kUnlockedAge = std::chrono::minutes(1);

// Removes the directories of indexes in `base` whose process is gone (killed, or crashed):
// nobody holds their lock. Failures leave them where they are.
void removeAbandoned(const std::string& base) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kDirPrefix) || !e.is_directory(ec)) continue;
    const std::string lockPath = (e.path() / std::string(kOwnerLock)).string();
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      const auto age = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(e.path(), ec);
      if (err == ENOENT && !ec && age > kUnlockedAge) std::filesystem::remove_all(e.path(), ec);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove_all(e.path(), ec);
    ::close(fd);
  }
}

}  // namespace

std::unique_ptr<Index> Index::Open(std::shared_ptr<storage::Engine> engine, Options options) {
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) throw std::system_error(errno, std::generic_category(), "search: eventfd");
  return std::unique_ptr<Index>(new Index(std::move(engine), std::move(options), wakeFd));
}

Index::Index(std::shared_ptr<storage::Engine> engine, Options options, int wakeFd)
    : engine_(std::move(engine)),
      options_(std::move(options)),
      logger_(options_.logger ? options_.logger : log::Default()),
      maxSearches_(options_.maxSearches > 0
                       ? options_.maxSearches
                       : std::max<std::size_t>(2, std::thread::hardware_concurrency() / 2)),
      lastLook_(errors::Fail(errors::Error("search: index: not looked yet"))),
      wakeFd_(wakeFd) {
  for (std::size_t i = 0; i < maxSearches_; ++i) {
    searchers_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "pellor-searcher");
      runSearcher();
    });
  }
  if (!options_.startLater) Start();
}

void Index::Start() {
  std::call_once(started_, [this] {
    updater_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "pellor-search");  // for top -H, perf and gdb
      run();
    });
  });
}

Index::~Index() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  stopping_ = true;
  wake();
  cv_.notify_all();
  Start();  // so that nothing starts it meanwhile; it ends at once
  updater_.join();
  {
    std::lock_guard lock(jobsMu_);
    stopSearchers_ = true;
  }
  jobsCv_.notify_all();
  for (std::thread& t : searchers_) t.join();
  readers_.clear();
  writer_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
  ::close(wakeFd_);
}

std::string Index::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

void Index::wake() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the updater.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Index::Changed(std::string_view slug) {
  {
    std::lock_guard lock(mu_);
    poked_.emplace(slug);
  }
  wake();
}

errors::Result<Refreshed> Index::Refresh() {
  Start();
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++asked_;
  wake();
  cv_.wait(lock, [&] { return served_ >= ticket || closing_; });
  if (served_ < ticket) return errors::Fail(errors::Error("search: index: closed"));
  return lastLook_;
}

errors::Result<void> Index::openDatabase() {
  std::string dir = Dir();
  if (!dir.empty() && !std::filesystem::is_directory(dir)) {
    // Removed underneath (a cleaner of old temporary files, say): another one is made.
    ::close(lockFd_);
    lockFd_ = -1;
    std::lock_guard guard(mu_);
    dir_.clear();
    dir.clear();
  }
  if (dir.empty()) {
    std::string base = options_.tempDir;
    if (base.empty()) {
      const char* env = std::getenv("TMPDIR");
      base = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    removeAbandoned(base);
    dir = base + "/" + std::string(kDirPrefix) + "XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      return errors::Fail(
          errors::Prefix("search: index directory", errors::FromErrno(errno, "mkdtemp", dir)));
    }
    // The lock file takes its name only once it is locked: under that name and unlocked, another
    // process opening an index beside this one would take the directory for abandoned.
    const std::string lockPath = dir + "/" + std::string(kOwnerLock);
    const std::string newLockPath = lockPath + ".new";
    const int lock = ::open(newLockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(newLockPath.c_str(), lockPath.c_str()) != 0) {
      const int err = errno;
      if (lock >= 0) ::close(lock);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      return errors::Fail(
          errors::Prefix("search: index directory", errors::FromErrno(err, "lock", lockPath)));
    }
    lockFd_ = lock;
    std::lock_guard guard(mu_);
    dir_ = dir;
  }
  const std::string db = dbDir(dir);
  std::error_code ec;
  std::filesystem::remove_all(db, ec);  // what a failed database left
  try {
    writer_ = newWriter(db);
    writer_->commit();  // readers can open it from now on
  } catch (const Xapian::Error& e) {
    writer_.reset();
    return errors::Fail(errors::Error("search: open index in " + db + ": " + e.get_msg()));
  }
  ++commits_;
  return {};
}

void Index::breakDown(const errors::Error& err) {
  names_.clear();
  entries_.clear();
  where_.clear();
  haveNames_ = false;
  dirStamp_ = {};
  watch_.reset();
  writer_.reset();  // its last commit fails the same way, quietly
  const std::string dir = Dir();
  if (!dir.empty()) {
    // Its room goes back to the disk at once; readers still open keep their files.
    std::error_code ec;
    std::filesystem::remove_all(dbDir(dir), ec);
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = state_ != State::kBroken;
    state_ = State::kBroken;
    ++generation_;
  }
  cv_.notify_all();
  {
    std::lock_guard lock(readersMu_);
    readers_.clear();
  }
  if (first) {
    logger_->Error("search index unavailable", {{"error", err}, {"dir", dir}});
  } else {
    logger_->Debug("search index still unavailable", {{"error", err}});
  }
}

void Index::readFailed(const std::string& what) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kReady || readFailure_) return;
    readFailure_ = what;
  }
  wake();
}

bool Index::needsLooks() const {
  if (!watch_) return true;
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return !e.file || e.file->Linked || e.recheck; });
}

bool Index::sleep(Clock::time_point until, bool events) {
  pollfd fds[2] = {{.fd = wakeFd_, .events = POLLIN, .revents = 0},
                   {.fd = -1, .events = POLLIN, .revents = 0}};
  if (events && watch_) fds[1].fd = watch_->Fd();
  int timeout = -1;
  if (until != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }
  if (::poll(fds, 2, timeout) <= 0) return false;
  if (fds[0].revents & POLLIN) {
    std::uint64_t n = 0;
    [[maybe_unused]] const ssize_t r = ::read(wakeFd_, &n, sizeof n);
  }
  return (fds[1].revents & POLLIN) != 0;
}

void Index::trimWhenIdle() {
  if (searchedSinceTrim_.load() == 0 || active_.load() > 0) return;
  const auto since =
      Clock::now().time_since_epoch() - std::chrono::nanoseconds(lastSearchEnd_.load());
  if (since < kTrimIdle) return;
  searchedSinceTrim_ = 0;
  ::malloc_trim(0);
}

void Index::run() {
  Clock::time_point lastLook{};  // when the last look started
  Clock::time_point nextFull{};  // when the next look comparing every file is due (no watch)
  Clock::time_point retryAt{};   // when a database that failed is tried again
  auto retryDelay = kRetryFirst;
  bool events = false;  // the watch has notices queued
  Clock::time_point eventsSince{};  // since when
  bool fresh = true;    // the next look builds the index from nothing
  for (;;) {
    bool asked = false;  // by Refresh, or by a search that could not read
    bool poked = false;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      asked = asked_ > served_ || readFailure_.has_value();
      poked = !poked_.empty();
    }
    const auto now = Clock::now();
    // When the next look is due, and whether it compares every file.
    Clock::time_point due = Clock::time_point::max();
    if (!writer_) {
      due = asked ? now : retryAt;
    } else if (fresh) {
      due = now;
    } else {
      if (poked) due = lastLook + kCommitGap;
      // The notices of one write come in a few (a truncation, writes, the close): gathered
      // for a moment, they make one look rather than one at a half-written file and another.
      if (events) due = std::min(due, std::max(lastLook + kCommitGap, eventsSince + kGather));
      if (!watch_)
        due = std::min(due, nextFull);
      else if (needsLooks())
        due = std::min(due, lastLook + kLookEvery);
      if (asked) due = now;  // someone waits for it
    }
    if (due > now) {
      Clock::time_point until = due;
      if (searchedSinceTrim_.load() > 0) {
        // A second after the last search ends, or a second from now while some run.
        const Clock::time_point lastEnd{std::chrono::nanoseconds(lastSearchEnd_.load())};
        until = std::min(until, active_.load() > 0 ? now + kTrimIdle : lastEnd + kTrimIdle);
      }
      if (sleep(until, !events) && !events) {
        events = true;
        eventsSince = Clock::now();
      }
      trimWhenIdle();
      continue;
    }

    // The look, for the callers of Refresh that came before it.
    std::uint64_t ticket = 0;
    bool refreshing = false;
    std::set<std::string> names;
    std::optional<std::string> readFailure;
    {
      std::lock_guard lock(mu_);
      ticket = asked_;
      refreshing = asked_ > served_;
      names.swap(poked_);
      readFailure.swap(readFailure_);
    }
    if (readFailure) {
      // Whatever went wrong under the readers, a new database mends it.
      breakDown(errors::Error("search: index: " + *readFailure));
      retryDelay = kRetryFirst;
      fresh = true;
    }
    lastLook = now;
    // Without a watch, every file is compared when that is due, and for Refresh.
    const bool everything = fresh || (!watch_ && (now >= nextFull || refreshing));
    const bool rebuilding = !writer_ || fresh;
    events = false;
    errors::Result<Refreshed> result = update(names, everything);
    const auto ended = Clock::now();
    if (!writer_) {  // the database failed: it is built afresh later
      retryAt = ended + retryDelay;
      retryDelay = std::min(retryDelay * 2, kRetryMax);
      fresh = true;
    } else {
      retryDelay = kRetryFirst;
      fresh = false;
      if (everything) nextFull = ended + std::max<Clock::duration>(kLookEvery, 4 * (ended - now));
      bool recovered = false;
      bool built = false;
      {
        std::lock_guard lock(mu_);
        if (state_ != State::kReady && rebuilding) {
          recovered = state_ == State::kBroken;
          built = !everBuilt_;
          state_ = State::kReady;
          everBuilt_ = true;
        }
      }
      if (result) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(result->took).count();
        const std::vector<log::Attr> figures{
            {"documents", result->documents},
            {"sections", result->sections},
            {"duration_ms", log::Fixed{static_cast<std::int64_t>(us), 3}}};
        if (built) logger_->Debug("search index ready", figures);
        if (recovered) logger_->Info("search index available again", figures);
        warnedStore_ = false;
      } else if (!warnedStore_) {
        // docs/ could not be read: searches go on with what was indexed before.
        warnedStore_ = true;
        logger_->Warn("search index not updated", {{"error", result.error()}});
      }
    }
    {
      std::lock_guard lock(mu_);
      lastLook_ = std::move(result);
      served_ = std::max(served_, ticket);
    }
    cv_.notify_all();
  }
}

errors::Result<Refreshed> Index::update(const std::set<std::string>& poked, bool everything) {
  if (!writer_) {
    if (auto opened = openDatabase(); !opened) {
      breakDown(opened.error());
      return errors::Fail(opened.error());
    }
  }
  try {
    return refreshNow(poked, everything);
  } catch (const Xapian::Error& e) {
    const errors::Error err("search: index: " + e.get_description());
    breakDown(err);
    return errors::Fail(err);
  } catch (const std::exception& e) {
    const errors::Error err(std::string("search: index: ") + e.what());
    breakDown(err);
    return errors::Fail(err);
  }
}

errors::Result<bool> Index::rereadNames(std::int64_t lookedAt, bool force,
                                        std::vector<std::pair<std::string, Entry>>& gone) {
  auto stamp = engine_->DocsDirStamp();
  if (!stamp) return errors::Fail(stamp.error());
  const bool settled = stamp->ModifiedNs < lookedAt - kCoarseClockNs && stamp->ChangedNs < lookedAt - kCoarseClockNs;
  // Another directory in its place: a watch on the old one tells nothing about it.
  const bool replaced = stamp->Device != dirStamp_.Device || stamp->Inode != dirStamp_.Inode;
  if (haveNames_ && !force && *stamp == dirStamp_ && settled) return false;
  auto slugs = engine_->DocSlugs();
  if (!slugs) return errors::Fail(slugs.error());
  std::unordered_map<std::string, Entry> before;
  before.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i) before.emplace(std::move(names_[i]), std::move(entries_[i]));
  names_ = std::move(*slugs);
  entries_.assign(names_.size(), Entry{});
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (auto it = before.find(names_[i]); it != before.end()) {
      entries_[i] = std::move(it->second);
      before.erase(it);
    }
  }
  for (auto& [slug, e] : before) gone.emplace_back(slug, std::move(e));
  where_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) where_.emplace(names_[i], i);
  dirStamp_ = *stamp;
  haveNames_ = true;
  return replaced;
}

std::vector<std::optional<storage::DocFile>> Index::statAll() const {
  // A few threads side by side: one stat costs little, but thousands of them one after the
  // other are most of a look's time.
  const std::span<const std::string> names(names_);
  const std::size_t parts = std::clamp<std::size_t>(names.size() / kStatsPerThread, 1, kLookThreads);
  const std::size_t per = (names.size() + parts - 1) / parts;
  std::vector<std::vector<std::optional<storage::DocFile>>> found(parts);
  auto part = [&](std::size_t p) {
    const std::size_t from = std::min(p * per, names.size());
    found[p] = engine_->StatDocs(names.subspan(from, std::min(per, names.size() - from)));
  };
  std::vector<std::thread> helpers;
  for (std::size_t p = 1; p < parts; ++p) helpers.emplace_back(part, p);
  part(0);
  for (std::thread& t : helpers) t.join();
  std::vector<std::optional<storage::DocFile>> out = std::move(found[0]);
  out.reserve(names.size());
  for (std::size_t p = 1; p < parts; ++p) {
    for (auto& f : found[p]) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::size_t> Index::toLookAt(const DirWatch::Changes& changes) const {
  std::set<std::size_t> out;
  for (const std::string& name : changes.names) {
    if (!name.ends_with(".md")) continue;
    if (auto it = where_.find(std::string_view(name).substr(0, name.size() - 3)); it != where_.end()) {
      out.insert(it->second);
    }
  }
  // What no event tells about: files behind links, files whose time was too recent to
  // trust, files that could not be read, and names without a file yet.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.file || e.file->Linked || e.recheck) out.insert(i);
  }
  return {out.begin(), out.end()};
}

errors::Result<Refreshed> Index::refreshNow(const std::set<std::string>& poked, bool everything) {
  const auto t0 = Clock::now();
  const std::int64_t lookedAt = realtimeNs();
  // What the kernel saw change, and what this process wrote; without a watch (or when it lost
  // track) every file is looked at now and then. A new watch starts before the files are
  // looked at, so nothing falls between.
  DirWatch::Changes changes{.everything = everything};
  if (watch_) {
    DirWatch::Changes seen = watch_->Take();
    changes.names = std::move(seen.names);
    changes.namesChanged = seen.namesChanged;
    changes.everything = changes.everything || seen.everything;
    if (!watch_->Alive()) watch_.reset();
  }
  if (!watch_ && options_.watchDocs) {
    watch_ = DirWatch::Start(engine_->DocsDir());
    if (watch_) changes.everything = true;
  }
  for (const std::string& slug : poked) {
    changes.names.push_back(slug + ".md");
    if (!where_.contains(slug)) changes.namesChanged = true;
  }
  std::vector<std::pair<std::string, Entry>> gone;
  auto replaced = rereadNames(lookedAt, changes.everything || changes.namesChanged, gone);
  if (!replaced) return errors::Fail(errors::Prefix("search: index", replaced.error()));
  if (*replaced && watch_) {
    // docs/ is another directory than the one watched.
    watch_ = DirWatch::Start(engine_->DocsDir());
    changes.everything = true;
  }

  std::vector<std::size_t> todo;
  std::vector<std::optional<storage::DocFile>> files;
  if (changes.everything) {
    files = statAll();
    todo.resize(names_.size());
    for (std::size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  } else {
    todo = toLookAt(changes);
    std::vector<std::string> some;
    some.reserve(todo.size());
    for (std::size_t i : todo) some.push_back(names_[i]);
    if (!some.empty()) files = engine_->StatDocs(some);
  }

  Refreshed r;
  // Entries added or removed since the last commit.
  std::size_t pending = 0;
  Xapian::TermGenerator tg;
  tg.set_stemmer(english());
  // Each word as written and its stem: prefixes of words as one types them, and the snippets'
  // marks, need the words.
  tg.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
  // Replaces the entries of `slug` (`e.sections` of them) by `entries`.
  auto replace = [&](const std::string& slug, const Entry& e,
                     const std::vector<Xapian::Document>& entries) {
    if (e.sections > 0) writer_->delete_document(slugTerm(slug));
    for (const Xapian::Document& d : entries) writer_->add_document(d);
    pending += e.sections + entries.size();
  };
  // What is done so far becomes searchable, and leaves the writer's memory.
  auto commit = [&] {
    if (pending == 0) return;
    writer_->commit();
    ++commits_;
    pending = 0;
  };

  for (auto& [slug, e] : gone) {
    replace(slug, e, {});
    if (e.read) ++r.removed;
  }
  std::size_t sinceCommit = 0;
  for (std::size_t k = 0; k < todo.size(); ++k) {
    if (stopping_) return errors::Fail(errors::Error("search: index: closed"));
    const std::string& slug = names_[todo[k]];
    Entry& old = entries_[todo[k]];
    const std::optional<storage::DocFile>& f = files[k];
    if (old.file == f && !old.recheck) continue;
    if (!f) {  // gone, or no longer a regular file
      replace(slug, old, {});
      if (old.read) ++r.removed;
      old = Entry{};
      continue;
    }

    Entry e{.file = f, .recheck = f->ModifiedNs >= lookedAt - kCoarseClockNs};
    auto content = engine_->ReadDoc(slug);
    if (!content) {
      // Unreadable now (or refused by the store): out of the index, and tried again next time.
      replace(slug, old, {});
      e.recheck = true;
      old = e;
      continue;
    }
    e.hash = std::hash<std::string>{}(*content);
    e.read = true;
    if (old.read && old.hash == e.hash) {
      e.sections = old.sections;
      old = e;
      continue;
    }
    const std::vector<Xapian::Document> entries = sectionEntries(slug, *content, tg);
    // The entry is updated before the database, so that a failure part-way leaves nothing the
    // next look trusts: it starts from nothing.
    replace(slug, old, entries);
    e.sections = entries.size();
    old = e;
    ++r.indexed;
    if (++sinceCommit == kBatchDocs) {
      commit();
      sinceCommit = 0;
    }
  }
  commit();
  // A first build leaves much freed memory behind; give it back to the system.
  if (r.indexed > kTrimAfter) ::malloc_trim(0);

  for (const Entry& e : entries_) {
    r.sections += e.sections;
    if (e.read) ++r.documents;
  }
  r.took = Clock::now() - t0;
  return r;
}

std::unique_ptr<Index::Reader> Index::takeReader(std::uint64_t generation) {
  std::unique_ptr<Reader> r;
  {
    std::lock_guard lock(readersMu_);
    while (!readers_.empty() && !r) {
      r = std::move(readers_.back());
      readers_.pop_back();
      if (r->generation != generation) r.reset();
    }
  }
  const std::uint64_t now = commits_.load();
  if (!r) {
    r = std::make_unique<Reader>(
        Reader{Xapian::Database(dbDir(Dir()), Xapian::DB_BACKEND_GLASS), generation, now});
  } else if (r->commits != now) {
    r->db.reopen();
    r->commits = now;
  }
  return r;
}

void Index::giveBack(std::unique_ptr<Reader> r) {
  if (!r) return;
  std::lock_guard lock(readersMu_);
  std::lock_guard state(mu_);
  if (r->generation == generation_) readers_.push_back(std::move(r));
}

namespace {

// Counts the terms of a parsed query: `terms` its words, `wildcards` the patterns that expand.
void countTerms(const Xapian::Query& q, std::size_t& terms, std::size_t& wildcards) {
  switch (q.get_type()) {
    case Xapian::Query::LEAF_TERM: ++terms; return;
    case Xapian::Query::OP_WILDCARD: ++wildcards; return;
    default:
      for (std::size_t i = 0; i < q.get_num_subqueries(); ++i)
        countTerms(q.get_subquery(i), terms, wildcards);
  }
}

// Every entry, in order, until the search's time is up: put beside a query (OP_FILTER), it
// ends the match there, and says so in `expired`.
class Deadline final : public Xapian::PostingSource {
 public:
  Deadline(std::chrono::steady_clock::time_point at, std::shared_ptr<bool> expired)
      : at_(at), expired_(std::move(expired)) {}

  Xapian::doccount get_termfreq_min() const override { return 0; }
  Xapian::doccount get_termfreq_est() const override { return count_; }
  Xapian::doccount get_termfreq_max() const override { return count_; }
  void init(const Xapian::Database& db) override {
    count_ = db.get_doccount();
    last_ = db.get_lastdocid();
    did_ = 0;
  }
  void next(double) override { advance(did_ + 1); }
  void skip_to(Xapian::docid did, double) override { advance(std::max(did, did_)); }
  bool at_end() const override { return did_ > last_ || *expired_; }
  Xapian::docid get_docid() const override { return did_; }
  Xapian::PostingSource* clone() const override { return new Deadline(at_, expired_); }

 private:
  void advance(Xapian::docid to) {
    did_ = to;
    // The clock is cheap, but not free: one look at it for the first entry and every 32nd.
    if (calls_++ % 32 == 0 && std::chrono::steady_clock::now() >= at_) *expired_ = true;
  }
  std::chrono::steady_clock::time_point at_;
  std::shared_ptr<bool> expired_;
  Xapian::doccount count_ = 0;
  Xapian::docid last_ = 0;
  Xapian::docid did_ = 0;
  std::uint32_t calls_ = 0;
};

// The first `max` bytes of `text` or fewer, cut where a character starts.
std::string leading(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

struct TooBroad {
  std::size_t terms;
};
struct TimedOut {};

constexpr unsigned kParseFlags =
    Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN |
    Xapian::QueryParser::FLAG_LOVEHATE | Xapian::QueryParser::FLAG_WILDCARD |
    Xapian::QueryParser::FLAG_PARTIAL;

// The best `limit` hits of `text` in `db` by `deadline`; throws what Xapian throws, TooBroad
// and TimedOut.
std::vector<Hit> match(Xapian::Database& db, const std::string& text, std::string_view audience,
                       Xapian::doccount limit, std::chrono::steady_clock::time_point deadline) {
  const Xapian::Stem stem = english();
  Xapian::QueryParser qp;
  qp.set_database(db);
  qp.set_stemmer(stem);
  qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  qp.set_default_op(Xapian::Query::OP_AND);
  auto parse = [&](Xapian::termcount expansion) {
    qp.set_max_expansion(expansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                         Xapian::QueryParser::FLAG_WILDCARD | Xapian::QueryParser::FLAG_PARTIAL);
    return qp.parse_query(text, kParseFlags);
  };
  Xapian::Query query = parse(kMaxExpansion);
  // The whole query's terms, its wildcards expanded, within kMaxTerms: each wildcard gets its
  // share of what the words leave.
  std::size_t terms = 0, wildcards = 0;
  countTerms(query, terms, wildcards);
  if (terms + wildcards > kMaxTerms) throw TooBroad{terms + wildcards};
  if (wildcards > 0 && terms + wildcards * kMaxExpansion > kMaxTerms) {
    query = parse(static_cast<Xapian::termcount>((kMaxTerms - terms) / wildcards));
  }
  if (!audience.empty()) {
    const Xapian::Query shown(Xapian::Query::OP_OR, Xapian::Query(audienceTerm(audience)),
                              Xapian::Query(audienceTerm(storage::kCommon)));
    query = Xapian::Query(Xapian::Query::OP_FILTER, query, shown);
  }
  auto expired = std::make_shared<bool>(false);
  query = Xapian::Query(Xapian::Query::OP_FILTER, query,
                        Xapian::Query((new Deadline(deadline, expired))->release()));
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  const Xapian::MSet mset = enquire.get_mset(0, limit, limit);
  if (*expired) throw TimedOut{};
  std::vector<Hit> hits;
  hits.reserve(mset.size());
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    const Xapian::Document doc = it.get_document();
    Hit h;
    h.slug = doc.get_value(kSlug);
    h.title = doc.get_value(kTitle);
    h.heading = doc.get_value(kHeading);
    h.audience = doc.get_value(kAudience);
    h.section = std::stoll(doc.get_value(kSection));
    // The first good window around the matches; weighing every window against the rest of
    // the text (Xapian's background model) costs three times as much.
    h.snippet = mset.snippet(leading(doc.get_data(), late ? 2 * kSnippetBytes : kSnippetScanBytes),
                             kSnippetBytes, stem,
                             /*flags=*/0, "<mark>", "</mark>", "\xE2\x80\xA6");
    h.score = std::round(it.get_weight() * 1000) / 1000;
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

errors::Result<std::vector<Hit>> Index::Search(const Query& q) {
  const auto start = Clock::now();
  if (q.text.size() > kMaxQueryBytes) {
    return errors::Fail(errors::Suffix(ErrInvalidQuery, "longer than " + std::to_string(kMaxQueryBytes) + " bytes"));
  }
  if (!q.audience.empty() && !knownAudience(q.audience)) {
    return errors::Fail(errors::Suffix(ErrInvalidQuery, "unknown audience " + text::Quote(q.audience)));
  }
  std::vector<Hit> hits;
  const std::string queryText(text::TrimSpace(q.text));
  if (queryText.empty()) return hits;

  // At most maxSearches_ at once; the next one is told so at once rather than made to wait.
  if (active_.fetch_add(1) >= maxSearches_) {
    active_.fetch_sub(1);
    return errors::Fail(errors::Suffix(ErrUnavailable, "too many searches at once"));
  }
  struct Done {
    Index* index;
    ~Done() {
      index->lastSearchEnd_ = Clock::now().time_since_epoch().count();
      index->active_.fetch_sub(1);
      // The first search since the last trim has the updater watch for the pause after them.
      if (index->searchedSinceTrim_.fetch_add(1) == 0) index->wake();
    }
  } done{this};

  std::uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, start + kFirstBuildWait,
                   [&] { return state_ != State::kBuilding || closing_; });
    if (state_ == State::kBuilding) {
      return errors::Fail(errors::Suffix(ErrUnavailable, "the index is still being built"));
    }
    if (state_ == State::kBroken) {
      return errors::Fail(
          errors::Suffix(ErrUnavailable, "the index cannot be written; the server's log says why"));
    }
    generation = generation_;
  }

  // On a searcher thread, below the threads that answer everything else.
  const std::size_t limit = std::clamp<std::size_t>(q.limit, 1, kMaxLimit);
  const auto deadline = Clock::now() + options_.searchTime;
  std::promise<errors::Result<std::vector<Hit>>> promise;
  auto answered = promise.get_future();
  {
    std::lock_guard lock(jobsMu_);
    jobs_.emplace_back([&] {
      try {
        promise.set_value(answer(queryText, q.audience, limit, generation, deadline));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
  }
  jobsCv_.notify_one();
  return answered.get();
}

void Index::runSearcher() {
  // Searches take the CPU for up to their whole time; at a lower priority than the threads
  // that answer everything else, a burst of them slows those less. (Raising one's own nice
  // value needs no privilege; only lowering it does, so these threads keep theirs.)
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(nice + kSearcherNice, 19));
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobsMu_);
      jobsCv_.wait(lock, [&] { return stopSearchers_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

errors::Result<std::vector<Hit>> Index::answer(const std::string& text, const std::string& audience,
                                               std::size_t limit, std::uint64_t generation,
                                               Clock::time_point deadline) {
  std::vector<Hit> hits;
  std::unique_ptr<Reader> reader;
  // A commit can overwrite the blocks an older revision was read from; the search then starts
  // again on the newest one.
  for (int attempt = 0;; ++attempt) {
    try {
      if (!reader) reader = takeReader(generation);
      hits = match(reader->db, text, audience, static_cast<Xapian::doccount>(limit), deadline);
      break;
    } catch (const Xapian::DatabaseModifiedError&) {
      reader.reset();
      if (attempt == 3 || Clock::now() >= deadline) {
        return errors::Fail(
            errors::Suffix(ErrUnavailable, "the index changed under the search too often"));
      }
    } catch (const Xapian::QueryParserError& e) {
      giveBack(std::move(reader));
      return errors::Fail(errors::Suffix(ErrInvalidQuery, e.get_msg()));
    } catch (const TooBroad&) {
      giveBack(std::move(reader));
      return errors::Fail(errors::Suffix(
          ErrInvalidQuery,
          "more than " + std::to_string(kMaxTerms) + " words once its wildcards are expanded"));
    } catch (const TimedOut&) {
      giveBack(std::move(reader));
      return errors::Fail(errors::Suffix(
          ErrUnavailable,
          "the search took longer than " + std::to_string(options_.searchTime.count()) + " ms"));
    } catch (const Xapian::Error& e) {
      readFailed(e.get_description());
      return errors::Fail(
          errors::Suffix(ErrUnavailable, "the index cannot be read; the server's log says why"));
    }
  }
  giveBack(std::move(reader));
  return hits;
}

}  // namespace pellor::search
