#include "platform/http/client/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/client/loopback_server_testing.hpp"

namespace pellor::http::client {
namespace {

using namespace std::chrono_literals;

Request Get(const std::string& url) {
  auto r = NewRequest("GET", url);
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(Base64, Vectors) {
  struct Case {
    std::string_view in, want;
  };
  static constexpr Case kCases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64(c.in), c.want);
  }
}

TEST(Client, GetReturnsStatusHeadersAndBody) {
  testing::Server srv([](const testing::Seen&) {
    return testing::Reply{.status = 201, .headers = {{"x-thing", "a"}, {"X-Thing", "b"}}, .body = "hello"};
  });
  Client client;
  Request req = Get(srv.URL() + "/path?q=1");
  req.header.Set("X-Custom", "v");
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_FALSE(resp->truncated);
  EXPECT_FALSE(resp->body_error.has_value());
  EXPECT_EQ(resp->header.Values("X-Thing"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->header.Get("Content-Length"), "5");

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].Header("X-Custom"), "v");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
}

TEST(Client, PostFormWithBasicCredentials) {
  testing::Server srv([](const testing::Seen&) { return testing::Reply{.status = 200}; });
  Client client;
  auto req = NewRequest("POST", srv.URL() + "/connect/token");
  ASSERT_TRUE(req.has_value());
  // A colon inside the password and a space in the user name are not encoded further.
  req->SetBasicAuth("my client", "p:w");
  req->SetForm({{"redirect_uri", "https://x/cb?a=b"}, {"code", "a b&c"}, {"grant_type", "authorization_code"}});
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "code=a+b%26c&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fx%2Fcb%3Fa%3Db");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + Base64("my client:p:w"));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
}

TEST(Client, PostWithoutBodySendsNoContentType) {
  testing::Server srv([](const testing::Seen&) { return testing::Reply{.status = 204}; });
  Client client;
  auto req = NewRequest("POST", srv.URL() + "/connect/logout");
  ASSERT_TRUE(req.has_value());
  req->header.Set("Authorization", "Bearer t");
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t");
}

TEST(Client, BodyIsReadThroughTheLimit) {
  const std::string big(2 << 20, 'x');
  struct Case {
    std::size_t body_size, limit, want_size;
    bool truncated;
  };
  const Case kCases[] = {
      {2 << 20, 1 << 20, 1 << 20, true},
      {1 << 20, 1 << 20, 1 << 20, false},
      {10, 0, 0, true},
      {0, 0, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.body_size << " bytes, limit " << c.limit);
    testing::Server srv([&](const testing::Seen&) {
      return testing::Reply{.status = 200, .body = big.substr(0, c.body_size)};
    });
    Client client;
    Request req = Get(srv.URL() + "/");
    req.max_body_bytes = c.limit;
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.want_size);
    EXPECT_EQ(resp->truncated, c.truncated);
    EXPECT_FALSE(resp->body_error.has_value());
  }
}

TEST(Client, RedirectsAreNotFollowed) {
  testing::Server srv([](const testing::Seen& r) {
    if (r.path == "/elsewhere") return testing::Reply{.status = 200, .body = "followed"};
    return testing::Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  });
  Client client;
  auto resp = client.Do(Get(srv.URL() + "/start"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/elsewhere");
  EXPECT_EQ(srv.Requests().size(), 1u);
}

int ClosedPort() {
  testing::Server srv([](const testing::Seen&) { return testing::Reply{}; });
  return srv.port();  // nothing listens there once srv is gone
}

TEST(Client, FailuresWithoutAnAnswer) {
  testing::Server slow([](const testing::Seen&) { return testing::Reply{.status = 200, .delay = 10s}; });
  testing::Server dropping([](const testing::Seen&) { return testing::Reply{.drop = true}; });
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string name, url;
    const errors::Error* kind;  // nullptr: an error of no particular kind
    std::string reason{};       // "" : whatever the transfer reports
  };
  const Case kCases[] = {
      {"refused", refused + "/x", nullptr},
      {"slow", slow.URL() + "/x", &ErrTimeout},
      {"closed without answer", dropping.URL() + "/x", nullptr},
      {"unsupported scheme", "ftp://127.0.0.1/x", nullptr, "unsupported protocol scheme \"ftp\""},
      {"no scheme", "/connect/token", nullptr, "unsupported protocol scheme \"\""},
      // Not sent to a guessed http://127.0.0.1 or to a host named "connect".
      {"host without scheme", "127.0.0.1/connect/token", nullptr, "unsupported protocol scheme \"\""},
      {"scheme without host", "http:/connect/token", nullptr, "http: no Host in request URL"},
  };
  Client client({.timeout = 300ms});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto resp = client.Do(Get(c.url));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().message().starts_with("Get \"" + c.url + "\": ")) << resp.error().message();
    if (!c.reason.empty()) {
      EXPECT_EQ(resp.error().message(), "Get \"" + c.url + "\": " + c.reason);
    }
    if (c.kind != nullptr) {
      EXPECT_TRUE(errors::Is(resp.error(), *c.kind)) << resp.error().message();
    } else {
      EXPECT_FALSE(errors::Is(resp.error(), ErrTimeout)) << resp.error().message();
      EXPECT_FALSE(errors::Is(resp.error(), ErrCanceled)) << resp.error().message();
    }
  }
}

TEST(Client, ErrorsKeepCredentialsOut) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Client client({.timeout = 300ms});
  auto req = NewRequest("POST", "http://user:hunter2@127.0.0.1:" + std::to_string(ClosedPort()) + "/t");
  ASSERT_TRUE(req.has_value());
  req->SetBasicAuth("id", "the-secret");
  req->header.Set("X-Token", "tok\r\nInjected: yes");
  auto resp = client.Do(*req);
  ASSERT_FALSE(resp.has_value());
  const std::string& msg = resp.error().message();
  EXPECT_NE(msg.find("invalid header field value for \"X-Token\""), std::string::npos) << msg;
  EXPECT_EQ(msg.find("tok"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("the-secret"), std::string::npos) << msg;

  req->header.Del("X-Token");
  resp = client.Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message().find("hunter2"), std::string::npos) << resp.error().message();
  EXPECT_NE(resp.error().message().find("xxxxx"), std::string::npos) << resp.error().message();
  EXPECT_EQ(resp.error().message().find("the-secret"), std::string::npos) << resp.error().message();
}

TEST(Client, NewRequestRejectsUnparsableURLs) {
  for (std::string_view url : {"http://[::1/x", "http://a b/", "1http://x", "http://h/%zz"}) {
    SCOPED_TRACE(url);
    auto r = NewRequest("GET", url);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrBadURL));
  }
  EXPECT_TRUE(NewRequest("GET", "https://id.example.com/base/connect/token").has_value());
}

TEST(Client, StopTokenAbandonsTheCall) {
  testing::Server srv([](const testing::Seen&) { return testing::Reply{.status = 200, .delay = 20s}; });
  Client client({.timeout = 30s});

  std::stop_source already;
  already.request_stop();
  Request req = Get(srv.URL() + "/x");
  req.stop = already.get_token();
  auto resp = client.Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), ErrCanceled)) << resp.error().message();
  EXPECT_EQ(srv.Requests().size(), 0u);

  std::stop_source later;
  req.stop = later.get_token();
  std::thread stopper([&] {
    while (srv.Requests().empty()) std::this_thread::sleep_for(5ms);
    later.request_stop();
  });
  resp = client.Do(req);
  stopper.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), ErrCanceled)) << resp.error().message();
  EXPECT_EQ(resp.error().message(), "Get \"" + srv.URL() + "/x\": context canceled");
}

TEST(Client, AnswerWhoseBodyStallsKeepsItsHead) {
  testing::Server srv([](const testing::Seen&) {
    return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"access\"", .hold = 10s};
  });
  Client client({.timeout = 300ms});
  auto resp = client.Do(Get(srv.URL() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "{\"access\"");
  ASSERT_TRUE(resp->body_error.has_value());
  EXPECT_TRUE(errors::Is(*resp->body_error, ErrTimeout)) << resp->body_error->message();
}

TEST(Client, ConcurrentCallsShareOneClient) {
  std::atomic<int> n{0};
  testing::Server srv([&](const testing::Seen& r) {
    ++n;
    return testing::Reply{.status = 200, .body = r.target};
  });
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.Do(Get(srv.URL() + target));
        if (resp && resp->status == 200 && resp->body == target) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(n.load(), 200);
}

// An https peer: `openssl s_server` with a certificate made for 127.0.0.1.
class TlsPeer {
 public:
  TlsPeer() {
    dir_ = std::filesystem::temp_directory_path() / ("pellor-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert_ +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_.c_str(),
               "-key", key.c_str(), "-www", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
    // Read its output until it names the port, for at most a few seconds.
    std::string seen;
    while (port_ == 0) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      if (auto at = seen.find("ACCEPT 127.0.0.1:"); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        port_ = std::atoi(seen.c_str() + at + 17);
      }
    }
  }
  ~TlsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  std::filesystem::path dir_;
  std::string cert_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

TEST(Client, HttpsVerifiesCertificates) {
  TlsPeer peer;
  if (peer.port() == 0) GTEST_SKIP() << "openssl is not available";
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";

  // A certificate nobody vouches for is refused...
  Client strict({.timeout = 3s});
  auto resp = strict.Do(Get(url));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();

  // ...and accepted once its issuer is trusted.
  Client trusting({.timeout = 3s, .ca_file = peer.cert()});
  resp = trusting.Do(Get(url));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  // A trusted certificate made out to another name is refused all the same.
  resp = trusting.Do(Get("https://localhost:" + std::to_string(peer.port()) + "/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
}

}  // namespace
}  // namespace pellor::http::client
