/*
 * Parses entity tags and compares them, and walks a header's list by handing each scanned tag to
 * the caller's `match`.
 */
#include "platform/http/etag.hpp"

#include "platform/http/internal.hpp"

namespace pellor::http {

std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = internal::TrimASCII(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // A "W/" prefix proves the size is at least 2, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  // The opening quote rules out a weak `a`, and equality extends that to `b`.
  return a == b && !a.empty() && a[0] == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

Cond ETagListMatch(std::string_view list, const std::function<bool(std::string_view)>& match) {
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = internal::TrimASCII(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(list);
    // Tags before the malformed one have already been tried, so an earlier match still counts.
    if (tag.empty()) break;
    if (match(tag)) return Cond::kTrue;
    list = rest;
  }
  return Cond::kFalse;
}

}  // namespace pellor::http
