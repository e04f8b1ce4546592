// Entity tags (RFC 9110 §8.8.3) and the lists of them that If-Match and If-None-Match carry.
//
//   std::string current = "\"v2\"";
//   http::ETagListMatch(r.header.Get("If-Match"),
//                       [&](std::string_view tag) { return http::ETagStrongMatch(tag, current); });
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace pellor::http {

// The outcome of a condition header: absent, or true or false for the current answer.
enum class Cond { kNone, kTrue, kFalse };

// The entity tag at the start of `s` ("x" or W/"x", blanks before it skipped) and what
// follows it; both empty when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s);

// Strong comparison: the same opaque tag and neither weak.
bool ETagStrongMatch(std::string_view a, std::string_view b);
// Weak comparison: the same opaque tag, W/ ignored.
bool ETagWeakMatch(std::string_view a, std::string_view b);

// Walks a comma-separated list of entity tags: kTrue on "*" or on the first tag `match`
// accepts, kFalse when the list ends or turns malformed first, kNone for an empty list (no
// header).
Cond ETagListMatch(std::string_view list, const std::function<bool(std::string_view)>& match);

}  // namespace pellor::http
