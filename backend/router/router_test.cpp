// The router core: configuration defaults, the chain's layers (CORS, request log, recovery),
// the JSON writer and error envelope, the store-error mapping, health and the catch-all.
#include "router/router.hpp"

#include <filesystem>
#include <thread>

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/client/webauth.hpp"
#include "platform/http/recorder.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/timefmt/instant.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/ready.hpp"

namespace pellor::router {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Log lines captured in text form.
struct LogCapture {
  // Guards `lines` between the logger's sink, which appends, and With, which reads.
  std::mutex mu;
  std::vector<std::string> lines;

  // Each call builds a new logger over the same `lines`. The sink holds a bare pointer to this
  // object, so a LogCapture must outlive each logger taken from it and each handler built with
  // one. The Debug level lets the INFO request records through.
  std::shared_ptr<const log::Logger> Logger() {
    return std::make_shared<const log::Logger>(log::Level::Debug, log::Format::Text,
                                               [this](std::string_view line) {
                                                 std::lock_guard lock(mu);
                                                 lines.emplace_back(line);
                                               });
  }
  // Plain substring match that returns copies in the order they were logged. Tests pass "msg=http"
  // to pick out the request records, so other lines the chain writes do not disturb their counts.
  std::vector<std::string> With(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

http::ResponseRecorder Serve(const http::Handler& h, std::string_view method, std::string_view target,
                             const Headers& headers = {}) {
  http::Request req = http::NewRequest(method, target);
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  http::ResponseRecorder rec;
  h(rec, req);
  return rec;
}

// The check is not fatal: text that is not JSON marks the test as failed and yields a default
// value, so the caller's comparison still runs and shows the difference.
json::Value ParseJSON(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v.has_value()) << "not JSON: " << body;
  return v.value_or(json::Value());
}

// The error envelope a test expects, without a request_id member. Some tests compare it byte for
// byte with the body, so the insertion order here (code, message, then error, status) matters to
// them. Others parse both sides first, which leaves layout out of the comparison.
std::string Envelope(std::string_view code, std::string_view message, int status) {
  json::Object err;
  err["code"] = code;
  err["message"] = message;
  json::Object body;
  body["error"] = std::move(err);
  body["status"] = status;
  return json::Encode(body).value();
}

// Gives each test an engine over its own temporary directory and a full chain built by
// NewWithConfig. A test that needs other settings calls Build again, which replaces the chain but
// keeps the engine, its data and the captured log.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto eng = storage::New(root.path());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null engine.
    ASSERT_TRUE(eng.has_value()) << eng.error().message();
    engine = *eng;
    Build({});
  }

  // Overwrites the engine and logger of whatever is passed in, so callers fill in only the
  // settings they are about and their log lines still end up in `logs`. The ASSERT returns from
  // Build alone: after a failure the calling test goes on with the previous chain.
  void Build(Config cfg) {
    cfg.Engine = engine;
    cfg.Logger = logs.Logger();
    auto h = NewWithConfig(std::move(cfg));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    chain = *h;
  }

  http::ResponseRecorder Do(std::string_view method, std::string_view target, const Headers& headers = {}) {
    return Serve(chain, method, target, headers);
  }

  // The order of the members matters, because they are destroyed in reverse: first the chain, then
  // the log capture its logger points into, then the engine, and last the directory the engine
  // works in.
  testutil::TempDir root;
  std::shared_ptr<storage::Engine> engine;
  LogCapture logs;
  http::Handler chain;
};

TEST(ConfigTest, WithDefaultsFillsOnlyWhatIsMissing) {
  Config empty;
  // withDefaults returns a filled copy and leaves `empty` as it was.
  Config d = empty.withDefaults();
  EXPECT_EQ(d.AllowedOrigins, std::vector<std::string>{"*"});
  EXPECT_EQ(d.MaxDocBytes, 5 * 1024 * 1024);
  EXPECT_EQ(d.MaxCommentByte, 256 * 1024);
  EXPECT_EQ(d.Logger, log::Default());
  // The engine stays absent here, so asking for the defaults opens no data root.
  EXPECT_EQ(d.Engine, nullptr);
  EXPECT_EQ(d.DevFallback, "");

  Config set;
  set.AllowedOrigins = {"https://a.example"};
  // A negative limit counts as missing, just like 0, and becomes 5 MiB (5,242,880 bytes). The 7
  // below is positive and therefore kept, however small it is.
  set.MaxDocBytes = -1;
  set.MaxCommentByte = 7;
  Config s = set.withDefaults();
  EXPECT_EQ(s.AllowedOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(s.MaxDocBytes, 5 * 1024 * 1024);
  EXPECT_EQ(s.MaxCommentByte, 7);
}

TEST(ConfigTest, RunsLongForWritesCommentReadsAndEverythingUnderSignIn) {
  Config plain;
  Config signed_in;
  // An empty configuration will do, since sign-in counts as configured as soon as the pointer is
  // set. No identity service is contacted by this test.
  signed_in.BrowserAuth = std::make_shared<const orvane::client::BrowserAuth>(orvane::client::BrowserAuthConfig{});
  struct Case {
    std::string_view method;
    bool plain, signed_in;
  };
  const Case kCases[] = {
      {"GET", false, true}, {"HEAD", false, true},   {"OPTIONS", false, true},
      {"PUT", false, true}, {"POST", true, true},    {"DELETE", true, true},
  };
  // Without sign-in only POST and DELETE are long; PUT, which has no route on this path, is not.
  // With sign-in the same six requests are all long, because the session check comes before
  // anything else.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    http::Request r = http::NewRequest(c.method, "/api/docs/x");
    EXPECT_EQ(RunsLong(plain, r), c.plain);
    EXPECT_EQ(RunsLong(signed_in, r), c.signed_in);
  }
  // Reads that parse comments files leave the I/O threads too; other reads stay there, the
  // comment counts among them (kept with their files' stamps, parsed only after a change).
  struct Read {
    std::string_view target;
    // Sent as the Accept header; empty means the request carries none.
    const char* accept;
    bool long_;
  } kReads[] = {
      {"/api/docs/x/comments", "", true},      {"/api/docs/x/stats", "", true},
      {"/api/stats", "", true},                {"/api/docs?counts=1", "", false},
      {"/api/docs?counts=true", "", false},    {"/api/docs/x?format=json", "", false},
      {"/api/docs/x", "application/json", false}, {"/api/docs/x?audience=users&format=json", "", true},
      {"/api/docs/x", "", false},
      {"/api/docs", "", false},                {"/api/docs?q=x&counts=yes", "", false},
      {"/api/ops/docs", "", false},            {"/", "", false},
      {"/api/docs/x/y/comments", "", false},
  };
  // Small differences in the target decide. "/api/docs/x?format=json" is quick, but with
  // audience=users added it is long. "/api/docs/x/y/comments" ends like a comment list, yet its
  // extra segment keeps it from counting as one.
  for (const auto& c : kReads) {
    SCOPED_TRACE(c.target);
    http::Request r = http::NewRequest("GET", c.target);
    if (*c.accept) r.header.Set("Accept", c.accept);
    EXPECT_EQ(RunsLong(plain, r), c.long_);
    // One column serves both functions because these are GET requests without sign-in. The two are
    // not the same in general: RunsLong also covers writes, while RunsHeavy is about the reads
    // that parse comments files.
    EXPECT_EQ(RunsHeavy(plain, r), c.long_) << "the reads that leave the I/O threads are the heavy ones";
  }
  // The health check is answered without a session, so it never needs the pool.
  for (std::string_view method : {"GET", "HEAD"}) {
    EXPECT_FALSE(RunsLong(signed_in, http::NewRequest(method, "/api/health")));
  }
  // The exception is for the health check itself, not for its path: a PUT there goes through the
  // session check like other requests and may block.
  EXPECT_TRUE(RunsLong(signed_in, http::NewRequest("PUT", "/api/health")));
}

TEST(PayloadTooLarge, EnvelopeUnderTheAPIPlainTextElsewhere) {
  LogCapture logs;
  Config cfg;
  cfg.Logger = logs.Logger();
  cfg.AllowedOrigins = {"https://app.example"};
  // This handler is used on its own, outside the chain of NewWithConfig, so it has to bring its
  // own request log and CORS headers. The configuration goes in without withDefaults and without
  // an engine.
  http::Handler h = PayloadTooLargeHandler(cfg);
  auto api = Serve(h, "POST", "/api/docs/guide/comments", {{"Origin", "https://app.example"}});
  EXPECT_EQ(api.status(), 413);
  EXPECT_EQ(api.header().Get("Content-Type"), "application/json; charset=utf-8");
  // Compared as text, so the indentation, the order of the members and the final line feed count
  // as well.
  EXPECT_EQ(api.body(), Envelope("payload_too_large", "request body too large", 413));
  EXPECT_EQ(api.header().Get("Access-Control-Allow-Origin"), "https://app.example");
  auto page = Serve(h, "POST", "/upload");
  EXPECT_EQ(page.status(), 413);
  EXPECT_EQ(page.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(page.body(), "413 Request Entity Too Large\n");
  auto lines = logs.With("msg=http");
  // One record for each of the two answers; 413 is a client error and is logged as WARN.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=http method=POST path=/api/docs/guide/comments status=413"));
}

// A request's Origin decides what the CORS headers allow: reading for every origin under
// "*", writing only for the origins listed by name. Without an Origin, only "*" answers with
// an allowed origin; with names in the list every answer varies by Origin.
TEST_F(RouterTest, CorsHeadersFollowTheAllowedOrigins) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string origin;                 // request header; empty: none sent
    std::optional<std::string> allow;   // Access-Control-Allow-Origin; nullopt: absent
    bool vary;                          // "Origin" in Vary
    bool writes;                        // Access-Control-Allow-Methods has the writing methods
  };
  // The second entry has blanks around it and capitals in it, to show that list entries are
  // trimmed and lowered before they are compared with a request's Origin.
  const std::vector<std::string> two = {"https://a.example", " HTTPS://B.example "};
  const Case kCases[] = {
      {"no origin header", two, "", std::nullopt, true, false},
      {"no origin header, every origin allowed", {}, "", "*", false, false},
      {"third origin refused", two, "https://c.example", std::nullopt, true, false},
      {"listed origin echoed", two, "https://a.example", "https://a.example", true, true},
      {"capitals echoed as received", two, "HTTPS://A.EXAMPLE", "HTTPS://A.EXAMPLE", true, true},
      {"list entry trimmed and lowered", two, "https://b.example", "https://b.example", true, true},
      {"star among others", {"https://a.example", "*"}, "https://c.example", "*", true, false},
      {"a name beside the star",
       {"https://a.example", "*"},
       "https://a.example",
       "https://a.example",
       true,
       true},
      {"default list", {}, "https://c.example", "*", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.AllowedOrigins = c.origins;
    // The allowed origins are fixed when the chain is built, so each case needs a new one.
    Build(cfg);
    Headers hs;
    if (!c.origin.empty()) hs.emplace_back("Origin", c.origin);
    auto rec = Do("GET", "/api/health", hs);
    EXPECT_EQ(rec.status(), 200);  // a refused origin is still served
    const auto& h = rec.header();
    if (c.allow) {
      // Comparing the list of values also proves that the header was set just once; browsers
      // reject an answer that carries two.
      EXPECT_EQ(h.Values("Access-Control-Allow-Origin"), std::vector<std::string>{*c.allow});
    } else {
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
    }
    EXPECT_EQ(h.Get("Vary") == "Origin", c.vary);
    // The longer list is made up of the route table's methods in byte order, which is why PUT and
    // PATCH are missing from it. A new route with another method changes this text.
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"),
              c.writes ? "DELETE, GET, HEAD, OPTIONS, POST" : "GET, HEAD, OPTIONS");
    // Without this header a browser keeps answers to requests made with cookies from pages of
    // other origins, even where the origin itself is allowed.
    EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Content-Length, Accept, Authorization, X-Requested-With, X-Request-Id");
    EXPECT_EQ(h.Get("Access-Control-Expose-Headers"), "X-Request-Id, Content-Length, Content-Type");
    EXPECT_EQ(h.Get("Access-Control-Max-Age"), "600");
  }
}

TEST_F(RouterTest, CorsVaryIsAddedToExistingValues) {
  auto inner = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); };
  http::Handler h = corsMiddleware({"https://a.example"})(inner);
  http::Request req = http::NewRequest("GET", "/x");
  req.header.Set("Origin", "https://a.example");
  http::ResponseRecorder rec;
  // Stands for a layer further out that has already set Vary. The middleware must add its value;
  // replacing the header would lose Accept-Encoding, and caches could then mix up encodings.
  rec.Header().Add("Vary", "Accept-Encoding");
  h(rec, req);
  EXPECT_EQ(rec.header().Values("Vary"), (std::vector<std::string>{"Accept-Encoding", "Origin"}));
}

TEST_F(RouterTest, OptionsIsAnsweredByCorsOnAnyPathAndLogged) {
  // The second path has no route of its own and the third has routes but none for OPTIONS that
  // this test relies on; both still get 204, so the answer does not depend on the route table.
  for (const char* path : {"/api/health", "/no/such/route", "/api/docs/x/comments"}) {
    SCOPED_TRACE(path);
    auto rec = Do("OPTIONS", path);
    EXPECT_EQ(rec.status(), 204);
    EXPECT_EQ(rec.body(), "");
    EXPECT_EQ(rec.header().Get("Access-Control-Max-Age"), "600");
  }
  auto lines = logs.With("msg=http");
  // Three records for three requests: CORS ends these requests itself, so it has to sit inside the
  // request log for them to be recorded.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr("level=INFO msg=http method=OPTIONS path=/no/such/route status=204 bytes=0 duration_ms="));
}

TEST_F(RouterTest, RequestLogRecordsStatusSizeAndLevel) {
  struct Case {
    std::string name;
    http::Handler inner;
    int want_status;
    std::string want_level;
    int want_bytes;
  };
  const Case kCases[] = {
      {"body without status",
       [](http::ResponseWriter& w, http::Request&) { w.Write("hello"); w.Write(" world"); },
       200, "INFO", 11},
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, 200, "INFO", 0},
      {"second status ignored",
       [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); w.WriteHeader(500); w.Write("x"); },
       201, "INFO", 1},
      {"client error", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); }, 404, "WARN", 0},
      {"server error", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(503); }, 503, "ERROR", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // The log layer alone, without the rest of the chain. The remote address therefore comes from
    // the peer, and the request id is a new one of 32 hex digits.
    http::Handler h = loggingMiddleware(capture.Logger())(c.inner);
    // The path is logged decoded and the query as received: "/a%20b" becomes "/a b", quoted for
    // its blank, and "q=1" is quoted for its equals sign.
    auto rec = Serve(h, "GET", "/a%20b?q=1");
    // The cases that end in 200 never set a status, and the layer must not add a call of its own.
    // In the case with 201 and then 500, only the first call may reach the recorder, which makes
    // the count 1.
    EXPECT_EQ(rec.write_header_calls(), c.want_status == 200 ? 0 : 1);  // nothing superfluous passed on
    // A handler that writes nothing may leave the recorder's status at 0, although the log already
    // says 200, the status such an answer goes out with. The byte counts in the table are sums
    // over the writes: "hello" and " world" make 5 + 6 = 11.
    if (rec.status() != 0) {
      EXPECT_EQ(rec.status(), c.want_status);
    }
    auto lines = capture.With("msg=http");
    ASSERT_EQ(lines.size(), 1u);
    // gmock's own (POSIX) regex: std::regex trips a false -Wmaybe-uninitialized in g++ 12.
    EXPECT_THAT(lines[0],
                ::testing::ContainsRegex(
                    "level=" + c.want_level + " msg=http method=GET path=\"/a b\" status=" +
                    std::to_string(c.want_status) + " bytes=" + std::to_string(c.want_bytes) +
                    " duration_ms=[0-9]+\\.[0-9]{3} query=\"q=1\" remote=192.0.2.1"
                    " request_id=[0-9a-f]{32}\n$"));
  }
}

TEST_F(RouterTest, RequestLogQueryRemoteAndRequestID) {
  Config cfg;
  cfg.TrustedProxies = http::ParseNetworks("192.0.2.0/24").value();
  Build(cfg);
  // An id of 129 characters, which is expected to be refused for its length alone, as each
  // character in it would be allowed.
  const std::string long_id(129, 'a');
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    std::string want_tail;  // the record's members after duration_ms
    std::string want_id;    // the echoed X-Request-Id; "" for a new one
  };
  const Case kCases[] = {
      {"no query, new id", "/api/health", {}, " remote=192.0.2.1 request_id=", ""},
      {"raw query kept",
       "/api/docs?q=a%20b&counts=1",
       {},
       " query=\"q=a%20b&counts=1\" remote=",
       ""},
      {"client id kept",
       "/api/health",
       {{"X-Request-Id", "3f2a-BC_9.x:y+/=@"}},
       " remote=192.0.2.1 request_id=\"3f2a-BC_9.x:y+/=@\"\n",
       "3f2a-BC_9.x:y+/=@"},
      {"id with a blank replaced", "/api/health", {{"X-Request-Id", "a b"}}, " request_id=", ""},
      {"id with a quote replaced",
       "/api/health",
       {{"X-Request-Id", "x\"msg=forged"}},
       " request_id=",
       ""},
      {"id too long replaced", "/api/health", {{"X-Request-Id", long_id}}, " request_id=", ""},
      {"sign-in values hidden",
       "/auth/callback?code=s3cret&state=abc&x=1",
       {},
       " query=\"code=REDACTED&state=REDACTED&x=1\" remote=",
       ""},
      {"client behind the trusted proxy",
       "/api/health",
       {{"X-Forwarded-For", "203.0.113.9, 192.0.2.77"}},
       " remote=203.0.113.9 request_id=",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The chain and its capture are shared by all cases here, so the lines of the case before must
    // go, or the count of one record below would fail.
    logs.lines.clear();
    auto rec = Do("GET", c.target, c.headers);
    const std::string id = rec.header().Get("X-Request-Id");
    // An id is either kept whole or replaced whole by a new one; a refused id is not shortened or
    // repaired.
    if (c.want_id.empty()) {
      EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    } else {
      EXPECT_EQ(id, c.want_id);
    }
    auto lines = logs.With("msg=http");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.want_tail));
    // The record must end with the very id that the answer's X-Request-Id carries, so that a
    // client's report can be matched to its log line. The kept id contains "=" and is quoted in
    // the log; a generated one is plain hex and is not.
    EXPECT_THAT(lines[0], ::testing::EndsWith(
                              " request_id=" + (c.want_id.empty() ? id : "\"" + id + "\"") + "\n"));
    EXPECT_THAT(lines[0], Not(HasSubstr("s3cret")));
  }
  // Two requests never share an id.
  EXPECT_NE(Do("GET", "/api/health").header().Get("X-Request-Id"),
            Do("GET", "/api/health").header().Get("X-Request-Id"));
}

TEST_F(RouterTest, HandlersSeeTheClientAddress) {
  struct Case {
    std::string name;
    std::string trusted;
    std::string peer;
    std::string xff;  // "" for none
    std::string want;
  };
  const Case kCases[] = {
      {"no trusted proxies", "", "198.51.100.1:443", "203.0.113.9", "198.51.100.1"},
      {"trusted IPv6 proxy", "::1", "[::1]:8080", "2001:db8::5", "2001:db8::5"},
      {"untrusted peer", "::1", "[::2]:8080", "2001:db8::5", "::2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    // An empty setting parses to an empty list, which means that no peer is trusted and
    // X-Forwarded-For is ignored.
    http::Handler h = clientAddrMiddleware(http::ParseNetworks(c.trusted).value())(
        [&](http::ResponseWriter&, http::Request& r) { seen = ClientAddrFrom(r); });
    http::Request req = http::NewRequest("GET", "/x");
    // The address the connection came from, with its port; the stored client address has neither
    // the port nor the brackets of IPv6. In the last case ::2 is not the trusted ::1, so the
    // forwarded 2001:db8::5 must not be used.
    req.remote_addr = c.peer;
    if (!c.xff.empty()) req.header.Set("X-Forwarded-For", c.xff);
    http::ResponseRecorder rec;
    h(rec, req);
    EXPECT_EQ(seen, c.want);
  }
  http::Request outside = http::NewRequest("GET", "/x");
  EXPECT_EQ(ClientAddrFrom(outside), "192.0.2.1");  // no layer ran: the peer's host
}

TEST_F(RouterTest, RequestLogCountsStreamedFileBytes) {
  testutil::TempDir dir;
  // Ten bytes, each one equal to its offset, so the body shows which part was sent.
  dir.WriteFile("f.txt", "0123456789");
  http::Handler h = loggingMiddleware(logs.Logger())([&](http::ResponseWriter& w, http::Request& r) {
    http::ServeFile(w, r, dir.path() + "/f.txt");
  });
  // Both ends of a byte range are included: 2-5 covers offsets 2, 3, 4 and 5, which is four bytes.
  auto rec = Serve(h, "GET", "/f.txt", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(rec.status(), 206);
  EXPECT_EQ(rec.body(), "2345");
  auto lines = logs.With("msg=http");
  ASSERT_EQ(lines.size(), 1u);
  // The blank after the 4 keeps a larger count such as 40 from matching. The log has to count what
  // was sent, not the size of the file.
  EXPECT_THAT(lines[0], HasSubstr("status=206 bytes=4 "));
}

TEST_F(RouterTest, RecoveryAppendsTheEnvelopeAndLogsInsteadOfTheRequestRecord) {
  struct Case {
    std::string name;
    // Throws from inside the handler. The second case throws an int, which is no std::exception
    // and has no message, so the log falls back on a fixed text.
    std::function<void()> fail;
    std::string want_error;
  };
  const Case kCases[] = {
      {"std exception", [] { throw std::runtime_error("boom"); }, "error=boom"},
      {"other value", [] { throw 42; }, "error=\"unknown exception\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto logger = capture.Logger();
    // Sends a status and part of a body before it fails. From then on the status can no longer
    // change, so recovery can do no more than append its envelope to what is already there.
    http::Handler inner = [&](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(200);
      w.Write("partial");
      c.fail();
    };
    // The chain's order: recovery outside the request log.
    http::Handler h = recoverMiddleware(logger)(loggingMiddleware(logger)(inner));
    auto rec = Serve(h, "GET", "/explode");
    EXPECT_EQ(rec.status(), 200);
    ASSERT_THAT(rec.body(), ::testing::StartsWith("partial{"));
    // Skips the 7 characters of "partial". The envelope says 500 although the answer's status
    // stays 200.
    EXPECT_EQ(ParseJSON(rec.body().substr(7)), ParseJSON(Envelope("internal_error", "unexpected server error", 500)));
    // The exception passes through the log layer without a request record being written; the
    // "panic recovered" line takes its place, so a failed request is still logged once.
    EXPECT_TRUE(capture.With("msg=http").empty());
    auto panics = capture.With("msg=\"panic recovered\"");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_THAT(panics[0], HasSubstr("level=ERROR msg=\"panic recovered\" " + c.want_error + " path=/explode stack="));
  }
}

TEST_F(RouterTest, RecoveryOnAnUntouchedResponseAnswers500) {
  http::Handler h = recoverMiddleware(logs.Logger())(
      [](http::ResponseWriter&, http::Request&) { throw std::logic_error("bad state"); });
  auto rec = Serve(h, "POST", "/x");
  // Nothing had been written when the handler threw, so here recovery can set the status and the
  // content type as well.
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ParseJSON(rec.body()), ParseJSON(Envelope("internal_error", "unexpected server error", 500)));
}

TEST_F(RouterTest, StoreErrorsMapToStatusAndCode) {
  using errors::Error;
  using errors::Prefix;
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string code;
    std::string message;
  };
  // The sentinel lies under two prefixes, so the mapping has to look through the wrapping instead
  // of comparing the outermost error. The whole text, prefixes included, goes to the client.
  Error twice = Prefix("outer", Prefix("storage: read doc \"x\"", storage::ErrNotFound));
  Error slug = errors::Suffix(storage::ErrInvalidSlug, "slug is empty");
  Error comment = errors::Suffix(storage::ErrInvalidComment, "content is required");
  Error role = errors::Suffix(storage::ErrInvalidRole, "\"admin\" (want user, operator or developer)");
  // Built from text alone, with no errno in it. It takes the same way as EIO and EROFS: 500 and a
  // general message. ENOTCONN and ETIMEDOUT are told apart by their errno and give 503.
  Error disk = Prefix("storage: read comments", errors::Error("permission denied"));
  Error io = Prefix("storage: read comments",
                    errors::FromErrno(EIO, "read", "/d/comments/x-comments.json"));
  // A network filesystem without its servers, or without the quorum of them it needs.
  Error cut = Prefix("storage: lock \"x\"",
                     errors::FromErrno(ENOTCONN, "lock", "/d/comments/.pellor-lock"));
  Error timedOut = Prefix("storage: create temp file",
                          errors::FromErrno(ETIMEDOUT, "open", "/d/comments/.pellor-tmp-1"));
  // Read-only stays so until someone acts.
  Error readOnly = Prefix("storage: create temp file",
                          errors::FromErrno(EROFS, "open", "/d/comments/.pellor-tmp-1"));
  const Case kCases[] = {
      {"not found wrapped twice", twice, 404, "not_found", twice.message()},
      {"invalid slug", slug, 400, "invalid_slug", slug.message()},
      {"invalid comment", comment, 400, "invalid_comment", comment.message()},
      {"invalid role", role, 400, "invalid_role", role.message()},
      {"store failure", disk, 500, "internal_error", "storage operation failed"},
      {"input/output error", io, 500, "internal_error", "storage operation failed"},
      {"servers unreachable", cut, 503, "storage_unavailable",
       "the data root is unavailable; try again later"},
      {"timed out", timedOut, 503, "storage_unavailable",
       "the data root is unavailable; try again later"},
      {"read-only", readOnly, 500, "internal_error", "storage operation failed"},
  };
  Config cfg;
  cfg.Engine = engine;
  cfg.Logger = logs.Logger();
  // The handler object is used directly, without the chain, so `logs` gets no request records and
  // the requests carry no id. withDefaults is called here because NewWithConfig is not involved.
  handler h(engine, cfg.withDefaults());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Request req = http::NewRequest("GET", "/api/docs/x");
    http::ResponseRecorder rec;
    h.writeStoreError(rec, req, c.err);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    // Only the 503 answers invite a retry, after 5 seconds; trying again would not help with a bad
    // slug or a read-only disk.
    EXPECT_EQ(rec.header().Get("Retry-After"), c.status == 503 ? "5" : "");
    EXPECT_EQ(ParseJSON(rec.body()), ParseJSON(Envelope(c.code, c.message, c.status)));
    EXPECT_THAT(rec.body(), Not(HasSubstr("request_id")));
  }
  auto failures = logs.With("storage failure");
  // The five failures of the store are logged, the two 503 cases among them; the four 4xx cases
  // are the client's doing and are not. Since the client sees only a general message for these
  // five, the log is where the cause can be found.
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_THAT(failures[0], HasSubstr("level=ERROR msg=\"storage failure\" error=\"" + disk.message() +
                                         "\" path=/api/docs/x"));
}

TEST(JsonAnswerTest, EnvelopeLayoutAndRequestID) {
  http::Request req = http::NewRequest("GET", "/x");
  http::ResponseRecorder rec;
  // A type set earlier must be replaced. Adding a second value would leave the answer with two
  // content types, which the comparison of the whole list below would show.
  rec.Header().Set("Content-Type", "text/plain");
  writeError(rec, req, 404, "not_found", "a <b> & c");
  EXPECT_EQ(rec.header().Values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(rec.body(),
            "{\n  \"error\": {\n    \"code\": \"not_found\",\n    \"message\": \"a \\u003cb\\u003e \\u0026 c\"\n"
            "  },\n  \"status\": 404\n}\n");

  // A null context is allowed and counts as one without an id.
  EXPECT_EQ(requestIDFrom(nullptr), "");
  http::Request with_id = http::NewRequest("GET", "/x");
  with_id.context.Set(RequestIDKey(), 7);  // not a text: ignored
  EXPECT_EQ(requestIDFrom(&with_id.context), "");
  with_id.context.Set(RequestIDKey(), std::string("req-1"));
  EXPECT_EQ(requestIDFrom(&with_id.context), "req-1");
  http::ResponseRecorder rec2;
  writeError(rec2, with_id, 400, "invalid_path", "m");
  auto v = ParseJSON(rec2.body());
  EXPECT_EQ(v.at("error").at("request_id"), "req-1");
}

TEST(JsonAnswerTest, EncodingFailureIsLoggedOnTheDefaultLogger) {
  LogCapture capture;
  auto previous = log::Default();
  // writeJSON takes no logger, so its failure goes to the process-wide default, which is swapped
  // for the time of the call.
  log::SetDefault(capture.Logger());
  http::ResponseRecorder rec;
  // NaN has no form in JSON, so encoding fails. The answer then keeps the status it was given and
  // has an empty body.
  writeJSON(rec, 200, json::Value(std::nan("")));
  // Put back before the checks: a failed ASSERT leaves the test at once, and later tests would
  // then log through a sink that points to the destroyed `capture`.
  log::SetDefault(previous);
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "");
  auto lines = capture.With("router: encode response");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR msg=\"router: encode response\" error="));
}

TEST_F(RouterTest, HealthAnswer) {
  auto rec = Do("GET", "/api/health");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  auto v = ParseJSON(rec.body());
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& m : v.get_object()) keys.emplace_back(m.key());
  // The members come in byte order, and the exact list also fails when a new member is added to
  // the answer.
  EXPECT_EQ(keys, (std::vector<std::string>{"data_root", "service", "status", "time"}));
  EXPECT_EQ(v.at("data_root"), engine->Root().c_str());
  EXPECT_EQ(v.at("service"), "pellor");
  EXPECT_EQ(v.at("status"), "ok");
  std::string time(v.at("time").as_string());
  // The time is given in UTC, so it ends in Z and not in an offset.
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_TRUE(timefmt::ParseRFC3339(time).has_value()) << time;
  EXPECT_FALSE(rec.header().Has("X-Pellor-Version"));  // no version configured

  Config cfg;
  cfg.Version = "1.2.3+gabcdef12";
  Build(cfg);
  auto versioned = Do("GET", "/api/health");
  EXPECT_EQ(versioned.header().Values("X-Pellor-Version"),
            std::vector<std::string>{"1.2.3+gabcdef12"});
  EXPECT_EQ(ParseJSON(versioned.body()).at("service"), "pellor");
}

// Ready while comments/ can be written and read back; 503 "not_ready" with the reason, without
// a restart, while it cannot; ready again once it can.
TEST_F(RouterTest, ReadyAnswersWhatTheDataRootDoes) {
  auto rec = Do("GET", "/api/ready");
  EXPECT_EQ(rec.status(), 200) << rec.body();
  auto v = ParseJSON(rec.body());
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& m : v.get_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data_root", "service", "status", "time"}));
  EXPECT_EQ(v.at("data_root"), engine->Root().c_str());
  EXPECT_EQ(v.at("status"), "ready");

  // comments/ taken away: the next check after the kept second finds it gone.
  const std::string comments = engine->CommentsDir();
  // Renaming makes the probe fail for any user, whereas taking away write permission would not
  // stop a test run as root.
  std::filesystem::rename(comments, comments + ".away");
  // A probe's result is kept for kReadyKeep and given to the requests within that time. Without
  // the wait, the 200 from above could be answered once more; the extra 50 ms keep the test off
  // the exact limit.
  std::this_thread::sleep_for(storage::kReadyKeep + std::chrono::milliseconds(50));
  auto gone = Do("GET", "/api/ready");
  EXPECT_EQ(gone.status(), 503);
  auto err = ParseJSON(gone.body()).at("error");
  EXPECT_EQ(err.at("code"), "not_ready");
  // The message is compared up to the fixed part of the probe file's name, since what follows it
  // is not known here, and then again from the system's error text on.
  EXPECT_THAT(std::string(err.at("message").as_string()),
              HasSubstr("data root not ready: open probe " + comments + "/.pellor-tmp-ready-"));
  EXPECT_THAT(std::string(err.at("message").as_string()), HasSubstr(": no such file or directory"));
  EXPECT_EQ(Do("GET", "/api/health").status(), 200) << "health keeps its meaning";

  // The same engine and chain must recover by themselves, again once the kept result has run out.
  std::filesystem::rename(comments + ".away", comments);
  std::this_thread::sleep_for(storage::kReadyKeep + std::chrono::milliseconds(50));
  EXPECT_EQ(Do("GET", "/api/ready").status(), 200);
}

TEST_F(RouterTest, RouteTableEdges) {
  // A method with no pattern on a known path reaches the catch-all, never a 405.
  auto put = Do("PUT", "/api/health");
  EXPECT_EQ(put.status(), 404);
  EXPECT_EQ(ParseJSON(put.body()), ParseJSON(Envelope("not_found", "unknown endpoint /api/health", 404)));

  // HEAD has no pattern of its own to fail on: it is answered like GET, with the same status and
  // content type.
  auto head = Do("HEAD", "/api/health");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.header().Get("Content-Type"), "application/json; charset=utf-8");

  auto redirect = Do("GET", "/api//health?x=1");
  EXPECT_EQ(redirect.status(), 301);
  // The doubled slash is removed from the path and the query is kept.
  EXPECT_EQ(redirect.header().Get("Location"), "/api/health?x=1");
  // The redirect carries CORS headers too, so it is made inside the CORS layer.
  EXPECT_EQ(redirect.header().Get("Access-Control-Allow-Origin"), "*");

  auto lines = logs.With("msg=http");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=http method=PUT path=/api/health status=404"));
  // The log keeps the path as it was asked for, with the doubled slash, and not the cleaned one.
  EXPECT_THAT(lines[2], HasSubstr("level=INFO msg=http method=GET path=/api//health status=301"));
}

TEST_F(RouterTest, FallbackPageWithoutEmbeddedClient) {
  const std::string page = fallbackPage(kBuiltinFallbackMessage);
  EXPECT_THAT(page, HasSubstr("<p>pellor backend is running. "));
  EXPECT_THAT(page, HasSubstr("npm --prefix web run dev"));
  EXPECT_THAT(page, HasSubstr("make build"));
  EXPECT_EQ(fallbackPage("X"),
            "<!doctype html><meta charset=\"utf-8\"><title>pellor API</title><body "
            "style=\"font-family:ui-monospace,monospace;background:#0b0f14;color:#cbd5e1;padding:3rem\">"
            "<h1>pellor API</h1><p>X</p><p>Endpoints: <code>/api/health</code>, <code>/api/docs</code>, "
            "<code>/api/docs/{slug}</code>, <code>/api/docs/{slug}/comments</code>.</p></body>");

  // The page is written for HEAD as for GET, and the recorder keeps what was written. "/api"
  // without a slash after it is not under "/api/", so it gets the page and not the JSON envelope.
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* path : {"/", "/docs/getting-started", "/api"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto rec = Do(method, path);
      EXPECT_EQ(rec.status(), 200);
      EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_FALSE(rec.header().Has("Cache-Control"));
      EXPECT_EQ(rec.body(), page);
    }
  }
  auto api = Do("GET", "/api/nope/x");
  EXPECT_EQ(api.status(), 404);
  EXPECT_EQ(ParseJSON(api.body()), ParseJSON(Envelope("not_found", "unknown endpoint /api/nope/x", 404)));

  auto post = Do("POST", "/");
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.header().Get("Allow"), "GET, HEAD, OPTIONS");

  Config dev;
  // The markup must arrive unchanged, since the message goes into the page unescaped.
  dev.DevFallback = "run <b>vite</b>";
  Build(dev);
  EXPECT_EQ(Do("GET", "/").body(), fallbackPage("run <b>vite</b>"));
}

TEST_F(RouterTest, EmbeddedClientDelivery) {
  const std::string index = "<!doctype html><div id=\"root\"></div><script src=\"/assets/app-1.js\"></script>\n";
  const std::string js = "console.log(1);\n";
  auto tree = std::make_shared<http::StaticTree>();
  tree->Add("index.html", index);
  tree->Add("assets/app-1.js", js);
  tree->Add("robots.txt", "User-agent: *\n");
  Config cfg;
  cfg.Static = tree;
  Build(cfg);

  struct Case {
    std::string method, target;
    int status;
    std::string cache;   // Cache-Control
    std::string body;    // "" with status 200: the entry page unless HEAD
    std::string type;
  };
  // 31,536,000 seconds are 365 days. A file that may be kept this long must never change under its
  // name, so the value belongs to the files under assets/ alone; robots.txt has to be checked
  // again each time, and the entry page is not stored at all.
  const std::string kImmutable = "public, max-age=31536000, immutable";
  const Case kCases[] = {
      {"GET", "/", 200, "no-store", index, "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "no-store", "", "text/html; charset=utf-8"},
      {"GET", "/docs/getting-started", 200, "no-store", index, "text/html; charset=utf-8"},
      {"POST", "/somewhere", 405, "", "405 Method Not Allowed\n", "text/plain; charset=utf-8"},
      {"GET", "/api", 200, "no-store", index, "text/html; charset=utf-8"},
      {"GET", "/assets", 200, "no-store", index, "text/html; charset=utf-8"},
      {"GET", "/assets/", 200, "no-store", index, "text/html; charset=utf-8"},
      {"GET", "/assets/missing-2.js", 200, "no-store", index, "text/html; charset=utf-8"},
      {"GET", "/assets/app-1.js", 200, kImmutable, js, "text/javascript; charset=utf-8"},
      {"GET", "/robots.txt", 200, "no-cache", "User-agent: *\n", "text/plain; charset=utf-8"},
  };
  // A missing file such as "/assets/missing-2.js" gets the entry page with "no-store". If it took
  // the caching of its path instead, a browser could keep an HTML page under a script's name for a
  // year.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec = Do(c.method, c.target);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("Cache-Control"), c.cache);
    EXPECT_EQ(rec.header().Get("Content-Type"), c.type);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_FALSE(rec.header().Has("Last-Modified"));  // embedded files carry no time
    // HEAD has an empty body here but still announces the length that GET would send.
    if (c.body == index || c.method == "HEAD") {
      EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(index.size()));
    }
  }

  // The entry page has one address: its file name leads back to the directory.
  auto redirect = Do("GET", "/index.html");
  EXPECT_EQ(redirect.status(), 301);
  EXPECT_EQ(redirect.header().Get("Location"), "./");
  EXPECT_EQ(redirect.header().Get("Cache-Control"), "no-cache");

  auto api = Do("GET", "/api/unknown");
  EXPECT_EQ(api.status(), 404);
  EXPECT_EQ(ParseJSON(api.body()), ParseJSON(Envelope("not_found", "unknown endpoint /api/unknown", 404)));

  // %ff decodes to the byte 0xFF, which never occurs in valid UTF-8. Such a path is refused and
  // does not fall through to the entry page.
  auto bad = Do("GET", "/%ff");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(ParseJSON(bad.body()), ParseJSON(Envelope("invalid_path", "invalid request path", 400)));
}

// The catch-all serves the client's files and pages to GET and HEAD only: other methods get
// 405 with what the path does take, methods HTTP does not define 501. Under "/api/" a known
// method on a path no route has stays "unknown endpoint".
TEST_F(RouterTest, CatchAllRefusesMethodsItDoesNotServe) {
  auto tree = std::make_shared<http::StaticTree>();
  tree->Add("index.html", "<!doctype html>\n");
  tree->Add("assets/app-1.js", "x");
  // The rules for methods are the same whether a client is embedded or the fallback page is
  // served, so each case runs against both.
  for (bool embedded : {true, false}) {
    Config cfg;
    if (embedded) cfg.Static = tree;
    Build(cfg);
    struct Case {
      std::string method, target;
      int status;
      std::string allow;  // for 405
      std::string code;   // the envelope's, "" for a plain-text answer
    } kCases[] = {
        {"PUT", "/somewhere", 405, "GET, HEAD, OPTIONS", ""},
        {"POST", "/docs/guide", 405, "GET, HEAD, OPTIONS", ""},
        {"TRACE", "/", 405, "GET, HEAD, OPTIONS", ""},
        {"PATCH", "/assets/app-1.js", 405, "GET, HEAD, OPTIONS", ""},
        {"DELETE", "/auth/login", 405, "GET, HEAD, OPTIONS", ""},
        {"PUT", "/auth/logout", 405, "GET, HEAD, OPTIONS, POST", ""},
        {"BREW", "/", 501, "", ""},
        {"get", "/docs/guide", 501, "", ""},
        {std::string(1000, 'M'), "/", 501, "", ""},
        {"BREW", "/api/docs", 501, "", "not_implemented"},
        {"PUT", "/api/health", 404, "", "not_found"},
        {"POST", "/api/nope", 404, "", "not_found"},
    };
    // "/auth/logout" lists POST because the route table has it there, while "/auth/login" does
    // not. Methods are case-sensitive, so "get" is as unknown as "BREW". PUT on "/api/health" is a
    // known method under "/api/" and stays a 404 without Allow.
    for (const auto& c : kCases) {
      // Cuts the method to 8 characters, so the one with 1,000 letters does not flood the trace.
      SCOPED_TRACE((embedded ? "embedded: " : "fallback: ") + c.method.substr(0, 8) + " " +
                   c.target);
      auto rec = Do(c.method, c.target);
      EXPECT_EQ(rec.status(), c.status);
      // Get gives an empty text for a header that is absent, so the 501 and 404 rows also check
      // that no Allow is sent.
      EXPECT_EQ(rec.header().Get("Allow"), c.allow);
      if (c.code.empty()) {
        EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
      } else {
        EXPECT_EQ(ParseJSON(rec.body()).at("error").at("code").as_string(), c.code);
      }
    }
  }
}

TEST_F(RouterTest, EntryPageMissingIsAPlainTextError) {
  auto tree = std::make_shared<http::StaticTree>();
  // A tree with files but no index.html. Building the handler still works; the lack shows as a 500
  // when the entry page is asked for.
  tree->Add("assets/app.js", "x");
  auto rec = Serve(spaHandler(tree), "GET", "/");
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(rec.body(), ::testing::StartsWith("frontend bundle missing: "));
}

}  // namespace
}  // namespace pellor::router
