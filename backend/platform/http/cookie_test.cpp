/*
 * Table and example tests for writing cookies, adding them to a response and reading them back.
 * The Serialise table runs each case under its own LogCapture, which swaps the process-wide logger
 * for one that stores lines, so that both the output string and the logged warning are checked.
 * The other tests need no capture and go through a ResponseRecorder or a Header filled by hand.
 */
#include "platform/http/cookie.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"
#include "platform/log/log.hpp"

namespace pellor::http {
namespace {

constexpr timefmt::Instant kExpires{1704164645, 0, 0};  // 2024-01-02T03:04:05Z

// Collects what the process-wide logger writes while it lives.
class LogCapture {
 public:
  // Keeps the previous logger for the destructor to put back. The sink holds `this`, so the object
  // has to stay at its address while installed.
  LogCapture() : old_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(
        log::Level::Debug, log::Format::Text,
        [this](std::string_view line) { lines.emplace_back(line); }));
  }
  ~LogCapture() { log::SetDefault(old_); }
  std::vector<std::string> lines;

 private:
  std::shared_ptr<const log::Logger> old_;
};

TEST(Cookie, Serialise) {
  struct Case {
    std::string_view trace;
    Cookie cookie;
    std::string_view want;
    std::string_view log_part;  // "" when nothing is logged
  };
  // The expected log parts hold an extra level of backslashes because the text log format escapes
  // quotes and backslashes inside the message. In the first case '"', ';' and '\' are dropped from
  // the value, only '"' is logged, and the space and comma left over bring in the quotes. The last
  // Expires case lies one second below the 1601 limit.
  const Case kCases[] = {
      {"all attributes",
       {.name = "s", .value = "a b,c\"d;e\\f", .path = "/", .domain = ".example.com",
        .expires = kExpires, .max_age = -1, .http_only = true, .secure = true,
        .same_site = SameSite::kLax},
       "s=\"a b,cdef\"; Path=/; Domain=example.com; Expires=Tue, 02 Jan 2024 03:04:05 GMT; "
       "Max-Age=0; HttpOnly; Secure; SameSite=Lax",
       "invalid byte '\\\"' in Cookie.Value; dropping invalid bytes"},
      {"max age", {.name = "t", .value = "plain", .max_age = 60}, "t=plain; Max-Age=60", ""},
      {"empty value", {.name = "e"}, "e=", ""},
      {"strict", {.name = "a", .value = "1", .same_site = SameSite::kStrict},
       "a=1; SameSite=Strict", ""},
      {"none", {.name = "a", .value = "1", .secure = true, .same_site = SameSite::kNone},
       "a=1; Secure; SameSite=None", ""},
      {"ipv4 domain", {.name = "a", .value = "1", .domain = "192.168.0.1"},
       "a=1; Domain=192.168.0.1", ""},
      {"bad domain", {.name = "a", .value = "1", .domain = "bad_domain.com"}, "a=1",
       "invalid Cookie.Domain \\\"bad_domain.com\\\"; dropping domain attribute"},
      {"dash before dot", {.name = "a", .value = "1", .domain = "a-.com"}, "a=1", "a-.com"},
      {"no letter", {.name = "a", .value = "1", .domain = "1.2.3"}, "a=1", "1.2.3"},
      {"leading zero ip", {.name = "a", .value = "1", .domain = "010.0.0.1"}, "a=1", "010.0.0.1"},
      {"path bytes", {.name = "a", .value = "1", .path = "/x;y\x7fz"}, "a=1; Path=/xyz",
       "invalid byte ';' in Cookie.Path"},
      {"zero expires", {.name = "a", .value = "1", .expires = timefmt::Instant::Zero()}, "a=1",
       ""},
      {"expires before 1601", {.name = "a", .value = "1", .expires = timefmt::Instant{-11644473601}},
       "a=1", ""},
      {"control byte", {.name = "a", .value = "x\x01y"}, "a=xy", "invalid byte '\\\\x01'"},
      {"empty name", {.name = "", .value = "1"}, "", ""},
      {"bad name", {.name = "a b", .value = "1"}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.trace);
    // A fresh capture per case keeps the line counts below independent of earlier cases.
    LogCapture logs;
    EXPECT_EQ(c.cookie.String(), c.want);
    if (c.log_part.empty()) {
      // The streamed front() is evaluated only when the check fails, so at least one line exists
      // then.
      EXPECT_TRUE(logs.lines.empty()) << logs.lines.front();
    } else {
      // ASSERT leaves the test before lines[0] could be read from an empty vector.
      ASSERT_EQ(logs.lines.size(), 1u);
      EXPECT_NE(logs.lines[0].find(c.log_part), std::string::npos) << logs.lines[0];
      EXPECT_NE(logs.lines[0].find("level=INFO"), std::string::npos) << logs.lines[0];
    }
  }
}

TEST(Cookie, SetCookieAddsLinesInOrder) {
  ResponseRecorder rec;
  SetCookie(rec, {.name = "a", .value = "1"});
  // The space makes the name invalid, so no line may appear between the other two.
  SetCookie(rec, {.name = "bad name", .value = "x"});
  SetCookie(rec, {.name = "b", .value = "2", .path = "/"});
  EXPECT_EQ(rec.header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2; Path=/"}));
}

TEST(Cookie, ReadRequestCookies) {
  Header h;
  // Dropped here: "q" for quotes in the name, "bad name" for the space and w for a quote inside
  // its value. The repeated k is kept twice.
  h.Add("Cookie", "k=1; k=2; \"q\"=3; bad name=4; v=\"quoted\"; w=a\"b; x=");
  // A lone quote and a tab inside a value are invalid value bytes: those cookies are dropped.
  h.Add("cookie", "  y=z ;; flag; sp=a b,c; one=\"; t=\t2 ");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : ReadCookies(h)) got.emplace_back(c.name, c.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"k", "1"},
                                                                    {"k", "2"},
                                                                    {"v", "quoted"},
                                                                    {"x", ""},
                                                                    {"y", "z"},
                                                                    {"flag", ""},
                                                                    {"sp", "a b,c"}}));
}

TEST(Cookie, FindFirstByExactName) {
  Header h;
  h.Add("Cookie", "k=1; k=2; K=3; x=");
  ASSERT_TRUE(FindCookie(h, "k"));
  EXPECT_EQ(FindCookie(h, "k")->value, "1");
  EXPECT_EQ(FindCookie(h, "K")->value, "3");
  // Present but empty, which differs from the nullopt of a missing name.
  EXPECT_EQ(FindCookie(h, "x")->value, "");
  EXPECT_FALSE(FindCookie(h, "missing"));
  EXPECT_FALSE(FindCookie(h, ""));
  EXPECT_FALSE(FindCookie(Header{}, "k"));
}

}  // namespace
}  // namespace pellor::http
