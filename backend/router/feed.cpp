// The feed of comments: GET /api/feed.atom is an Atom 1.0 feed of the newest comments, of
// every document or of one ("slug"), of every audience or of one ("audience"), so that
// writers can follow what each audience says. Each entry links to the reader on the
// comment's audience.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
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

struct Item {
  storage::Comment comment;
  std::string slug;
  std::string title;
};

// Newest first; equal times by slug, then by identifier, so the order is fixed.
bool newer(const Item& a, const Item& b) {
  if (a.comment.Timestamp != b.comment.Timestamp) return a.comment.Timestamp > b.comment.Timestamp;
  if (a.slug != b.slug) return a.slug < b.slug;
  return a.comment.ID > b.comment.ID;
}

// Keeps the kFeedEntries newest of `items`, sorted.
void keepNewest(std::vector<Item>& items) {
  if (items.size() > kFeedEntries) {
    std::nth_element(items.begin(), items.begin() + kFeedEntries, items.end(), newer);
    items.resize(kFeedEntries);
  }
  std::sort(items.begin(), items.end(), newer);
}

// The plural audience name of a feed's title: "users", "operators", "developers".
std::string audiencePlural(std::string_view role) { return text::ToLower(storage::Label(role)) + "s"; }

}  // namespace

void handler::feed(http::ResponseWriter& w, http::Request& r) const {
  auto audience = audienceParam(r);
  if (!audience) {
    writeError(w, r, 400, "invalid_audience", audience.error().message());
    return;
  }
  const std::string slugParam(text::TrimSpace(r.QueryValue("slug")));
  const storage::CommentScope scope = commentScopeOf(r);
  auto wanted = [&](const storage::Comment& c) { return audience->empty() || c.Role == *audience; };

  std::vector<Item> items;
  std::string slug;   // normalised, when the feed is about one document
  std::string title;  // of that document
  if (!slugParam.empty()) {
    auto norm = storage::NormalizeSlug(slugParam);
    if (!norm) {
      writeStoreError(w, r, norm.error());
      return;
    }
    slug = *norm;
    auto comments = engine->ListComments(slug, scope);
    if (!comments) {
      writeStoreError(w, r, comments.error());
      return;
    }
    auto content = engine->ReadDoc(slug);
    title = content ? storage::ExtractTitle(*content, slug) : storage::TitleizeSlug(slug);
    for (storage::Comment& c : *comments) {
      if (wanted(c)) items.push_back({std::move(c), slug, title});
    }
    keepNewest(items);
  } else {
    auto docs = engine->ListDocs();
    if (!docs) {
      writeStoreError(w, r, docs.error());
      return;
    }
    for (const storage::DocMeta& d : *docs) {
      auto comments = engine->ListComments(d.Slug, scope);
      if (!comments) continue;  // an unreadable comments file adds nothing, as in the totals
      for (storage::Comment& c : *comments) {
        if (wanted(c)) items.push_back({std::move(c), d.Slug, d.Title});
      }
      if (items.size() > 4 * kFeedEntries) keepNewest(items);
    }
    keepNewest(items);
  }

  // Instants outside the years 0..9999 have no RFC 3339 form; such comments are left out.
  std::vector<std::pair<const Item*, std::string>> entries;
  for (const Item& it : items) {
    if (auto when = timefmt::FormatRFC3339Nano(it.comment.Timestamp)) entries.emplace_back(&it, std::move(*when));
  }

  std::string feedTitle = "Feedback";
  if (!audience->empty()) feedTitle += " from " + audiencePlural(*audience);
  feedTitle += slug.empty() ? " on every document" : " on " + title;
  std::string feedID = "urn:pellor:feed";
  if (!slug.empty() || !audience->empty()) feedID += ":" + slug;
  if (!audience->empty()) feedID += ":" + *audience;
  std::string self = "/api/feed.atom";
  if (!slug.empty()) self += "?slug=" + slug;
  if (!audience->empty()) self += std::string(slug.empty() ? "?" : "&") + "audience=" + *audience;

  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "  <id>" + xml(feedID) + "</id>\n";
  out += "  <title>" + xml(feedTitle) + "</title>\n";
  out += "  <updated>" + (entries.empty() ? std::string(kNoTime) : entries.front().second) + "</updated>\n";
  out += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xml(self) + "\"/>\n";
  out += "  <link rel=\"alternate\" type=\"text/html\" href=\"" +
         xml(slug.empty() ? std::string("/") : readerLink(slug, *audience)) + "\"/>\n";
  out += "  <generator";
  if (!cfg.Version.empty()) out += " version=\"" + xml(cfg.Version) + "\"";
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

  w.Header().Set("Content-Type", "application/atom+xml; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (auto res = w.Write(out); res.err) cfg.Logger->Error("write feed", {{"error", *res.err}});
}

}  // namespace pellor::router
