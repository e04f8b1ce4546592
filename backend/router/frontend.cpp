// The catch-all behind "/": the embedded web client, or a small page saying there is none.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/http/fileserver.hpp"
#include "platform/http/mux.hpp"
#include "platform/text/text.hpp"
#include "router/router.hpp"

namespace pellor::router {

// Answers the requests that no other route takes. handler::frontend picks one of two handlers by
// whether cfg.Static is set, spaHandler over the file tree or fallbackHandler with one fixed page,
// and wraps it in withPagePolicy, which sets the policy headers before the handler writes. Both
// handlers turn a path under /api/ into a 404 from writeError, so a mistyped endpoint does not get
// a page with status 200. catchAllMethods goes around a handler and settles the method first, with
// allowedMethods building the Allow header of its 405.
const std::string_view kBuiltinFallbackMessage =
    "pellor backend is running. Run \"make build\" to build pellor with the web client "
    "embedded, or start the client's development server with "
    "\"npm --prefix web ci && npm --prefix web run dev\".";

namespace {

// A bare "/api" has no trailing slash and so counts as a page path.
bool isAPIPath(std::string_view path) { return text::HasPrefix(path, "/api/"); }

void unknownEndpoint(http::ResponseWriter& w, const http::Request& r) {
  writeError(w, r, 404, "not_found", "unknown endpoint " + r.path);
}

// A name that a file tree can open: valid UTF-8, slash-separated, no empty, "." or ".."
// element, no leading or trailing slash.
bool validTreePath(std::string_view name) {
  if (!text::ValidUTF8(name)) return false;
  // "." is accepted only as the whole name; as an element, as in "a/./b", it is refused below.
  if (name == ".") return true;
  while (true) {
    std::size_t slash = name.find('/');
    // Without a slash, npos makes substr take the whole rest. "a//b" yields "a" and then an empty
    // element, and "a/" leaves an empty rest, so both are refused.
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

void serveIndex(const http::StaticTree& tree, http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto index = tree.Find("index.html");
  if (!index) {
    http::Error(w, "frontend bundle missing: open index.html: file does not exist", 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // Set for HEAD as well, where no body follows, so that HEAD reports the size a GET would send.
  w.Header().Set("Content-Length", std::to_string(index->size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(*index);
}

// The methods HTTP defines; any other is answered 501.
bool knownMethod(std::string_view m) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  // The comparison is case-sensitive: "get" is unknown and ends in 501.
  return std::find(std::begin(kKnown), std::end(kKnown), m) != std::end(kKnown);
}

}  // namespace

std::string allowedMethods(const http::ServeMux& mux, const http::Request& r) {
  const std::vector<std::string> routed =
      mux.MethodsFor(r.raw_path.empty() ? http::EscapePath(r.path) : r.raw_path);
  // The set sorts the names and drops duplicates: PUT and GET routed on a page path give "GET,
  // HEAD, OPTIONS, PUT".
  std::set<std::string> all(routed.begin(), routed.end());
  all.insert("OPTIONS");
  if (!isAPIPath(r.path)) all.insert({"GET", "HEAD"});
  std::string out;
  for (const std::string& m : all) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

http::Handler catchAllMethods(const http::ServeMux& mux, http::Handler serve) {
  // The mux is held by reference and must outlive the returned handler.
  return [&mux, serve = std::move(serve)](http::ResponseWriter& w, http::Request& r) {
    if (!knownMethod(r.method)) {
      if (isAPIPath(r.path)) {
        writeError(w, r, 501, "not_implemented", "method not implemented");
      } else {
        http::Error(w, "501 Not Implemented", 501);
      }
      return;
    }
    // API paths pass with every known method, so a POST to an unknown endpoint gets the 404 of
    // serve and not a 405.
    if (r.method == "GET" || r.method == "HEAD" || isAPIPath(r.path)) {
      serve(w, r);
      return;
    }
    w.Header().Set("Allow", allowedMethods(mux, r));
    http::Error(w, "405 Method Not Allowed", 405);
  };
}

std::string fallbackPage(std::string_view message) {
  // fmt prints the doubled braces as "{slug}"; the single {} takes the message.
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>pellor API</title><body "
      "style=\"font-family:ui-monospace,monospace;background:#0b0f14;color:#cbd5e1;padding:3rem\">"
      "<h1>pellor API</h1><p>{}</p><p>Endpoints: <code>/api/health</code>, <code>/api/docs</code>, "
      "<code>/api/docs/{{slug}}</code>, <code>/api/docs/{{slug}}/comments</code>.</p></body>",
      message);
}

http::Handler fallbackHandler(std::string message) {
  // Built once; copies of the handler share the string.
  auto page = std::make_shared<const std::string>(fallbackPage(message));
  return [page](http::ResponseWriter& w, http::Request& r) {
    if (isAPIPath(r.path)) {
      unknownEndpoint(w, r);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(*page);  // for HEAD too; the server drops the body
  };
}

http::Handler spaHandler(std::shared_ptr<const http::StaticTree> tree) {
  http::Handler files = http::FileServer(tree);
  return [tree, files = std::move(files)](http::ResponseWriter& w, http::Request& r) {
    if (isAPIPath(r.path)) {
      unknownEndpoint(w, r);
      return;
    }
    // The added slash makes the path rooted, so substr(1) drops just that slash:
    // "/assets/app-1.js" becomes "assets/app-1.js", and "/" becomes the empty name of the entry
    // page.
    std::string name = http::CleanPath("/" + r.path).substr(1);
    if (name.empty() || name == ".") {
      serveIndex(*tree, w, r);
      return;
    }
    if (!validTreePath(name)) {
      writeError(w, r, 400, "invalid_path", "invalid request path");
      return;
    }
    // Client routes (and missing files) get the entry page, so the client's own navigation
    // survives a reload; directories too.
    if (!tree->Find(name)) {
      serveIndex(*tree, w, r);
      return;
    }
    // A year without revalidation suits only files whose name changes with their content, so a
    // file under assets/ must not be altered in place. Elsewhere "no-cache" lets browsers keep a
    // copy but makes them ask before using it.
    w.Header().Set("Cache-Control", text::HasPrefix(name, "assets/")
                                        ? "public, max-age=31536000, immutable"
                                        : "no-cache");
    files(w, r);
  };
}

http::Handler handler::frontend() const {
  // The fallback page has an inline style attribute and needs fallback_csp; the embedded client
  // gets the stricter csp.
  PagePolicy policy = PagePolicyOf(cfg);
  if (!cfg.Static) {
    return withPagePolicy(
        std::move(policy.fallback_csp), std::move(policy.frame_options),
        fallbackHandler(cfg.DevFallback.empty() ? std::string(kBuiltinFallbackMessage)
                                                : cfg.DevFallback));
  }
  return withPagePolicy(std::move(policy.csp), std::move(policy.frame_options),
                        spaHandler(cfg.Static));
}

}  // namespace pellor::router
