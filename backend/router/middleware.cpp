// The layers around the route table: the client's address, CORS, the request log and
// recovery from failures that escape a handler.
#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "platform/text/text.hpp"
#include "router/recorder.hpp"
#include "router/router.hpp"

namespace pellor::router {

namespace {

// A client's X-Request-Id is kept when it is 1 to 128 bytes of letters, digits and "-_.:+/=@",
// what UUIDs and hex or base64 ids are made of; anything else (blanks, quotes, line breaks,
// text meant to pass for more of the record) gets a new id instead.
constexpr std::size_t kMaxRequestID = 128;

bool acceptableRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestID) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:+/=@").find(c) != std::string_view::npos;
  });
}

// 32 lower-case hex digits (128 random bits). The ids only tell requests apart in the logs,
// so a generator per thread, seeded from the system's random source, is enough.
std::string newRequestID() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  std::size_t at = 0;
  for (int half = 0; half < 2; ++half) {
    std::uint64_t v = gen();
    for (int i = 0; i < 16; ++i, v >>= 4) id[at++] = kHex[v & 0xf];
  }
  return id;
}

// The query as the record shows it: the raw text, but the values of the sign-in callback's
// "code" and "state" (a one-time credential and the login's check value) replaced; `out`
// holds the text when it had to change.
std::string_view loggedQuery(std::string_view raw, std::string& out) {
  if (raw.find("code=") == std::string_view::npos && raw.find("state=") == std::string_view::npos) {
    return raw;
  }
  out.reserve(raw.size());
  while (true) {
    const std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    if (pair.starts_with("code=") || pair.starts_with("state=")) {
      out.append(pair.substr(0, pair.find('=') + 1));
      out += "REDACTED";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    raw.remove_prefix(amp + 1);
  }
  return out;
}

std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += symbols[i];
      out += '\n';
    }
    free(symbols);
  }
  return out;
}

}  // namespace

http::Middleware clientAddrMiddleware(std::vector<http::Network> trusted_proxies) {
  return [trusted = std::move(trusted_proxies)](http::Handler next) -> http::Handler {
    return [trusted, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      r.context.Set(ClientAddrKey(),
                    http::ClientAddr(r.remote_addr, r.header.Values("X-Forwarded-For"), trusted));
      next(w, r);
    };
  };
}

http::Middleware corsMiddleware(const std::vector<std::string>& allowed_origins,
                                std::string write_methods,
                                std::function<std::string(const http::Request&)> allow) {
  // The origins listed by name; "*" apart.
  auto listed = std::make_shared<std::set<std::string, std::less<>>>();
  bool allow_all = false;
  for (const std::string& o : allowed_origins) {
    std::string norm = text::ToLower(text::TrimSpace(o));
    if (norm == "*") {
      allow_all = true;
    } else if (!norm.empty()) {
      listed->insert(std::move(norm));
    }
  }
  if (write_methods.empty()) write_methods = kReadMethods;

  return [listed, allow_all, write_methods, allow](http::Handler next) -> http::Handler {
    return [listed, allow_all, write_methods, allow, next = std::move(next)](
               http::ResponseWriter& w, http::Request& r) {
      http::Header& h = w.Header();
      const std::string origin = r.header.Get("Origin");
      const bool named =
          !origin.empty() && listed->contains(text::ToLower(text::TrimSpace(origin)));
      if (named) {
        h.Set("Access-Control-Allow-Origin", origin);
      } else if (allow_all) {
        // Without an Origin the answer is no cross-origin one; "*" still tells caches that any
        // page may read it.
        h.Set("Access-Control-Allow-Origin", "*");
      }
      // Which origin asked decides what a preflight allows.
      if (!listed->empty()) h.Add("Vary", "Origin");
      // Preflights allow writing methods only to the origins listed by name, never to "*",
      // and never with credentials (no Access-Control-Allow-Credentials).
      h.Set("Access-Control-Allow-Methods", named ? write_methods : std::string(kReadMethods));
      h.Set("Access-Control-Allow-Headers",
            "Origin, Content-Type, Content-Length, Accept, Authorization, X-Requested-With, X-Request-Id");
      h.Set("Access-Control-Expose-Headers", "X-Request-Id, Content-Length, Content-Type");
      h.Set("Access-Control-Max-Age", "600");
      if (r.method == "OPTIONS") {
        if (allow) h.Set("Allow", allow(r));
        w.WriteHeader(204);
        return;
      }
      next(w, r);
    };
  };
}

http::Middleware loggingMiddleware(std::shared_ptr<const log::Logger> logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto start = std::chrono::steady_clock::now();
      std::string request_id = r.header.Get("X-Request-Id");
      if (!acceptableRequestID(request_id)) request_id = newRequestID();
      w.Header().Set("X-Request-Id", request_id);
      answerRecorder rec(w, answerRecorder::Later::kDropped);
      next(rec, r);
      // Not reached when the inner layers throw: recovery logs such requests instead.
      const int status = rec.status == 0 ? 200 : rec.status;
      const log::Level level = status >= 500   ? log::Level::Error
                               : status >= 400 ? log::Level::Warn
                                               : log::Level::Info;
      if (!logger->Enabled(level)) return;
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      std::string redacted;
      const std::string* client = r.context.Get<std::string>(ClientAddrKey());
      const std::string peer = client ? std::string() : ClientAddrFrom(r);
      log::Field fields[8] = {
          {"method", std::string_view(r.method)},
          {"path", std::string_view(r.path)},
          {"status", std::int64_t{status}},
          {"bytes", static_cast<std::int64_t>(rec.bytes)},
          {"duration_ms", log::Fixed{static_cast<std::int64_t>(elapsed.count()), 3}},
      };
      std::size_t n = 5;
      if (!r.raw_query.empty()) fields[n++] = {"query", loggedQuery(r.raw_query, redacted)};
      fields[n++] = {"remote", std::string_view(client ? *client : peer)};
      fields[n++] = {"request_id", std::string_view(request_id)};
      logger->LogFields(level, "http", std::span<const log::Field>(fields, n));
    };
  };
}

http::Middleware recoverMiddleware(std::shared_ptr<const log::Logger> logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [logger, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string failure;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (const char* s) {
        failure = s;
      } catch (const std::string& s) {
        failure = s;
      } catch (...) {
        failure = "unknown exception";
      }
      logger->Error("panic recovered", {{"error", failure}, {"path", r.path}, {"stack", stackTrace()}});
      // Whatever the handler already sent stays; the envelope follows it.
      writeError(w, r, 500, "internal_error", "unexpected server error");
    };
  };
}

}  // namespace pellor::router
