// The feed of comments: GET /api/feed.atom is an Atom 1.0 feed of the newest comments, of
// every document or of one ("slug"), of every audience or of one ("audience"), so that
// writers can follow what each audience says. Each entry links to the reader on the
// comment's audience.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"
#include "platform/timefmt/instant.hpp"
#include "router/router.hpp"
#include "storage/engine.hpp"
#include "storage/roles.hpp"
#include "storage/slug.hpp"

namespace pellor::router {

namespace {

constexpr std::size_t kFeedEntries = 50;
// When nothing is in the feed, its time is the start of the Unix epoch.
constexpr std::string_view kNoTime = "1970-01-01T00:00:00Z";

// `s` as XML character data (in attributes too): markup characters as references, and what
// XML 1.0 cannot carry at all (control characters, U+FFFE, U+FFFF, bytes that are not UTF-8)
// as U+FFFD.
void appendXML(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    const char32_t cp = r.cp;
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
          text::AppendRune(out, text::kReplacement);
        } else if (cp == text::kReplacement) {
          text::AppendRune(out, text::kReplacement);  // also each byte that is not UTF-8
        } else {
          out.append(s.substr(0, r.len));
        }
    }
    s.remove_prefix(r.len);
  }
}

std::string xml(std::string_view s) {
  std::string out;
  appendXML(out, s);
  return out;
}

// Every byte outside the unreserved characters of URIs as %XX, so that any text can be part
// of an IRI.
std::string pctEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The reader's address of a document on one audience ("user", the default view, has none).
std::string readerLink(std::string_view slug, std::string_view role) {
  std::string href = "/docs/" + std::string(slug);
  if (storage::Valid(role) && role != storage::RoleUser) href += "?audience=" + std::string(role);
  return href;
}

// The plural audience name of a feed's title: "users", "operators", "developers".
std::string audiencePlural(std::string_view role) { return text::ToLower(storage::Label(role)) + "s"; }

// The Atom document of `newest`, the feed of `slug` (every document when empty) and
// `audience` (every audience when empty).
std::string atomText(const storage::Feed& newest, const std::string& slug,
                     const std::string& audience, const std::string& version) {
  const std::string& title = newest.title;
  // Instants outside the years 0..9999 have no RFC 3339 form; such comments are left out.
  std::vector<std::pair<const storage::FeedEntry*, std::string>> entries;
  for (const storage::FeedEntry& it : newest.entries) {
    if (auto when = timefmt::FormatRFC3339Nano(it.comment.Timestamp)) entries.emplace_back(&it, std::move(*when));
  }

  std::string feedTitle = "Feedback";
  if (!audience.empty()) feedTitle += " from " + audiencePlural(audience);
  feedTitle += slug.empty() ? " on every document" : " on " + title;
  std::string feedID = "urn:pellor:feed";
  if (!slug.empty() || !audience.empty()) feedID += ":" + slug;
  if (!audience.empty()) feedID += ":" + audience;
  std::string self = "/api/feed.atom";
  if (!slug.empty()) self += "?slug=" + slug;
  if (!audience.empty()) self += std::string(slug.empty() ? "?" : "&") + "audience=" + audience;

  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "  <id>" + xml(feedID) + "</id>\n";
  out += "  <title>" + xml(feedTitle) + "</title>\n";
  out += "  <updated>" + (entries.empty() ? std::string(kNoTime) : entries.front().second) + "</updated>\n";
  out += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xml(self) + "\"/>\n";
  out += "  <link rel=\"alternate\" type=\"text/html\" href=\"" +
         xml(slug.empty() ? std::string("/") : readerLink(slug, audience)) + "\"/>\n";
  out += "  <generator";
  if (!version.empty()) out += " version=\"" + xml(version) + "\"";
  out += ">pellor</generator>\n";

  std::set<std::string> ids;  // a hand-edited file may repeat an identifier
  for (const auto& [it, when] : entries) {
    const storage::Comment& c = it->comment;
    std::string id = "urn:pellor:comment:" + it->slug + ":" + pctEncode(c.ID);
    for (int n = 2; !ids.insert(id).second; ++n) id = "urn:pellor:comment:" + it->slug + ":" + pctEncode(c.ID) + ":" + std::to_string(n);
    const std::string label = storage::Valid(c.Role) ? storage::Label(c.Role) : c.Role;
    std::string author(text::TrimSpace(c.Author));
    if (author.empty()) author = label.empty() ? "anonymous" : label;
    out += "  <entry>\n";
    out += "    <id>" + xml(id) + "</id>\n";
    out += "    <title>" + xml((label.empty() ? "Feedback" : label + " feedback") + " on " + it->title) + "</title>\n";
    out += "    <updated>" + when + "</updated>\n";
    out += "    <published>" + when + "</published>\n";
    out += "    <author><name>" + xml(author) + "</name></author>\n";
    if (!c.Role.empty()) out += "    <category term=\"" + xml(c.Role) + "\" label=\"" + xml(label) + "\"/>\n";
    out += "    <link rel=\"alternate\" type=\"text/html\" href=\"" + xml(readerLink(it->slug, c.Role)) + "\"/>\n";
    out += "    <content type=\"text\">" + xml(c.Content) + "</content>\n";
    out += "  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace

// The feeds' Atom texts as last written, by feed (slug, audience and the reader's scope), each
// with the store's feed it was made of. Safe for concurrent use.
class FeedTexts {
 public:
  using Text = std::shared_ptr<const std::string>;
  // The text of `key` when it was made of `feed`.
  Text Find(const std::string& key, const std::shared_ptr<const storage::Feed>& feed);
  void Put(const std::string& key, std::shared_ptr<const storage::Feed> feed, Text text);

 private:
  static constexpr std::size_t kKept = 256;  // past it, all go
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<const storage::Feed>, Text>> texts_;
};

FeedTexts::Text FeedTexts::Find(const std::string& key,
                                const std::shared_ptr<const storage::Feed>& feed) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(key);
  if (it == texts_.end() || it->second.first != feed) return nullptr;
  return it->second.second;
}

void FeedTexts::Put(const std::string& key, std::shared_ptr<const storage::Feed> feed, Text text) {
  std::lock_guard lock(mu_);
  if (texts_.size() >= kKept && !texts_.contains(key)) texts_.clear();
  texts_[key] = {std::move(feed), std::move(text)};
}

std::shared_ptr<FeedTexts> newFeedTexts() { return std::make_shared<FeedTexts>(); }

void handler::feed(http::ResponseWriter& w, http::Request& r) const {
  auto audience = audienceParam(r);
  if (!audience) {
    writeError(w, r, 400, "invalid_audience", audience.error().message());
    return;
  }
  const std::string slugParam(text::TrimSpace(r.QueryValue("slug")));
  const storage::CommentScope scope = commentScopeOf(r);
  std::string slug;  // normalised, when the feed is about one document
  if (!slugParam.empty()) {
    auto norm = storage::NormalizeSlug(slugParam);
    if (!norm) {
      writeStoreError(w, r, norm.error());
      return;
    }
    slug = *norm;
  }
  auto newest = engine->Newest(slug, scope, *audience, kFeedEntries);
  if (!newest) {
    writeStoreError(w, r, newest.error());
    return;
  }
  // The text is written once for each feed the store makes, then sent as it is.
  std::string key = slug + '\0' + *audience + '\0' + (scope.tenant ? "t" + *scope.tenant : "*");
  FeedTexts::Text out = feedTexts->Find(key, *newest);
  if (!out) {
    out = std::make_shared<const std::string>(atomText(**newest, slug, *audience, cfg.Version));
    feedTexts->Put(key, *newest, out);
  }
  w.Header().Set("Content-Type", "application/atom+xml; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (auto res = w.WriteShared(std::move(out)); res.err)
    cfg.Logger->Error("write feed", {{"error", *res.err}});
}

}  // namespace pellor::router
