#include "search/index.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <string>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>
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

// Extra weight of a heading's and a title's words over the words of the text.
constexpr Xapian::termcount kHeadingWeight = 3;
constexpr Xapian::termcount kTitleWeight = 2;

// Prefix and wildcard expansion: at most this many words, the most frequent ones.
constexpr Xapian::termcount kMaxExpansion = 40;
constexpr std::size_t kSnippetBytes = 240;

std::int64_t realtimeNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A stemmer keeps state while it works: one per refresh or search, never shared.
Xapian::Stem english() { return Xapian::Stem("english"); }

std::unique_ptr<Xapian::WritableDatabase> newDatabase() {
  return std::make_unique<Xapian::WritableDatabase>(std::string(), Xapian::DB_BACKEND_INMEMORY);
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
    const std::string plain = PlainText(s.text);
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

Index::Index(std::shared_ptr<storage::Engine> engine) : engine_(std::move(engine)), db_(newDatabase()) {}

Index::~Index() {
  if (warm_.joinable()) warm_.join();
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

errors::Result<Refreshed> Index::refreshNow() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::int64_t lookedAt = realtimeNs();
  auto scan = engine_->ScanDocs();
  if (!scan) return errors::Fail(errors::Prefix("search: index", scan.error()));

  // The documents whose entries go (slug) and, when it has a text now, what replaces them.
  struct Change {
    std::string slug;
    bool known;
    std::vector<Xapian::Document> entries;
  };
  std::vector<Change> changes;
  Refreshed r;
  Xapian::TermGenerator tg;
  tg.set_stemmer(english());
  tg.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);

  std::unordered_set<std::string_view> present;
  present.reserve(scan->size());
  for (const storage::DocFile& f : *scan) {
    present.insert(f.Slug);
    auto it = catalogue_.find(f.Slug);
    const bool known = it != catalogue_.end();
    if (known && it->second.file == f && !it->second.recheck) continue;

    Entry e{.file = f, .recheck = f.ModifiedNs >= lookedAt - kCoarseClockNs};
    auto content = engine_->ReadDoc(f.Slug);
    if (!content) {
      // Unreadable now (or refused by the store): out of the index, and tried again next time.
      e.recheck = true;
      if (known && it->second.sections > 0) changes.push_back({f.Slug, true, {}});
      catalogue_.insert_or_assign(f.Slug, e);
      continue;
    }
    e.hash = std::hash<std::string>{}(*content);
    if (known && it->second.hash == e.hash && (it->second.sections > 0 || content->empty())) {
      e.sections = it->second.sections;
      it->second = e;
      continue;
    }
    Change c{f.Slug, known, sectionEntries(f.Slug, *content, tg)};
    e.sections = c.entries.size();
    catalogue_.insert_or_assign(f.Slug, e);
    changes.push_back(std::move(c));
    ++r.indexed;
  }
  for (auto it = catalogue_.begin(); it != catalogue_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    changes.push_back({it->first, true, {}});
    it = catalogue_.erase(it);
    ++r.removed;
  }

  std::size_t sections = 0;
  for (const auto& [slug, e] : catalogue_) {
    sections += e.sections;
    if (e.sections > 0) ++r.documents;
  }
  std::lock_guard lock(dbMu_);
  try {
    for (Change& c : changes) {
      if (c.known) db_->delete_document(slugTerm(c.slug));
      for (const Xapian::Document& d : c.entries) db_->add_document(d);
    }
  } catch (const Xapian::Error& e) {
    // Start from nothing next time rather than answer from a half-changed index.
    catalogue_.clear();
    db_ = newDatabase();
    return errors::Fail(errors::Error("search: index: " + e.get_msg()));
  }
  r.sections = sections;
  r.took = std::chrono::steady_clock::now() - t0;
  return r;
}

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
  std::lock_guard lock(dbMu_);
  try {
    const Xapian::Stem stem = english();
    Xapian::QueryParser qp;
    qp.set_database(*db_);
    qp.set_stemmer(stem);
    qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
    qp.set_default_op(Xapian::Query::OP_AND);
    qp.set_max_expansion(kMaxExpansion, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT,
                         Xapian::QueryParser::FLAG_WILDCARD | Xapian::QueryParser::FLAG_PARTIAL);
    Xapian::Query query = qp.parse_query(
        queryText, Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN |
                       Xapian::QueryParser::FLAG_LOVEHATE | Xapian::QueryParser::FLAG_WILDCARD |
                       Xapian::QueryParser::FLAG_PARTIAL);
    if (!q.audience.empty()) {
      const Xapian::Query shown(Xapian::Query::OP_OR, Xapian::Query(audienceTerm(q.audience)),
                                Xapian::Query(audienceTerm(storage::kCommon)));
      query = Xapian::Query(Xapian::Query::OP_FILTER, query, shown);
    }
    Xapian::Enquire enquire(*db_);
    enquire.set_query(query);
    const Xapian::MSet mset = enquire.get_mset(0, limit, limit);
    hits.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
      const Xapian::Document doc = it.get_document();
      Hit h;
      h.slug = doc.get_value(kSlug);
      h.title = doc.get_value(kTitle);
      h.heading = doc.get_value(kHeading);
      h.audience = doc.get_value(kAudience);
      h.section = std::stoll(doc.get_value(kSection));
      h.snippet = mset.snippet(doc.get_data(), kSnippetBytes, stem,
                               Xapian::MSet::SNIPPET_BACKGROUND_MODEL | Xapian::MSet::SNIPPET_EXHAUSTIVE, "<mark>",
                               "</mark>", "\xE2\x80\xA6");
      h.score = std::round(it.get_weight() * 1000) / 1000;
      hits.push_back(std::move(h));
    }
  } catch (const Xapian::QueryParserError& e) {
    return errors::Fail(errors::Suffix(ErrInvalidQuery, e.get_msg()));
  } catch (const Xapian::Error& e) {
    return errors::Fail(errors::Error("search: " + e.get_msg()));
  }
  return hits;
}

}  // namespace pellor::search
