#include "search/index.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <set>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>
#include <xapian.h>

#include "platform/text/text.hpp"
#include "storage/engine.hpp"
#include "storage/segments.hpp"
#include "storage/slug.hpp"

namespace pellor::search {

const errors::Error ErrInvalidQuery("search: invalid query");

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
// After (re)indexing more documents than this in one look, freed memory goes back to the system.
constexpr std::size_t kTrimAfter = 200;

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
  std::uint64_t commits = 0;  // commits_ when db was last opened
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

errors::Result<std::unique_ptr<Index>> Index::Open(std::shared_ptr<storage::Engine> engine,
                                                   const std::string& tempDir, bool watchDocs) {
  std::string base = tempDir;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  removeAbandoned(base);
  std::string dir = base + "/" + std::string(kDirPrefix) + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return errors::Fail(errors::Prefix("search: index directory", errors::FromErrno(errno, "mkdtemp", dir)));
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
    return errors::Fail(errors::Prefix("search: index directory", errors::FromErrno(err, "lock", lockPath)));
  }
  try {
    return std::unique_ptr<Index>(new Index(std::move(engine), dir, lock, watchDocs));
  } catch (const Xapian::Error& e) {
    ::close(lock);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return errors::Fail(errors::Error("search: open index in " + dir + ": " + e.get_msg()));
  }
}

Index::Index(std::shared_ptr<storage::Engine> engine, std::string dir, int lockFd, bool watchDocs)
    : engine_(std::move(engine)), watchDocs_(watchDocs), dir_(std::move(dir)), lockFd_(lockFd), writer_(newWriter(dbDir())) {
  writer_->commit();  // readers can open it from now on
}

Index::~Index() {
  closing_ = true;
  if (warm_.joinable()) warm_.join();
  readers_.clear();
  writer_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  ::close(lockFd_);
}

std::string Index::dbDir() const { return dir_ + "/db"; }

std::unique_ptr<Index::Reader> Index::takeReader() {
  std::unique_ptr<Reader> r;
  {
    std::lock_guard lock(readersMu_);
    if (!readers_.empty()) {
      r = std::move(readers_.back());
      readers_.pop_back();
    }
  }
  const std::uint64_t now = commits_.load();
  if (!r) {
    r = std::make_unique<Reader>(Reader{Xapian::Database(dbDir(), Xapian::DB_BACKEND_GLASS), now});
  } else if (r->commits != now) {
    r->db.reopen();
    r->commits = now;
  }
  return r;
}

void Index::giveBack(std::unique_ptr<Reader> r) {
  std::lock_guard lock(readersMu_);
  readers_.push_back(std::move(r));
}

void Index::Warm(std::function<void(const errors::Result<Refreshed>&)> done) {
  if (warm_.joinable()) return;
  warm_ = std::thread([this, done = std::move(done)] {
    auto r = Refresh();
    if (done) done(r);
  });
}

errors::Result<Refreshed> Index::Refresh() {
  std::unique_lock lock(flightMu_);
  // A look that is under way may have passed a change made just before this call.
  const std::uint64_t need = started_ + 1;
  while (finished_ < need) {
    if (looking_) {
      flightCv_.wait(lock);
      continue;
    }
    looking_ = true;
    const std::uint64_t look = ++started_;
    lock.unlock();
    errors::Result<Refreshed> result = errors::Fail(errors::Error("search: index: look at documents failed"));
    try {
      result = refreshNow();
    } catch (const Xapian::Error& e) {
      result = errors::Fail(errors::Error("search: index: " + e.get_msg()));
    } catch (const std::exception& e) {
      result = errors::Fail(errors::Error(std::string("search: index: ") + e.what()));
    }
    lock.lock();
    lastLook_ = std::move(result);
    finished_ = look;
    looking_ = false;
    flightCv_.notify_all();
  }
  return lastLook_;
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

errors::Result<Refreshed> Index::refreshNow() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::int64_t lookedAt = realtimeNs();
  // What the kernel saw change; without a watch (or when it lost track) every file is looked
  // at. A new watch starts before the files are looked at, so nothing falls between.
  DirWatch::Changes changes{.everything = true};
  if (watch_) {
    changes = watch_->Take();
    if (!watch_->Alive()) watch_.reset();
  }
  if (!watch_ && watchDocs_) {
    watch_ = DirWatch::Start(engine_->DocsDir());
    changes = DirWatch::Changes{.everything = true};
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
  bool changed = false;
  Xapian::TermGenerator tg;
  tg.set_stemmer(english());
  // Each word as written and its stem: prefixes of words as one types them, and the snippets'
  // marks, need the words.
  tg.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
  // Replaces the entries of `slug` (`e.sections` of them) by `entries`.
  auto replace = [&](const std::string& slug, const Entry& e, const std::vector<Xapian::Document>& entries) {
    if (e.sections > 0) writer_->delete_document(slugTerm(slug));
    for (const Xapian::Document& d : entries) writer_->add_document(d);
    changed = changed || e.sections > 0 || !entries.empty();
  };

  try {
    for (auto& [slug, e] : gone) {
      replace(slug, e, {});
      if (e.read) ++r.removed;
    }
    for (std::size_t k = 0; k < todo.size(); ++k) {
      if (closing_) return errors::Fail(errors::Error("search: index: closed"));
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
      replace(slug, old, entries);
      e.sections = entries.size();
      old = e;
      ++r.indexed;
    }
    if (changed) writer_->commit();
  } catch (const Xapian::Error& e) {
    // Start from nothing next time rather than answer from a half-changed index.
    names_.clear();
    entries_.clear();
    where_.clear();
    haveNames_ = false;
    watch_.reset();
    writer_.reset();
    writer_ = newWriter(dbDir());
    writer_->commit();
    ++commits_;
    return errors::Fail(errors::Error("search: index: " + e.get_msg()));
  }
  if (changed) ++commits_;
  // A first build leaves much freed memory behind; give it back to the system.
  if (r.indexed > kTrimAfter) ::malloc_trim(0);

  for (const Entry& e : entries_) {
    r.sections += e.sections;
    if (e.read) ++r.documents;
  }
  r.took = std::chrono::steady_clock::now() - t0;
  return r;
}

namespace {

// The best `limit` hits of `text` in `db`; throws what Xapian throws.
std::vector<Hit> run(Xapian::Database& db, const std::string& text, std::string_view audience, Xapian::doccount limit) {
  const Xapian::Stem stem = english();
  Xapian::QueryParser qp;
  qp.set_database(db);
  qp.set_stemmer(stem);
  qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  qp.set_default_op(Xapian::Query::OP_AND);
  qp.set_max_expansion(kMaxExpansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                       Xapian::QueryParser::FLAG_WILDCARD | Xapian::QueryParser::FLAG_PARTIAL);
  Xapian::Query query = qp.parse_query(
      text, Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN | Xapian::QueryParser::FLAG_LOVEHATE |
                Xapian::QueryParser::FLAG_WILDCARD | Xapian::QueryParser::FLAG_PARTIAL);
  if (!audience.empty()) {
    const Xapian::Query shown(Xapian::Query::OP_OR, Xapian::Query(audienceTerm(audience)),
                              Xapian::Query(audienceTerm(storage::kCommon)));
    query = Xapian::Query(Xapian::Query::OP_FILTER, query, shown);
  }
  Xapian::Enquire enquire(db);
  enquire.set_query(query);
  const Xapian::MSet mset = enquire.get_mset(0, limit, limit);
  std::vector<Hit> hits;
  hits.reserve(mset.size());
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    const Xapian::Document doc = it.get_document();
    Hit h;
    h.slug = doc.get_value(kSlug);
    h.title = doc.get_value(kTitle);
    h.heading = doc.get_value(kHeading);
    h.audience = doc.get_value(kAudience);
    h.section = std::stoll(doc.get_value(kSection));
    // The first good window around the matches; weighing every window against the rest of
    // the text (Xapian's background model) costs three times as much.
    h.snippet = mset.snippet(doc.get_data(), kSnippetBytes, stem,
                             /*flags=*/0, "<mark>",
                             "</mark>", "\xE2\x80\xA6");
    h.score = std::round(it.get_weight() * 1000) / 1000;
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

errors::Result<std::vector<Hit>> Index::Search(const Query& q) {
  if (q.text.size() > kMaxQueryBytes) {
    return errors::Fail(errors::Suffix(ErrInvalidQuery, "longer than " + std::to_string(kMaxQueryBytes) + " bytes"));
  }
  if (!q.audience.empty() && !knownAudience(q.audience)) {
    return errors::Fail(errors::Suffix(ErrInvalidQuery, "unknown audience " + text::Quote(q.audience)));
  }
  std::vector<Hit> hits;
  const std::string queryText(text::TrimSpace(q.text));
  if (queryText.empty()) return hits;
  if (auto fresh = Refresh(); !fresh) return errors::Fail(fresh.error());

  const auto limit = static_cast<Xapian::doccount>(std::clamp<std::size_t>(q.limit, 1, kMaxLimit));
  std::unique_ptr<Reader> reader;
  // A commit can overwrite the blocks an older revision was read from; the search then starts
  // again on the newest one.
  for (int attempt = 0;; ++attempt) {
    try {
      if (!reader) reader = takeReader();
      hits = run(reader->db, queryText, q.audience, limit);
      break;
    } catch (const Xapian::DatabaseModifiedError& e) {
      if (attempt == 3) return errors::Fail(errors::Error("search: " + e.get_msg()));
      reader.reset();
    } catch (const Xapian::QueryParserError& e) {
      giveBack(std::move(reader));
      return errors::Fail(errors::Suffix(ErrInvalidQuery, e.get_msg()));
    } catch (const Xapian::Error& e) {
      return errors::Fail(errors::Error("search: " + e.get_msg()));
    }
  }
  giveBack(std::move(reader));
  return hits;
}

}  // namespace pellor::search
