/*
 * Parses method-and-path patterns into segments, refuses pairs with unclear precedence, and routes
 * requests through one tree per method. Handle runs ParsePattern, compares the result with the
 * registered patterns, then adds it to the tree for its method. ServeHTTP cleans the path,
 * searches the trees through Match, and answers with a redirect, 404, 405 or the handler. Tree
 * nodes hold plain pointers to Pattern objects owned by Impl. Matching takes the first hit in a
 * fixed order, which is right only because conflicting patterns were refused earlier.
 */
#include "platform/http/mux.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/internal.hpp"

namespace pellor::http {

namespace {

// One path element of a pattern. A trailing slash is stored as a multi segment with an empty name,
// so "/a/{id}/" becomes literal "a", wildcard "id" and an unnamed multi.
struct Segment {
  std::string s;  // literal text (decoded) or wildcard name
  bool wild = false;
  bool multi = false;
  bool end = false;  // {$}: the end of the path right after a trailing slash
};

struct Pattern {
  std::string str;
  std::string method;  // "" matches every method
  std::vector<Segment> segments;
  std::vector<std::string> names;  // wildcard names in order, anonymous ones left out
  Handler handler;

  bool LastMulti() const { return !segments.empty() && segments.back().multi; }
};

bool ValidWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && (i == 0 || !digit)) return false;
  }
  return true;
}

// When PathUnescape yields nothing, the raw text is used. Pattern literals and request segments
// both pass through here, so they are compared in the same form.
std::string UnescapeOrRaw(std::string_view s) {
  auto u = PathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

// Clean plus a leading slash and the trailing slash kept: the canonical form of a request path.
std::string MuxCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withslash;
  if (p[0] != '/') {
    withslash = "/" + std::string(p);
    p = withslash;
  }
  std::string np = CleanPath(p);
  // The trailing slash decides between "/x" and "/x/", so it is put back. The root already is a
  // slash: "/a/../" gives "/".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

[[noreturn]] void ParseFail(std::string_view pattern, std::size_t off, std::string_view msg) {
  throw std::invalid_argument("parsing " + Quoted(pattern) + ": at offset " +
                              std::to_string(off) + ": " + std::string(msg));
}

// Reads an optional method, then the path one segment at a time. The unread tail stays in rest, so
// off() gets the error position from the two lengths.
Pattern ParsePattern(std::string_view s) {
  if (s.empty()) throw std::invalid_argument("parsing \"\": empty pattern");
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  // The first blank ends the method, so a blank inside a path is refused too: "/a b" gives the
  // method "/a", which is not a token.
  if (auto sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!internal::IsToken(p.method)) ParseFail(s, 0, "invalid method " + Quoted(p.method));
  }
  auto off = [&] { return s.size() - rest.size(); };
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) ParseFail(s, off(), "host/path missing /");
  if (slash != 0) {
    if (rest.substr(0, slash).find('{') != std::string_view::npos) {
      ParseFail(s, off(), "host contains '{' (missing initial '/'?)");
    }
    ParseFail(s, off(), "host patterns are not supported");
  }
  if (!p.method.empty() && p.method != "CONNECT" && rest != MuxCleanPath(rest)) {
    ParseFail(s, off(), "non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p.segments.push_back(Segment{"", true, true});  // trailing slash: anonymous {...}
      break;
    }
    auto end = rest.find('/');
    std::string_view seg = rest.substr(0, end);
    std::size_t seg_off = off();
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    auto brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back(Segment{UnescapeOrRaw(seg), false, false});
      continue;
    }
    if (brace != 0) ParseFail(s, seg_off, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') ParseFail(s, seg_off, "bad wildcard segment (must end with '}')");
    // seg has at least two characters here, since a lone "{" fails the check for the closing
    // brace, so size() - 2 cannot wrap.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) ParseFail(s, seg_off, "{$} not at end");
      p.segments.push_back(Segment{"", false, false, true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) ParseFail(s, seg_off, "{...} wildcard not at end");
    }
    if (name.empty()) ParseFail(s, seg_off, "empty wildcard");
    if (!ValidWildcardName(name)) ParseFail(s, seg_off, "bad wildcard name " + Quoted(name));
    if (seen.contains(name)) ParseFail(s, seg_off, "duplicate wildcard name " + Quoted(name));
    seen.emplace(name);
    p.segments.push_back(Segment{std::string(name), true, multi});
    p.names.emplace_back(name);
  }
  return p;
}

// --- Relationships between patterns -------------------------------------------------------

enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Merges the relations of two parts, such as two segments or method and path. One disjoint part
// makes the whole disjoint. Opposite directions overlap: "/a/{x}" against "/{y}/b" gives
// kMoreSpecific, then kMoreGeneral, hence kOverlaps, as both match "/a/b" and neither contains the
// other.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET patterns also serve HEAD through the fallback in Match, so they cover more than a HEAD
  // pattern.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// A multi covers whatever stands opposite, {$} included, so it is settled before single wildcards
// and literals. Wildcard names play no part: {a} and {b} are equivalent.
Rel CompareSegments(const Segment& s1, const Segment& s2) {
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  // A single wildcard never matches the trailing slash that {$} stands for.
  if (s1.wild) return s2.end ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (s2.wild) return s1.end ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.end == s2.end && s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

// Compares the shared segments, then accounts for the surplus of the longer pattern. "/a/" (2
// segments) is more general than "/a/b/c" (3), because its final multi covers the rest. "/a" and
// "/a/" agree on their one shared segment but end as kDisjoint, since "/a" has no multi to cover
// the extra one.
Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  if (a.size() != b.size() && !p1.LastMulti() && !p2.LastMulti()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    rel = Combine(rel, CompareSegments(a[i], b[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == a.size() && i == b.size()) return rel;
  if (a.size() < b.size() && p1.LastMulti()) return Combine(rel, Rel::kMoreGeneral);
  if (b.size() < a.size() && p2.LastMulti()) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

// The method counts as one more part: "GET /" against "/a" is more specific by method but more
// general by path, so they overlap and Handle refuses the later one.
Rel Compare(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(p1, p2));
}

// --- The routing tree -------------------------------------------------------------------

struct Node {
  const Pattern* pattern = nullptr;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // literal segments
  std::unique_ptr<Node> end_child;  // {$}
  std::unique_ptr<Node> wild_child;
  std::unique_ptr<Node> multi_child;

  Node* Literal(std::string_view s) const {
    auto it = children.find(s);
    return it == children.end() ? nullptr : it->second.get();
  }

  void Add(const std::vector<Segment>& segs, std::size_t i, const Pattern* p) {
    if (i == segs.size()) {
      pattern = p;
      return;
    }
    const Segment& seg = segs[i];
    // A multi ends its pattern, so the descent stops here. Nothing is overwritten: a second
    // pattern with this method and prefix would be equivalent and already refused by Handle. The
    // child gets its pattern at once, so MatchPath reads it without a null check.
    if (seg.multi) {
      multi_child = std::make_unique<Node>();
      multi_child->pattern = p;
      return;
    }
    std::unique_ptr<Node>* child;
    if (seg.end) {
      child = &end_child;
    } else if (seg.wild) {
      child = &wild_child;
    } else {
      child = &children[seg.s];
    }
    if (!*child) *child = std::make_unique<Node>();
    (*child)->Add(segs, i + 1, p);
  }
};

// Most specific match first: literal child (or {$} for the trailing slash), then single
// wildcard, then the multi wildcard. A segment that decodes to "/" ("%2F") is an ordinary
// segment, never the trailing slash.
const Node* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (n == nullptr) return nullptr;
  // The path is used up. The multi child is not tried, so "/x/" does not match "/x"; ServeHTTP
  // redirects in that case.
  if (path.empty()) return n->pattern ? n : nullptr;
  if (path == "/") {
    if (n->end_child && n->end_child->pattern) return n->end_child.get();
  } else {
    // The search skips the leading slash: "/a/b" splits into seg "a" and rest "/b", which keeps
    // its slash for the next call.
    auto end = path.find('/', 1);
    std::string seg = UnescapeOrRaw(path.substr(1, end == std::string_view::npos ? end : end - 1));
    std::string_view rest = end == std::string_view::npos ? std::string_view{} : path.substr(end);
    std::size_t mark = matches.size();
    if (const Node* hit = MatchPath(n->Literal(seg), rest, matches)) return hit;
    // A failed branch must leave no values behind, or later ones would shift against the pattern's
    // names.
    matches.resize(mark);
    if (n->wild_child) {
      matches.push_back(std::move(seg));
      if (const Node* hit = MatchPath(n->wild_child.get(), rest, matches)) return hit;
      matches.resize(mark);
    }
  }
  if (const Node* c = n->multi_child.get()) {
    // A named multi receives the decoded remainder without its leading slash: "/b/c" gives "b/c",
    // and "/" gives an empty value.
    if (!c->pattern->segments.back().s.empty()) matches.push_back(UnescapeOrRaw(path.substr(1)));
    return c;
  }
  return nullptr;
}

// True when the match did not let a multi wildcard swallow a non-empty remainder.
bool ExactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->pattern->LastMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  // A multi is exact only when nothing follows its slash, and then slashes equal segments. For the
  // pattern "/a/" (2 segments), the path "/a/" has 2 slashes, while "/a/b/" has 3.
  return n->pattern->segments.size() ==
         static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct ServeMux::Impl {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::map<std::string, Node, std::less<>> methods;  // "" holds the patterns without method

  // Tries the request's own method, then GET for HEAD, then the patterns without a method. Paths
  // are not compared across trees; the first hit is the most specific because Handle refuses
  // overlaps such as "GET /" with "/a".
  const Node* Match(std::string_view method, std::string_view path,
                    std::vector<std::string>& matches) const {
    auto try_method = [&](std::string_view m) -> const Node* {
      auto it = methods.find(m);
      if (it == methods.end()) return nullptr;
      matches.clear();
      return MatchPath(&it->second, path, matches);
    };
    if (!method.empty()) {
      if (const Node* n = try_method(method)) return n;
      if (method == "HEAD") {
        if (const Node* n = try_method("GET")) return n;
      }
    }
    return try_method("");
  }

  void MatchingMethods(std::string_view path, std::set<std::string, std::less<>>& out) const {
    std::vector<std::string> scratch;
    for (const auto& [m, node] : methods) {
      if (m.empty()) continue;
      scratch.clear();
      if (MatchPath(&node, path, scratch)) out.insert(m);
    }
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs for deletion. A move hands over only
// the pointer, so pointers inside the tree stay valid; the moved-from mux is left with a null
// impl_.
ServeMux::~ServeMux() = default;
ServeMux::ServeMux(ServeMux&&) noexcept = default;
ServeMux& ServeMux::operator=(ServeMux&&) noexcept = default;

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) throw std::invalid_argument("http: nil handler");
  auto p = std::make_unique<Pattern>(ParsePattern(pattern));
  // Conflicts are checked before the tree changes, so a refused pattern leaves the mux as it was.
  // Disjoint patterns, or one more specific than the other, may coexist.
  for (const auto& old : impl_->patterns) {
    Rel rel = Compare(*p, *old);
    if (rel == Rel::kEquivalent) {
      throw std::invalid_argument("pattern " + Quoted(p->str) + " conflicts with pattern " +
                                  Quoted(old->str) + ": they match the same requests");
    }
    if (rel == Rel::kOverlaps) {
      throw std::invalid_argument("pattern " + Quoted(p->str) + " conflicts with pattern " +
                                  Quoted(old->str) +
                                  ": both match some requests, and neither is more specific");
    }
  }
  p->handler = std::move(handler);
  impl_->methods[p->method].Add(p->segments, 0, p.get());
  impl_->patterns.push_back(std::move(p));
}

std::vector<std::string> ServeMux::MethodsFor(std::string_view escaped_path) const {
  const std::string path = MuxCleanPath(escaped_path);
  std::set<std::string, std::less<>> allowed;
  impl_->MatchingMethods(path, allowed);
  if (!path.ends_with('/')) impl_->MatchingMethods(path + "/", allowed);
  if (allowed.contains("GET")) allowed.insert("HEAD");
  return {allowed.begin(), allowed.end()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1)) {
      w.Header().Set("Connection", "close");
    }
    w.WriteHeader(400);
    return;
  }
  // raw_path is preferred because it keeps an escaped %2F apart from a real slash.
  const std::string escaped = r.raw_path.empty() && !r.path.empty() ? EscapePath(r.path)
                                                                    : r.raw_path;
  const std::string path = MuxCleanPath(escaped);
  const std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;

  std::vector<std::string> matches;
  const Node* n = impl_->Match(r.method, path, matches);
  // A hit through a broad multi does not block the slash redirect: with "/" and "/x/" registered,
  // "/x" reaches "/", which is not exact, while "/x/" is, so the client is sent there.
  if (!ExactMatch(n, path) && !path.ends_with('/')) {
    std::vector<std::string> scratch;
    std::string with_slash = path + "/";
    if (ExactMatch(impl_->Match(r.method, with_slash, scratch), with_slash)) {
      // The path is cleaned in the same step, so "//x" reaches "/x/" with one redirect instead of
      // two.
      Redirect(w, r, EscapePath(MuxCleanPath(r.path) + "/") + query, 301);
      return;
    }
  }
  // Comes before the 404 and 405 answers, so an unclean path is redirected even when no pattern
  // matches it.
  if (path != escaped) {
    Redirect(w, r, path + query, 301);
    return;
  }
  if (n == nullptr) {
    const std::vector<std::string> allowed = MethodsFor(path);
    if (allowed.empty()) {
      NotFound(w, r);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    Error(w, StatusText(405), 405);
    return;
  }
  // Old values are removed, then names and matches are paired by position. An unnamed multi
  // appears in neither list, so the positions agree.
  r.path_values.clear();
  for (std::size_t i = 0; i < n->pattern->names.size() && i < matches.size(); ++i) {
    r.path_values.emplace_back(n->pattern->names[i], std::move(matches[i]));
  }
  r.pattern = n->pattern->str;
  n->pattern->handler(w, r);
}

}  // namespace pellor::http
