// Searching the documents' content: GET /api/search answers the sections that match, best
// first, optionally only those one audience is shown.
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "router/router.hpp"
#include "search/index.hpp"

namespace pellor::router {

namespace {

// The snippet is already HTML-escaped, with its matches marked up by the index, while the title
// and heading are the document's own text, so a client has to treat them differently.
json::Object hitJSON(const search::Hit& h) {
  json::Object o;
  o["slug"] = h.slug;
  o["title"] = h.title;
  o["heading"] = h.heading;
  o["audience"] = h.audience;
  o["section"] = h.section;
  o["snippet"] = h.snippet;
  // Rounded to three decimals by the index, so neighbours can show equal scores; the order of the
  // array carries the ranking.
  o["score"] = h.score;
  return o;
}

// The "limit" parameter: absent or blank gives the default; otherwise a whole number from 1
// to search::kMaxLimit.
errors::Result<std::size_t> limitParam(const http::Request& r) {
  const std::string raw(text::TrimSpace(r.QueryValue("limit")));
  if (raw.empty()) return search::kDefaultLimit;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  // from_chars takes no sign or leading blank and stops at the first non-digit: "20x" parses as 20
  // but leaves end before the x, "-1" fails at once, and a number too big for size_t sets ec.
  if (ec != std::errc() || end != raw.data() + raw.size() || n < 1 || n > search::kMaxLimit) {
    return errors::Fail(errors::Suffix(search::ErrInvalidQuery,
                                       "limit " + text::Quote(raw) + " is not a whole number from 1 to " +
                                           std::to_string(search::kMaxLimit)));
  }
  return n;
}

}  // namespace

void handler::search(http::ResponseWriter& w, http::Request& r) const {
  const std::string query(text::TrimSpace(r.QueryValue("q")));
  auto audience = audienceParam(r);
  if (!audience) {
    writeError(w, r, 400, "invalid_audience", audience.error().message());
    return;
  }
  auto limit = limitParam(r);
  if (!limit) {
    writeError(w, r, 400, "invalid_query", limit.error().message());
    return;
  }
  auto hits = cfg.Search->Search({.text = query, .audience = *audience, .limit = *limit});
  if (!hits) {
    if (errors::Is(hits.error(), search::ErrInvalidQuery)) {
      writeError(w, r, 400, "invalid_query", hits.error().message());
    } else {
      // Busy, past its time, or the index cannot be written: the index has logged what needs
      // an operator once, not for every search that meets it.
      w.Header().Set("Retry-After", "1");
      writeError(w, r, 503, "search_unavailable", hits.error().message());
    }
    return;
  }
  json::Array results;
  results.reserve(hits->size());
  for (const search::Hit& h : *hits) results.push_back(hitJSON(h));
  json::Object out;
  out["audience"] = *audience;
  out["count"] = static_cast<std::int64_t>(hits->size());
  out["query"] = query;
  out["results"] = std::move(results);
  writeJSON(w, 200, out);
}

}  // namespace pellor::router
