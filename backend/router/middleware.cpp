// The layers around the route table: CORS, the request log and recovery from failures that
// escape a handler.
#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/text/text.hpp"
#include "router/router.hpp"

namespace pellor::router {

namespace {

// Wraps the response writer of one request to learn the status and the body size for the
// request log.
class statusRecorder : public http::ResponseWriter {
 public:
  explicit statusRecorder(http::ResponseWriter& w) : w_(w) {}

  http::Header& Header() override { return w_.Header(); }

  void WriteHeader(int code) override {
    if (status != 0) return;  // the first status counts; later calls go nowhere
    status = code;
    w_.WriteHeader(code);
  }

  http::WriteResult Write(std::string_view data) override {
    if (status == 0) status = 200;  // the wrapped writer sends its implicit 200
    http::WriteResult res = w_.Write(data);
    bytes += static_cast<std::int64_t>(res.n);
    return res;
  }

  void Flush() override { w_.Flush(); }

  http::WriteResult WriteFileRange(std::shared_ptr<http::OpenFile> file, std::uint64_t offset,
                                   std::uint64_t length) override {
    if (status == 0) status = 200;
    http::WriteResult res = w_.WriteFileRange(std::move(file), offset, length);
    bytes += static_cast<std::int64_t>(res.n);
    return res;
  }

  int status = 0;
  std::int64_t bytes = 0;

 private:
  http::ResponseWriter& w_;
};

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

http::Middleware corsMiddleware(const std::vector<std::string>& allowed_origins) {
  auto allowed = std::make_shared<std::set<std::string, std::less<>>>();
  for (const std::string& o : allowed_origins) {
    std::string norm = text::ToLower(text::TrimSpace(o));
    if (!norm.empty()) allowed->insert(std::move(norm));
  }
  const bool allow_all = allowed->contains("*");

  return [allowed, allow_all](http::Handler next) -> http::Handler {
    return [allowed, allow_all, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      http::Header& h = w.Header();
      std::string origin = r.header.Get("Origin");
      if (origin.empty() || allow_all) {
        h.Set("Access-Control-Allow-Origin", "*");
      } else if (allowed->contains(text::ToLower(text::TrimSpace(origin)))) {
        h.Set("Access-Control-Allow-Origin", origin);
        h.Add("Vary", "Origin");
      }
      h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers",
            "Origin, Content-Type, Content-Length, Accept, Authorization, X-Requested-With, X-Request-Id");
      h.Set("Access-Control-Expose-Headers", "X-Request-Id, Content-Length, Content-Type");
      h.Set("Access-Control-Max-Age", "600");
      if (r.method == "OPTIONS") {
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
      statusRecorder rec(w);
      next(rec, r);
      // Not reached when the inner layers throw: recovery logs such requests instead.
      const int status = rec.status == 0 ? 200 : rec.status;
      const log::Level level = status >= 500   ? log::Level::Error
                               : status >= 400 ? log::Level::Warn
                                               : log::Level::Info;
      if (!logger->Enabled(level)) return;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      logger->Log(level, "http",
                  {{"method", r.method},
                   {"path", r.path},
                   {"status", status},
                   {"bytes", rec.bytes},
                   {"duration_ms", static_cast<std::int64_t>(elapsed.count())}});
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
