/*
 * Runs the HTTP server against real loopback sockets and checks, mostly byte for byte, what comes
 * back. The fixture starts a server on a free port, serves on a separate thread and closes it
 * after the test, so a test body supplies a handler and option changes, then talks to the port as
 * a client. Handlers run on the server's threads while the test body runs on its own, so what they
 * share goes through atomics, mutexes, promises or a gate, or is read after the answer has come
 * back. Tests about order hold a handler at a gate, look at the server meanwhile and then open the
 * gate. The last tests build servers without the fixture, to check listen errors and signals.
 */
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"

namespace pellor::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Connection;

// A one-shot gate: handlers wait on it, tests open it.
class Gate {
 public:
  // Sets the flag under the mutex, so a waiter that has just found it false cannot miss the
  // notification. The gate stays open: later calls to Wait return true at once, and one Open
  // releases any number of handlers.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when `st` fired or 5 s passed.
  bool Wait(std::stop_token st = {}) {
    std::unique_lock l(mu_);
    // Returns the value of the predicate, so false covers both a stop and the timeout; a caller
    // that must tell them apart asks the token itself. The default token has no stop state, which
    // leaves the 5 s limit as the bound on a handler whose gate is not opened.
    return cv_.wait_for(l, st, 5s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  // The wait that takes a stop token exists on condition_variable_any, not on condition_variable.
  std::condition_variable_any cv_;
  bool open_ = false;
};

// Holds one server per test with the thread that serves it and the lines it logged. Start must run
// before the request helper is used, because it fills in the port; TearDown works whether or not
// the test has already shut the server down.
class ServerTest : public ::testing::Test {
 protected:
  // Listens before it starts the serving thread, so a client may connect as soon as Start returns:
  // the connection waits in the backlog until Serve accepts it. A failed ASSERT in here leaves
  // Start, not the test that called it.
  void Start(Handler h, const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(h);
    o.io_threads = 2;
    o.blocking_threads = 2;
    o.read_header_timeout = 2s;
    o.read_timeout = 3s;
    o.write_timeout = 3s;
    o.idle_timeout = 3s;
    // The server calls this from several threads, hence the lock. It captures the fixture, so the
    // server has to be gone before the log members are.
    o.error_log = [this](std::string_view line) {
      std::lock_guard l(log_mu_);
      logs_.emplace_back(line);
    };
    // Runs after the defaults above are set, so a test can override any of them, and before the
    // options are moved into the server.
    if (tweak) tweak(o);
    srv_ = std::make_unique<Server>(std::move(o));
    auto st = srv_->Listen();
    ASSERT_TRUE(st) << st.error().message();
    // Port 0 was asked for, so the number the system picked is known only now, from the bound
    // address.
    port_ = testutil::PortFromListenLine(srv_->ListenAddr());
    ASSERT_GT(port_, 0);
    serve_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }

  // Close makes a running Serve return, so the get below does not hang. After a test that has
  // already shut the server down, this is a second stop.
  void TearDown() override {
    if (!srv_) return;
    (void)srv_->Close();
    // A test that took the result of Serve itself leaves the future without a state, and calling
    // get on it again would be an error.
    if (serve_.valid()) {
      auto r = serve_.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), ErrServerClosed));
    }
    // Members are destroyed in reverse order, so logs_ and log_mu_ would go before srv_.
    // Destroying the server here keeps its log callback from reaching members that no longer
    // exist.
    srv_.reset();
  }

  std::string Logs() {
    std::lock_guard l(log_mu_);
    std::string all;
    for (const auto& s : logs_) all += s + "\n";
    return all;
  }

  // Asks for the connection to be closed, so each call uses a connection of its own. The last
  // argument marks a HEAD answer, whose Content-Length is not followed by a body.
  std::optional<testutil::Response> Get(std::string_view target, std::string_view method = "GET") {
    return testutil::Fetch(port_, std::string(method) + " " + std::string(target) +
                                      " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                           method == "HEAD");
  }

  std::unique_ptr<Server> srv_;
  std::future<errors::Result<void>> serve_;
  int port_ = 0;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

// `raw` with the value of its Date line ("Mon, 02 Jan 2006 15:04:05 GMT", 29 characters) replaced
// by "*", since it changes every second. A Date line of another shape is left as it is.
std::string MaskDate(std::string raw) {
  // The leading line break ties the match to the start of a header line, so a longer name ending
  // in "Date" is not taken for it.
  const std::string key = "\r\nDate: ";
  auto at = raw.find(key);
  if (at == std::string::npos) return raw;
  const std::size_t from = at + key.size();
  // The 29 characters of the date are 25 up to the seconds and 4 for " GMT"; with the line end
  // that makes 31. The size check comes first so that the comparison stays inside the string, and
  // the replacement leaves the line end in place. "Date: yesterday" fails the comparison and is
  // kept.
  if (raw.size() >= from + 31 && raw.compare(from + 25, 6, " GMT\r\n") == 0) raw.replace(from, 29, "*");
  return raw;
}

// The header block without the Date value.
std::string HeadWithoutDate(const testutil::Response& r) {
  // The 4 keeps the blank line in the result. If there is none, npos + 4 wraps around to 3 and
  // three characters come back, which fails a comparison with a full head.
  return MaskDate(r.raw.substr(0, r.raw.find("\r\n\r\n") + 4));
}

// The whole body of `r` ("<error: ...>" when it cannot be read).
std::string BodyOf(Request& r) {
  std::string out;
  // The error becomes part of the text, so a handler that echoes the body lets the client side of
  // the test check the read failure.
  if (auto st = ReadAll(*r.body, out); !st) return "<error: " + st.error().message() + ">";
  return out;
}

// Sends one request that exercises parsing and one answer that exercises header writing. The
// handler's copies are read after the answer has arrived, when the handler is done with them.
TEST_F(ServerTest, RequestFieldsAndHeaderLayout) {
  Request seen;
  std::string seen_body;
  Start([&](ResponseWriter& w, Request& r) {
    seen = r;
    seen_body = BodyOf(r);
    w.Header().Set("x-zeta", "z");
    // CR and LF in a value each become a space and the outer spaces are trimmed, which gives "one
    // Injected: yes" with two spaces. The value therefore cannot start a header line of its own.
    w.Header().Add("X-Alpha", " one\r\nInjected: yes ");
    w.Header().Add("X-Alpha", "two");
    // A name containing a space is not a valid header name; the expected head below has no trace
    // of it.
    w.Header().Set("Bad Key", "dropped");
    w.Write("hello ");
    w.Write(seen_body);
  });
  // The chunks of 3 and 2 bytes join to "world", and "hello " in front makes the Content-Length of
  // 11. "Chunked" with a capital checks that the coding name is matched without regard to case.
  auto resp = testutil::Fetch(port_,
                              "POST /a%20b/c?q=1 HTTP/1.1\r\nHost: example.org\r\nx-custom-thing: v\r\n"
                              "X-Long: " + std::string(100'000, 'l') + "\r\n"
                              "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                              "3\r\nwor\r\n2\r\nld\r\n0\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(HeadWithoutDate(*resp),
            "HTTP/1.1 200 OK\r\nX-Alpha: one  Injected: yes\r\nX-Alpha: two\r\nX-Zeta: z\r\n"
            "Date: *\r\nContent-Length: 11\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(resp->body, "hello world");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?q=1");
  // The path is decoded, %20 to a space, and loses the query, while target above keeps the bytes
  // as they were sent.
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.raw_query, "q=1");
  EXPECT_EQ(seen.proto_major, 1);
  EXPECT_EQ(seen.proto_minor, 1);
  EXPECT_EQ(seen.host, "example.org");
  EXPECT_THAT(seen.remote_addr, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(seen.header.Get("X-Custom-Thing"), "v");
  // Values past 64 KiB are kept like any other within the header limit.
  EXPECT_EQ(seen.header.Get("X-Long"), std::string(100'000, 'l'));
  // The host is handed over in its own field and taken out of the header map, so a handler has to
  // read it from there.
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_EQ(seen_body, "world");
}

// Runs a table of small handlers through one server and compares the complete answer, so a header
// that is extra, absent or out of order fails the case.
TEST_F(ServerTest, ResponseShapes) {
  struct Case {
    std::string name;
    std::string method;
    Handler handler;
    std::string want_head;  // Date shown as "*"
    std::string want_body;
  };
  const std::string html = "<html><body>hi</body></html>";
  std::vector<Case> cases = {
      {"no content", "GET",
       [](ResponseWriter& w, Request&) {
         // A 204 allows no body, so the declared length must not go out either; the expected head
         // has no Content-Length.
         w.Header().Set("Content-Length", "5");
         w.WriteHeader(204);
         auto r = w.Write("x");
         // The headers were fixed by WriteHeader, so X-Late is set too late to be sent.
         if (r.err && errors::Is(*r.err, ErrBodyNotAllowed)) w.Header().Set("X-Late", "ignored");
       },
       "HTTP/1.1 204 No Content\r\nDate: *\r\nConnection: close\r\n\r\n", ""},
      {"not modified drops type", "GET",
       [](ResponseWriter& w, Request&) {
         // A 304 loses its Content-Type but keeps the Etag, which the client needs to match its
         // cached copy.
         w.Header().Set("Content-Type", "text/css");
         w.Header().Set("Etag", "\"x\"");
         w.WriteHeader(304);
       },
       "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: *\r\nConnection: close\r\n\r\n", ""},
      {"empty body", "GET", [](ResponseWriter&, Request&) {},
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
      {"sniffed html", "GET", [&](ResponseWriter& w, Request&) { w.Write(html); },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 28\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Connection: close\r\n\r\n",
       html},
      {"head keeps get headers", "HEAD", [&](ResponseWriter& w, Request&) { w.Write(html); },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 28\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Connection: close\r\n\r\n",
       ""},
      {"head without writes", "HEAD", [](ResponseWriter& w, Request&) { w.WriteHeader(200); },
       "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: close\r\n\r\n", ""},
      {"binary sniff, own date and type kept", "GET",
       [](ResponseWriter& w, Request&) {
         // The handler's own Date is sent in place of the server's, which must not add a second
         // one.
         w.Header().Set("Date", "yesterday");
         w.WriteHeader(201);
         w.Header().Set("X-After", "not sent");
         // The explicit length is needed because the first byte is zero; without it the string
         // would end there and be empty.
         w.Write(std::string("\x00\x01\x02", 3));
       },
       "HTTP/1.1 201 Created\r\nDate: yesterday\r\nContent-Length: 3\r\n"
       "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
       std::string("\x00\x01\x02", 3)},
      {"declared length caps writes", "GET",
       [](ResponseWriter& w, Request&) {
         // With 3 bytes declared, "ab" leaves room for one. "cd" would bring the total to 4 and is
         // refused whole, with n == 0, not cut to "c"; the later single "c" still fits and the
         // body is "abc".
         w.Header().Set("Content-Length", "3");
         w.Header().Set("Content-Type", "text/x");
         w.Write("ab");
         auto r = w.Write("cd");
         if (r.n == 0 && r.err && errors::Is(*r.err, ErrContentLength)) w.Write("c");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/x\r\nDate: *\r\nConnection: close\r\n\r\n",
       "abc"},
      {"unknown status", "GET", [](ResponseWriter& w, Request&) { w.WriteHeader(299); },
       "HTTP/1.1 299 status code 299\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
      {"informational first", "GET",
       [](ResponseWriter& w, Request&) {
         // An informational status is sent with the headers set so far and does not settle the
         // final one. The write after it implies 200, and Link goes out again with that answer.
         w.Header().Set("Link", "</a.css>; rel=preload");
         w.WriteHeader(103);
         w.Write("ok");
       },
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nLink: </a.css>; rel=preload\r\nDate: *\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       "ok"},
  };
  // Swapped by the test thread between requests and read on an I/O thread, hence the mutex. It
  // lets all cases share one server.
  Handler current;
  std::mutex mu;
  Start([&](ResponseWriter& w, Request& r) {
    Handler h;
    {
      // Copies the handler under the lock and calls it after the lock is released, so the lock is
      // not held while a handler runs.
      std::lock_guard l(mu);
      h = current;
    }
    h(w, r);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu);
      current = c.handler;
    }
    auto resp = Get("/x", c.method);
    ASSERT_TRUE(resp);
    // MaskDate changes the first Date line it finds. The 103 answer has none, so in that case it
    // reaches the one in the final answer.
    std::string raw = MaskDate(resp->raw);
    EXPECT_EQ(raw, c.want_head + c.want_body);
  }
}

// The first status stands; the second call changes nothing in the answer and leaves a line in the
// log.
TEST_F(ServerTest, SuperfluousWriteHeaderIsLoggedAndIgnored) {
  Start([](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    w.WriteHeader(500);
  });
  auto resp = Get("/");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 202);
  EXPECT_THAT(Logs(), HasSubstr("http: superfluous response.WriteHeader call"));
}

// Three requests arrive in one send and must be answered in the order they came, each parsed from
// exactly where the one before it ended.
TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  Connection c(port_);
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"
                     "HEAD /three HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (std::string want : {"/one", "/two"}) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
    EXPECT_EQ(r->Header("Connection"), "");
  }
  // "/three" has 6 characters, so a GET would carry 6 bytes. Read has to be told that this is a
  // HEAD answer, or it would wait for a body that does not come.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "6");
  // The connection is still usable after the pipelined batch; "close" ends it.
  ASSERT_TRUE(c.Send("GET /four HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/four");
  EXPECT_EQ(last->Header("Connection"), "close");
  bool closed = false;
  // Returns whatever followed the last answer, so an empty result shows that nothing extra was
  // sent before the close.
  EXPECT_EQ(c.ReadUntilClose(3s, &closed), "");
  EXPECT_TRUE(closed);
}

// HTTP/1.0 reverses the default: the connection closes after the answer unless the client asks for
// keep-alive, and the server then confirms it in a header. No Host is required for this version.
TEST_F(ServerTest, Http10) {
  Start([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.proto_minor)); });
  {
    Connection c(port_);
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "0");
    EXPECT_EQ(r->Header("Connection"), "");
    bool closed = false;
    c.ReadUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
  }
  Connection c(port_);
  // The second round goes over the same connection, which shows that it really stayed open and was
  // not just announced as such.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, ExpectContinue) {
  Start([](ResponseWriter& w, Request& r) { w.Write(BodyOf(r)); });
  Connection c(port_);
  ASSERT_TRUE(c.Send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer comes before the body is sent.
  bool closed = true;
  // closed starts out true, so finding it false afterwards shows that the call set it: the wait
  // ran out with the connection still open.
  EXPECT_EQ(c.ReadUntilClose(200ms, &closed), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_FALSE(closed);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");
}

// Covers requests that are refused before the handler runs. Each is sent on a connection of its
// own and everything received up to the close is compared, so a second request hidden behind a bad
// one would show up as an extra answer.
TEST_F(ServerTest, ErrorsWrittenByTheServer) {
  struct Case {
    std::string name, request, want;
  };
  // These answers carry neither Date nor Content-Length; the close marks the end of the body.
  auto plain = [](std::string status, std::string body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: strict-origin-when-cross-origin\r\nConnection: close\r\n\r\n" +
           body;
  };
  // The 2000 bytes of this value exceed the max_header_bytes of 1024 set below. In the same way,
  // the body of 100 bytes in the table exceeds the limit of 32.
  const std::string big_header = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
  const Case kCases[] = {
      {"garbage", "GARBAGE\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"bad header", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"missing host", "GET / HTTP/1.1\r\n\r\n",
       plain("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header")},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       plain("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       plain("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       plain("501 Not Implemented", "Unsupported transfer encoding")},
      {"header too large", big_header,
       plain("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
      {"body too large", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       plain("413 Request Entity Too Large", "413 Request Entity Too Large")},
      {"http/2 over plain text", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
       plain("505 HTTP Version Not Supported: unsupported protocol version",
             "505 HTTP Version Not Supported: unsupported protocol version")},
      {"a later minor version", "GET / HTTP/1.9\r\nHost: t\r\n\r\n",
       plain("505 HTTP Version Not Supported: unsupported protocol version",
             "505 HTTP Version Not Supported: unsupported protocol version")},
      {"transfer coding on http/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n",
       plain("400 Bad Request: Transfer-Encoding in an HTTP/1.0 request",
             "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request")},
      {"folded transfer coding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"folded value after a field the parser took earlier",
       "GET / HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\tcontinued\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"bare line feeds", "GET / HTTP/1.1\nHost: t\n\n", plain("400 Bad Request", "400 Bad Request")},
      {"bare line feed inside the head", "GET / HTTP/1.1\r\nHost: t\nX-A: 1\r\n\r\n", plain("400 Bad Request", "400 Bad Request")},
      {"length and chunks", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       plain("400 Bad Request", "400 Bad Request")},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       plain("400 Bad Request", "400 Bad Request")},
  };
  std::atomic<int> calls{0};
  Start([&](ResponseWriter&, Request&) { ++calls; },
        [](ServerOptions& o) {
          o.max_header_bytes = 1024;
          o.max_body_bytes = 32;
        });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClose(3s, &closed), c.want);
    EXPECT_TRUE(closed);
  }
  // None of the refused requests may have reached the handler.
  EXPECT_EQ(calls.load(), 0);

  // Asterisk targets never reach the handler either.
  auto options = testutil::Fetch(port_, "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(options);
  // "OPTIONS *" is a valid request about the server as a whole and gets a 200 without "Connection:
  // close"; the same target with GET is a 400 that closes.
  EXPECT_EQ(HeadWithoutDate(*options), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n");
  auto star = testutil::Fetch(port_, "GET * HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_EQ(HeadWithoutDate(*star), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(calls.load(), 0);
}

// A request line is taken up to 8 KiB (without its line end), well below the header limit;
// past that the server answers itself, as soon as the line shows it, ended or not.
TEST_F(ServerTest, RequestLineIsBounded) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Write(r.method + " " + std::to_string(r.target.size()));
  });
  const std::string tail = " HTTP/1.1\r\nHost: t\r\n\r\n";
  // "GET /" and the version take 14 of the 8192 bytes.
  const std::string longest = "GET /" + std::string(8192 - 14, 'a') + tail;
  auto ok = testutil::Fetch(port_, longest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The target is the slash and 8192 - 14 = 8178 letters, 8179 characters in all. With "GET " (4)
  // and " HTTP/1.1" (9) the line is exactly 8192 bytes long.
  EXPECT_EQ(ok->body, "GET 8179");
  auto plain = [](std::string status, std::string body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: strict-origin-when-cross-origin\r\nConnection: close\r\n\r\n" +
           body;
  };
  // The first request makes a line of 8193 bytes, one past the bound. The last one has no line end
  // at all, so the server must answer from the length alone and not wait for the line to finish.
  struct Case {
    std::string name, request, want;
  } kCases[] = {
      {"one byte more", "GET /" + std::string(8192 - 13, 'a') + tail,
       plain("414 Request URI Too Long", "414 Request URI Too Long")},
      {"a method past the bound", std::string(9000, 'M') + " /" + tail,
       plain("501 Not Implemented", "Unsupported method")},
      {"a method past the bound, line not ended", std::string(100'000, 'M'),
       plain("501 Not Implemented", "Unsupported method")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClose(3s, &closed), c.want);
    EXPECT_TRUE(closed);
  }
  // The one call is the request of exactly 8192 bytes.
  EXPECT_EQ(calls.load(), 1);
}

// Bodies are read as the handler asks for them; what a handler leaves is read away when it
// is short, or the connection closes after the answer.
TEST_F(ServerTest, BodiesAreReadAsTheHandlerAsks) {
  std::mutex mu;
  std::vector<std::string> seen;  // what each handler call read, or its read error
  Start(
      [&](ResponseWriter& w, Request& r) {
        std::string got;
        if (r.path == "/three") {
          char buf[3];
          std::size_t n = 0;
          // A read may return fewer bytes than asked for, so the loop goes on until it has three;
          // an error or a read of 0, the end of the body, stops it early.
          while (n < 3) {
            auto k = r.body->Read(buf + n, 3 - n);
            if (!k || *k == 0) break;
            n += *k;
          }
          got.assign(buf, n);
        } else if (r.path == "/all") {
          got = BodyOf(r);
        }
        {
          std::lock_guard l(mu);
          seen.push_back(got);
        }
        w.Write(r.path + ":" + got);
      },
      [](ServerOptions& o) { o.max_body_bytes = 1 << 20; });
  auto last_seen = [&] {
    std::lock_guard l(mu);
    return seen.empty() ? std::string("<none>") : seen.back();
  };
  {
    SCOPED_TRACE("a declared length far past what is sent: the answer comes without the rest, then the close");
    Connection c(port_);
    // The declared 1000000 bytes are below the limit of 1 << 20 = 1048576, so there is no 413.
    // After three bytes are read, the rest is far more than the 256 KiB the server is willing to
    // drop, so it closes.
    ASSERT_TRUE(c.Send("POST /three HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\nabcdef"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/three:abc");
    EXPECT_EQ(r->Header("Connection"), "close");
    bool closed = false;
    c.ReadUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("a short rest is read away and the connection goes on");
    Connection c(port_);
    // The handler leaves 7 of 10 bytes of the first body and the whole of the second. Both must be
    // read away to their exact end, or the next pipelined request would be parsed from the middle
    // of a body.
    ASSERT_TRUE(c.Send("POST /three HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789"
                       "POST /none HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nskip\r\n0\r\n\r\n"
                       "POST /all HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nwor\r\n2\r\nld\r\n0\r\n\r\n"));
    for (std::string want : {"/three:012", "/none:", "/all:world"}) {
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
      EXPECT_EQ(r->Header("Connection"), "");
    }
  }
  {
    SCOPED_TRACE("a chunked body past the server's limit fails the handler's read");
    Connection c(port_);
    // The chunk size is hexadecimal: 100001 is 1048577, one more than the limit. No data follows,
    // so the read has to fail on the size line itself.
    ASSERT_TRUE(c.Send("POST /all HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/all:<error: http: request body too large>");
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  {
    SCOPED_TRACE("chunk-size lines ended by bare line feeds fail at once, not at the timeout");
    Connection c(port_);
    ASSERT_TRUE(c.Send("POST /all HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n"));
    // Waits 2 s, less than the read timeout of 3 s that Start sets, so an answer that came only
    // from that timeout would be too late.
    auto r = c.Read(false, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/all:<error: http: malformed chunked encoding>");
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  {
    SCOPED_TRACE("a body that stops coming fails the handler's read at the read timeout");
    Connection c(port_);
    // Seven of the ten bytes do not come. The timeout fails the read, but the handler can still
    // answer, and the connection closes because the body did not end.
    ASSERT_TRUE(c.Send("POST /all HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/all:<error: i/o timeout>");
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  {
    SCOPED_TRACE("a client waiting for 100 Continue that the handler never asks for");
    Connection c(port_);
    // The handler does not read, so no 100 goes out. The server cannot count on the four bytes
    // following and closes instead of waiting for them.
    ASSERT_TRUE(c.Send("PUT /none HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK") << "no interim answer first";
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  EXPECT_EQ(last_seen(), "");
}

// With body_prefetch the body is gathered before the handler runs: a handler whose body is
// then complete runs on the I/O thread, one whose body goes on runs on the blocking pool.
TEST_F(ServerTest, PrefetchGathersTheBodyFirst) {
  std::atomic<int> calls{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        w.Write(r.path == "/quick" ? "quick" : BodyOf(r));
      },
      [](ServerOptions& o) {
        o.max_body_bytes = 64;
        // With a single I/O thread, a handler that waited on it would hold up every other
        // connection, which is what the /quick request below would notice.
        o.io_threads = 1;
        // Only /gather has its body collected, up to 16 bytes; other paths start their handler at
        // once.
        o.body_prefetch = [](const Request& r) { return r.path == "/gather" ? std::size_t{16} : std::size_t{0}; };
        o.too_large = [](ResponseWriter& w, Request& r) {
          w.Header().Set("Content-Type", "text/x-too-large");
          w.WriteHeader(413);
          w.Write("too large for " + r.path);
        };
      });
  {
    SCOPED_TRACE("a body sent slowly is complete when the handler runs");
    Connection c(port_);
    ASSERT_TRUE(c.Send("POST /gather HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\nabc"));
    std::this_thread::sleep_for(100ms);
    // Half the body has been there for 100 ms. This is the first request of the test, so the
    // counter is still 0 unless the handler started too early.
    EXPECT_EQ(calls.load(), 0) << "the handler ran before its body was there";
    ASSERT_TRUE(c.Send("def"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abcdef");
  }
  {
    SCOPED_TRACE("a body longer than what is gathered is read on the pool, the I/O thread stays free");
    Connection c(port_);
    // Sends 16 of 20 bytes, exactly the amount gathered, so the handler starts with an incomplete
    // body and has to wait for the last four while it runs.
    ASSERT_TRUE(c.Send("POST /gather HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n0123456789abcdef"));
    std::this_thread::sleep_for(100ms);  // the handler now waits for the last four bytes
    auto quick = Get("/quick");          // on the only I/O thread
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "quick");
    ASSERT_TRUE(c.Send("ghij"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789abcdefghij");
  }
  {
    SCOPED_TRACE("the server's own 413 goes through too_large, also for chunks past the limit");
    // Both requests are one byte past the limit of 64: the first by its declared length, the
    // second by a chunk size of hexadecimal 41, which is 65.
    for (std::string req : {std::string("POST /gather HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n"),
                            "POST /gather HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" +
                                std::string(65, 'x')}) {
      Connection c(port_);
      ASSERT_TRUE(c.Send(req));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(r->Header("Content-Type"), "text/x-too-large");
      EXPECT_EQ(r->body, "too large for /gather");
      EXPECT_EQ(r->Header("Connection"), "close");
    }
  }
  {
    SCOPED_TRACE("framing errors while gathering are the server's 400");
    Connection c(port_);
    // The same bytes as in the test above, where the handler's read failed. Here the fault is met
    // before the handler starts, so the server answers by itself.
    ASSERT_TRUE(c.Send("POST /gather HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n"));
    bool closed = false;
    EXPECT_THAT(c.ReadUntilClose(2s, &closed), ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("100 Continue goes out before the body is gathered");
    Connection c(port_);
    ASSERT_TRUE(c.Send("POST /gather HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    bool closed = true;
    EXPECT_EQ(c.ReadUntilClose(300ms, &closed), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("ok"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
}

// The limits are lowered to a fraction of a second and each client stops at a different stage. A
// timeout sends nothing, so the client must see an empty read and then the close.
TEST_F(ServerTest, TimeoutsCloseSlowAndIdleConnections) {
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); },
        [](ServerOptions& o) {
          o.read_header_timeout = 150ms;
          o.read_timeout = 300ms;
          o.idle_timeout = 150ms;
          // Bodies are gathered before the handler runs (a handler that reads its own body
          // sees the timeout as a failed read instead: BodiesAreReadAsTheHandlerAsks).
          o.body_prefetch = [](const Request& r) { return r.method == "POST" ? std::size_t{100} : 0; };
        });
  struct Case {
    std::string name, sent;
  };
  // The first two cases run into the header timeout of 150 ms, which counts from the accept. The
  // third has a complete head and runs into the 300 ms allowed for the whole request while its
  // body is being gathered.
  const Case kCases[] = {
      {"nothing sent", ""},
      {"headers never finish", "GET / HTTP/1.1\r\nHost: t\r\n"},
      {"body never finishes", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.Send(c.sent));
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClose(3s, &closed), "");
    EXPECT_TRUE(closed);
  }
  // A keep-alive connection is closed once it has been idle long enough.
  Connection conn(port_);
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The answer is taken off the connection first, so the empty read below speaks only of the idle
  // time after it.
  ASSERT_TRUE(conn.Read());
  bool closed = false;
  EXPECT_EQ(conn.ReadUntilClose(3s, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, BlockingHandlersRunOffTheIoThread) {
  Gate slow_may_finish;
  // Written by handlers on two different threads and read by the test thread, hence atomic.
  std::atomic<std::thread::id> slow_thread, fast_thread;
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          slow_thread = std::this_thread::get_id();
          // If the gate is not opened in time the handler still answers, with a text that fails
          // the comparison, so the test does not hang.
          w.Write(slow_may_finish.Wait() ? "slow done" : "gate timed out");
        } else {
          fast_thread = std::this_thread::get_id();
          w.Write("fast");
        }
      },
      [](ServerOptions& o) {
        o.io_threads = 1;
        o.blocking = [](const Request& r) { return r.path == "/slow"; };
      });
  auto slow = std::async(std::launch::async, [&] { return Get("/slow"); });
  // With a single I/O thread, this answer only comes while /slow waits elsewhere.
  auto fast = Get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  slow_may_finish.Open();
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow done");
  EXPECT_NE(slow_thread.load(), fast_thread.load());
}

// Heavy requests take turns: at most heavy_limit run at once, and the others wait without a
// thread of the pool, which stays free for the rest.
TEST_F(ServerTest, HeavyRequestsTakeTurnsWithoutHoldingThreads) {
  Gate release;
  std::atomic<int> running{0}, most{0}, heavy_done{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/heavy") {
          const int now = ++running;
          // Raises most to now unless it is already as high. When another thread changes most
          // first, the failed exchange loads its new value into m and the condition is checked
          // again.
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          release.Wait();
          --running;
          ++heavy_done;
        }
        w.Write(r.path);
      },
      [](ServerOptions& o) {
        o.blocking_threads = 2;
        // One heavy request at a time on a pool of two threads leaves one thread free, provided
        // the other heavy requests do not hold it while they wait.
        o.heavy_limit = 1;
        o.heavy = [](const Request& r) { return r.path == "/heavy"; };
        o.blocking = [](const Request& r) { return r.path == "/blocking"; };
      });
  std::vector<std::future<std::optional<testutil::Response>>> heavy;
  for (int i = 0; i < 3; ++i) heavy.push_back(std::async(std::launch::async, [&] { return Get("/heavy"); }));
  // Waits up to 200 × 5 ms = 1 s for the first heavy request to start; the pause after it gives
  // the other two time to arrive.
  for (int i = 0; i < 200 && running.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  // One pool thread holds the running heavy request; the other serves this one.
  auto other = Get("/blocking");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "/blocking");
  // No heavy request has finished yet, so the answer above came while one was still being held.
  EXPECT_EQ(heavy_done.load(), 0);
  // One Open is enough for all three, since the gate stays open for those whose turn comes later.
  release.Open();
  for (auto& f : heavy) {
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/heavy");
  }
  EXPECT_EQ(most.load(), 1);
}

TEST_F(ServerTest, CloseSendsWaitingHeavyRequestsAway) {
  Gate never;
  std::atomic<int> started{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++started;
        // Nobody opens this gate: the wait ends when Close fires the stop token, or after the 5 s
        // limit.
        never.Wait(r.context.stop_token());
        w.Write("late");
      },
      [](ServerOptions& o) {
        o.heavy_limit = 1;
        o.heavy = [](const Request&) { return true; };
      });
  auto first = std::async(std::launch::async, [&] { return Get("/a"); });
  for (int i = 0; i < 200 && started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { return Get("/b"); });
  // Gives /b time to reach the server and queue behind /a. The counter still at 1 then shows that
  // its handler has not started.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 1);
  ASSERT_TRUE(srv_->Close());
  EXPECT_FALSE(second.get().has_value()) << "a waiting request was answered after Close";
  // Just waits for the client thread; whether /a still got an answer does not matter here.
  first.get();
  // /b was dropped from the queue, not run late once /a had released its turn.
  EXPECT_EQ(started.load(), 1);
}

TEST_F(ServerTest, StopTokenFiresWhenClientLeaves) {
  std::promise<bool> fired;
  Gate entered;
  Start(
      [&](ResponseWriter& w, Request& r) {
        entered.Open();
        Gate never;
        bool opened = never.Wait(r.context.stop_token());
        // Wait also returns false after 5 s, so the token is asked as well: the promise becomes
        // true only if the stop was really requested.
        fired.set_value(!opened && r.context.stop_token().stop_requested());
        w.Write("late");
      },
      [](ServerOptions& o) { o.blocking = [](const Request&) { return true; }; });
  auto c = std::make_unique<Connection>(port_);
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  // Destroying the client's side of the connection is the hang-up the server has to notice. It
  // waits until the handler has entered, so that there is a running request to stop.
  c.reset();
  EXPECT_TRUE(fired.get_future().get());
}

TEST_F(ServerTest, HandlerFailuresCloseWithoutAnswer) {
  struct Case {
    std::string path, want_log;
  };
  // An exception and a status code outside the valid range end the same way: the failure is logged
  // with the client's address, and the connection closes without a byte of an answer.
  const Case kCases[] = {
      {"/throw", ": boom"},
      {"/status", ": invalid WriteHeader code 42"},
  };
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.WriteHeader(42);
  });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Connection conn(port_);
    ASSERT_TRUE(conn.Send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClose(3s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_THAT(Logs(), HasSubstr("http: panic serving 127.0.0.1:"));
    EXPECT_THAT(Logs(), HasSubstr(c.want_log));
  }
}

TEST_F(ServerTest, GracefulShutdownWaitsForActiveRequests) {
  Gate entered, release;
  std::atomic<bool> released{false};
  Start([&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      entered.Open();
      release.Wait();
    }
    w.Write("finished");
  });
  // A keep-alive connection waiting for its next request counts as idle.
  Connection keep(port_);
  ASSERT_TRUE(keep.Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(keep.Read());
  auto active = std::async(std::launch::async, [&] { return Get("/hold"); });
  ASSERT_TRUE(entered.Wait());
  // Shutdown blocks until /hold is finished, so it runs on a thread of its own. The flag is read
  // right after it returns and records whether it really waited for the release.
  auto shut = std::async(std::launch::async, [&] {
    auto r = srv_->Shutdown(std::chrono::steady_clock::now() + 5s);
    return std::make_pair(r, released.load());
  });
  // While /hold runs: the idle connection is closed and the listener is gone.
  bool closed = false;
  EXPECT_EQ(keep.ReadUntilClose(3s, &closed), "");
  EXPECT_TRUE(closed);
  // Serve returns as soon as accepting stops, while /hold is still running. Taking the result here
  // leaves the future empty, which TearDown allows for.
  auto served = serve_.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(errors::Is(served.error(), ErrServerClosed));
  EXPECT_FALSE(testutil::Fetch(port_, "GET / HTTP/1.1\r\nHost: t\r\n\r\n", false, 1s));

  // Must be set before the gate opens; the other way round, Shutdown could return and read the
  // flag while it was still false.
  released = true;
  release.Open();
  auto resp = active.get();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "finished");
  EXPECT_EQ(resp->Header("Connection"), "close");
  auto [result, returned_after_release] = shut.get();
  EXPECT_TRUE(result);
  EXPECT_TRUE(returned_after_release);
}

// A deadline that passes leaves the connection and its handler alone; it takes the Close that
// follows to fire the stop token and cut the connection.
TEST_F(ServerTest, ShutdownDeadlineThenClose) {
  Gate entered;
  std::promise<bool> fired;
  Start(
      [&](ResponseWriter&, Request& r) {
        entered.Open();
        Gate never;
        fired.set_value(!never.Wait(r.context.stop_token()));
      },
      [](ServerOptions& o) { o.blocking = [](const Request&) { return true; }; });
  Connection c(port_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(entered.Wait());
  auto r = srv_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  ASSERT_TRUE(srv_->Close());
  EXPECT_TRUE(fired.get_future().get());
  bool closed = false;
  EXPECT_EQ(c.ReadUntilClose(3s, &closed), "");
  EXPECT_TRUE(closed);
}

// The lowest descriptor number free now, which is where the next one would go.
int LowestFreeDescriptor() {
  // dup returns the lowest free number, and closing it makes that number free again. The result
  // holds only until some other thread opens a descriptor, so the process has to be quiet.
  int fd = dup(0);
  close(fd);
  return fd;
}

// Lowers the descriptor limit of the whole process, test and server alike, so what the test needs
// is opened beforehand and the limit is restored before the results are checked.
TEST_F(ServerTest, RunningOutOfDescriptorsIsWaitedOut) {
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); },
        [](ServerOptions& o) {
          o.io_threads = 4;
          o.blocking = [](const Request& r) { return r.path == "/blocking"; };
        });
  // Every thread is up before descriptors run out (the sanitizers need some of their own).
  ASSERT_TRUE(Get("/"));
  ASSERT_TRUE(Get("/blocking"));
  // And the server is done with those connections: UBSan checks a dynamic type it meets for
  // the first time through a pipe, so a response writer first destroyed with no descriptor
  // left would be reported as an object with a broken vptr.
  for (int i = 0; i < 500 && srv_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv_->OpenConnections(), 0u);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  auto limit_to = [&](rlim_t n) {
    rlimit r = old;
    // Changes the soft limit and keeps the hard one, since an unprivileged process may raise the
    // soft limit again only up to the hard one.
    r.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
  };
  // The client's socket has to exist before the limit drops, as no new one could be opened
  // afterwards.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // No descriptor left: the connection waits in the backlog while accept keeps failing.
  const int free_fd = LowestFreeDescriptor();
  // The limit is one more than the highest number allowed. If the lowest free number is 20, a
  // limit of 20 leaves none to hand out and 21 leaves exactly one; descriptors already open are
  // not affected.
  ASSERT_TRUE(limit_to(static_cast<rlim_t>(free_fd)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket by itself, so this succeeds although
  // accept cannot. The result is kept and checked later, because a failing assertion here would
  // leave the limit lowered.
  const bool connected = connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Waits up to 3 s for the failed accept to be logged, so that the limit is raised only after the
  // server has met the error.
  for (int i = 0; i < 300 && Logs().find("too many open files") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Room for exactly that one connection, so that nothing is left for whatever the server
  // would set up next.
  ASSERT_TRUE(limit_to(static_cast<rlim_t>(free_fd) + 1));
  std::string got;
  constexpr std::string_view kReq = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return, where SIGPIPE would
  // end the whole test process.
  if (connected && send(client, kReq.data(), kReq.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kReq.size())) {
    char buf[1024];
    ssize_t n;
    while ((n = recv(client, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  close(client);
  // Restored before the checks below, so a failure among them does not leave later tests short of
  // descriptors.
  ASSERT_TRUE(limit_to(old.rlim_cur));
  EXPECT_TRUE(connected);
  EXPECT_THAT(Logs(), HasSubstr("http: Accept error: accept tcp 127.0.0.1:"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nok"));
  // The server goes on accepting once descriptors are back.
  for (int i = 0; i < 4; ++i) {
    auto resp = Get("/");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "ok");
  }
}

// File ranges go out with sendfile, shared bytes by reference, both between buffered bytes.
TEST_F(ServerTest, FilePiecesAreStreamedInOrder) {
  testutil::TempDir dir;
  std::string content;
  // A repeating alphabet makes a shifted range visible: bytes taken from a wrong offset differ
  // unless the shift is a multiple of 26.
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
  dir.WriteFile("f.bin", content);
  const std::string path = dir.path() + "/f.bin";
  Start([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/x-test");
    // The pieces are streamed after the handler has returned, so the file must outlive this
    // function; each queued range can share ownership of it.
    auto f = std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    w.Write("<");
    w.WriteFileRange(f, 10, 30000);
    w.Write("|");
    w.WriteShared(std::make_shared<const std::string>(content.substr(100, 3000)));  // kept, not copied
    // Goes back to the start of the file after a later range, so each piece has to carry its own
    // offset and not depend on a position left by the one before.
    w.WriteFileRange(f, 0, 5);
    w.WriteShared(std::make_shared<const std::string>(content.substr(7, 20000)));
    w.Write(">");
  });
  const std::string want = "<" + content.substr(10, 30000) + "|" + content.substr(100, 3000) + content.substr(0, 5) +
                           content.substr(7, 20000) + ">";
  auto resp = Get("/");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header("Content-Length"), std::to_string(want.size()));
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print both bodies of 53008
  // bytes.
  EXPECT_TRUE(resp->body == want);
  auto head = Get("/", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(want.size()));
  // Nothing may follow the blank line, although the length announced is that of the full body.
  EXPECT_EQ(head->raw.size(), head->raw.find("\r\n\r\n") + 4);
}

// Leaves the handler unset, which will do for tests that send no requests.
ServerOptions WithAddr(std::string addr) {
  ServerOptions o;
  o.addr = std::move(addr);
  return o;
}

TEST(ServerListen, Errors) {
  Server a(WithAddr("127.0.0.1:0"));
  ASSERT_TRUE(a.Listen());
  std::string addr = a.ListenAddr();
  EXPECT_THAT(addr, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  // The first server still holds the port, so binding the same address again has to fail.
  Server b(WithAddr(addr));
  auto st = b.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // An address without a port is refused by Listen, not given a default.
  Server c(WithAddr("127.0.0.1"));
  EXPECT_FALSE(c.Listen());
  // Serve after Close reports the closed server.
  ASSERT_TRUE(a.Close());
  auto served = a.Serve();
  ASSERT_FALSE(served);
  EXPECT_TRUE(errors::Is(served.error(), ErrServerClosed));
  EXPECT_EQ(served.error().message(), "http: Server closed");
}

// A watched signal ends ServeUntilSignal while the server keeps serving until it is shut down;
// without a signal, serving that ends by Close reports 0. (That a second signal ends the
// process is shown by the process tests.)
TEST(ServerSignals, FirstWatchedSignalEndsServeUntilSignal) {
  {
    Server srv(WithAddr("127.0.0.1:0"));
    // The default action of SIGUSR1 ends the process, so it has to be watched before the sender
    // starts.
    ASSERT_TRUE(srv.WatchSignals({SIGUSR1}));
    EXPECT_FALSE(srv.WatchSignals({SIGUSR1})) << "watched twice";
    ASSERT_TRUE(srv.Listen());
    std::thread sender([] {
      std::this_thread::sleep_for(100ms);
      ::kill(::getpid(), SIGUSR1);
    });
    auto ended = srv.ServeUntilSignal();
    // Joined before the first assertion that could leave the test, since destroying a thread that
    // is still joinable terminates the process.
    sender.join();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(*ended, SIGUSR1);
    // An empty result also stands for "still running"; after 50 ms it shows that the signal itself
    // did not make serving fail.
    EXPECT_FALSE(srv.WaitServed(50ms).has_value()) << "still serving";
    ASSERT_TRUE(srv.Shutdown(std::chrono::steady_clock::now() + 5s));
    EXPECT_FALSE(srv.WaitServed(5s).has_value()) << "ended with ErrServerClosed";
  }
  // The server above was destroyed at the end of its block. Passing no new action makes sigaction
  // report the current one without changing it.
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_DFL) << "the default action is back once the server is gone";

  // This server watches no signals, so Close from the other thread is what ends the call, and the
  // result is 0 in place of a signal number.
  Server srv(WithAddr("127.0.0.1:0"));
  ASSERT_TRUE(srv.Listen());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (void)srv.Close();
  });
  auto ended = srv.ServeUntilSignal();
  closer.join();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(*ended, 0);
}

}  // namespace
}  // namespace pellor::http
