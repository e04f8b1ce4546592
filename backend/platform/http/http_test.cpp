/*
 * Pins down the observable behaviour of the HTTP module: headers, target parsing, escaping, path
 * cleaning, redirects, content sniffing and the response recorder. Many tests are tables of inputs
 * and expected outputs, run in a loop whose SCOPED_TRACE names the failing row. Tests that produce
 * a response write into a ResponseRecorder and then read back its status, headers and body.
 * Requests come either from a bare Request filled in by hand or from NewRequest, which parses a
 * target string first. The expected strings are exact, so a change of wording, letter case or
 * escaping in the module shows up here.
 */
#include "platform/http/http.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace pellor::http {
namespace {

// A letter is capitalised at the start and after each hyphen, and the rest are lowered, so "ETAG"
// becomes "Etag". An underscore does not start a new word. A key holding a space or a non-ASCII
// byte is not a valid token and comes back unchanged.
TEST(Header, CanonicalKeys) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"content-type", "Content-Type"}, {"x-lower", "X-Lower"},   {"ETAG", "Etag"},
      {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"-x", "-X"},
      {"bad key", "bad key"},           {"x_y", "X_y"},           {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Header::CanonicalKey(c.in), c.want);
  }
}

TEST(Header, SetAddDelAndNil) {
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  // Add appends even though the two calls spell the key differently; the Set below then replaces
  // both values with one.
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("set-cookie", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_TRUE(h.Values("missing").empty());
  // A nil entry is present but has no value: Has is true while Get returns the empty string.
  // ResponseRecorder relies on this difference to leave out content sniffing.
  h.SetNil("content-type");
  EXPECT_TRUE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  std::string keys;
  h.Set("b", "");
  h.Set("a", "");
  // Iteration follows the sorted canonical keys, not the order of insertion: "b" was set before
  // "a", yet A comes first. Content-Type is gone because of the Del above.
  for (const auto& [k, v] : h) keys += k + ",";
  EXPECT_EQ(keys, "A,B,Set-Cookie,");
}

TEST(ParseTarget, Forms) {
  struct Case {
    std::string_view target, path, raw_path, raw_query, host;
  };
  // path is the decoded form, while raw_path keeps the escapes as sent, so "%c3" stays lower case
  // and "%2F" stays distinct from a real slash. Bytes that arrive unescaped but need escaping are
  // encoded in upper case. A '+' is not a space in a path.
  const Case kCases[] = {
      {"/a/b?x=1&y", "/a/b", "/a/b", "x=1&y", "orig"},
      {"/caf%c3%a9", "/caf\xc3\xa9", "/caf%c3%a9", "", "orig"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9", "/caf%C3%A9", "", "orig"},
      {"/a%2Fb/100%25", "/a/b/100%", "/a%2Fb/100%25", "", "orig"},
      {"/a b", "/a b", "/a%20b", "", "orig"},
      {"/x!$&'()*+,;=:@[]", "/x!$&'()*+,;=:@[]", "/x!$&'()*+,;=:@[]", "", "orig"},
      {"/a+b", "/a+b", "/a+b", "", "orig"},
      {"/?", "/", "/", "", "orig"},
      {"http://h.example:8080/p?q=1", "/p", "/p", "q=1", "h.example:8080"},
      {"http://h.example", "", "", "", "h.example"},
      {"*", "*", "*", "", "orig"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r;
    // A preset host separates the two outcomes: origin-form targets must leave "orig" alone, and
    // absolute ones must replace it.
    r.host = "orig";
    ASSERT_TRUE(ParseTarget(c.target, r));
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.host, c.host);
  }
}

TEST(ParseTarget, Errors) {
  struct Case {
    std::string_view target, err;
  };
  // The message quotes the bad escape only as far as the input goes, so "/a%4" reports "%4" and
  // "/a%" reports "%".
  const Case kCases[] = {
      {"/%zz", "invalid URL escape \"%zz\""},
      {"/a%", "invalid URL escape \"%\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {"/a\x01", "net/url: invalid control character in URL"},
      {"a/b", "invalid URI for request"},
      {":x", "missing protocol scheme"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r;
    auto st = ParseTarget(c.target, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

TEST(Query, ParsesLikeParseQuery) {
  // One bad pair does not spoil the others: "bad=%zz" and the pair with a semicolon are dropped,
  // and the empty piece in "&&" is skipped. "e" without '=' gets an empty value, and "=v" gets an
  // empty key.
  Request r = NewRequest("GET", "/x?a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&&e&=v");
  EXPECT_EQ(r.Query(), (std::vector<std::pair<std::string, std::string>>{
                           {"a", "1"}, {"b", "x y!"}, {"a", "2"}, {"e", ""}, {"", "v"}}));
  // With a repeated key the first value wins.
  EXPECT_EQ(r.QueryValue("a"), "1");
  // The dropped pair reads just like a key that was never sent.
  EXPECT_EQ(r.QueryValue("semi"), "");
  EXPECT_EQ(r.QueryValue("missing"), "");
}

TEST(PathValues, SetAndGet) {
  Request r;
  r.SetPathValue("slug", "a");
  r.SetPathValue("slug", "b");
  // Setting a name again overwrites its entry, which is why the size stays 1.
  EXPECT_EQ(r.PathValue("slug"), "b");
  EXPECT_EQ(r.PathValue("id"), "");
  EXPECT_EQ(r.path_values.size(), 1u);
}

TEST(Escaping, Tables) {
  struct Case {
    std::string_view in, query, segment, path;
  };
  // The three escapers differ in what they must protect. The query form writes a space as '+' and
  // therefore has to encode a real '+' as %2B. The segment form encodes '/' so that the text stays
  // one segment, while the path form leaves '/' alone as a separator.
  const Case kCases[] = {
      {"a b", "a+b", "a%20b", "a%20b"},
      {"a+b", "a%2Bb", "a+b", "a+b"},
      {"a&b=c", "a%26b%3Dc", "a&b=c", "a&b=c"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"~-_.!*'()", "~-_.%21%2A%27%28%29", "~-_.%21%2A%27%28%29", "~-_.%21%2A%27%28%29"},
      {"@:$,;", "%40%3A%24%2C%3B", "@:$%2C%3B", "@:$,;"},
      {"/a b/\xc3\xa9?#", "%2Fa+b%2F%C3%A9%3F%23", "%2Fa%20b%2F%C3%A9%3F%23", "/a%20b/%C3%A9%3F%23"},
      {"100%", "100%25", "100%25", "100%25"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.segment);
    EXPECT_EQ(EscapePath(c.in), c.path);
  }
}

TEST(Escaping, Unescape) {
  // Only the query form turns '+' into a space. The %ff shows that decoded bytes are not required
  // to be valid UTF-8.
  EXPECT_EQ(PathUnescape("a+b%2f%41%ff").value(), "a+b/A\xff");
  EXPECT_EQ(QueryUnescape("a+b%2B").value(), "a b+");
  EXPECT_EQ(PathUnescape("%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("x%").error().message(), "invalid URL escape \"%\"");
}

TEST(Escaping, EncodeForm) {
  // Keys come out sorted, both "a" pairs survive, and an empty value still gets its '='.
  EXPECT_EQ(EncodeForm({{"b", "2 3"}, {"a", "x&y"}, {"c", ""}, {"a", "z"}}),
            "a=x%26y&a=z&b=2+3&c=");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(CleanPath, Rules) {
  struct Case {
    std::string_view in, want;
  };
  // Cleaning works on the text alone. In "abc/def/../../.." two of the dots cancel abc and def,
  // and the third remains. A ".." at the root vanishes, but a leading one in a relative path is
  // kept. "%2F" is not decoded, so "a%2Fb" is a single element that ".." removes whole. A trailing
  // slash is lost, which is why the mux has to put it back.
  const Case kCases[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},         {"/a/b/../c", "/a/c"},
      {"/a/./b/", "/a/b"}, {"a//b", "a/b"},     {"/../a", "/a"},     {"../../a", "../../a"},
      {"/a/b/..", "/a"},  {"a/..", "."},        {"abc/def/../../..", ".."},
      {"/a%2Fb/../c", "/c"}, {".", "."},        {"./a/", "a"},       {"a/../../b", "../b"},
      {"/..", "/"},       {"/.a/..b/...", "/.a/..b/..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  // A code without a known phrase gives an empty string rather than a made-up one.
  EXPECT_EQ(StatusText(299), "");
}

// A handler may have set headers for a body that will not be sent now. The old length and encoding
// would describe the wrong bytes, so they must go, while unrelated headers stay.
TEST(Error, ReplacesTypeAndDropsLengthAndEncoding) {
  ResponseRecorder rec;
  rec.Header().Set("Content-Type", "application/json");
  rec.Header().Set("Content-Length", "99");
  rec.Header().Set("Content-Encoding", "gzip");
  rec.Header().Set("X-Keep", "1");
  Request r;
  NotFound(rec, r);
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "404 page not found\n");
  EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(rec.header().Has("Content-Length"));
  EXPECT_FALSE(rec.header().Has("Content-Encoding"));
  EXPECT_EQ(rec.header().Get("X-Keep"), "1");
}

TEST(Redirect, TargetsAndBodies) {
  struct Case {
    std::string_view method, req, url;
    bool preset_type;
    std::string_view location, type, body;
  };
  // A relative target is resolved against the directory of the request path: "/redir/" plus
  // "../other/./x/" gives "/other/x/", with its slash kept. Targets with a host and targets with a
  // broken escape are passed on uncleaned. Location percent-encodes non-ASCII bytes, while the
  // body keeps them and escapes HTML instead. HEAD gets the type without a body, POST gets
  // neither, and a type set beforehand suppresses the body.
  const Case kCases[] = {
      {"GET", "/redir/rel", "../other/./x/", false, "/other/x/", "text/html; charset=utf-8",
       "<a href=\"/other/x/\">Moved Permanently</a>.\n\n"},
      {"GET", "/r3", "x", false, "/x", "text/html; charset=utf-8",
       "<a href=\"/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "/target?a=1&b=<x>", false, "/target?a=1&b=<x>", "text/html; charset=utf-8",
       "<a href=\"/target?a=1&amp;b=&lt;x&gt;\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "https://ex.com/a/../b", false, "https://ex.com/a/../b",
       "text/html; charset=utf-8", "<a href=\"https://ex.com/a/../b\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "//other/a/../b", false, "//other/a/../b", "text/html; charset=utf-8",
       "<a href=\"//other/a/../b\">Moved Permanently</a>.\n\n"},
      {"GET", "/", "/caf\xc3\xa9?q=\xc3\xa9", false, "/caf%c3%a9?q=%c3%a9",
       "text/html; charset=utf-8", "<a href=\"/caf\xc3\xa9?q=\xc3\xa9\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/b", "/x/../%zz", false, "/x/../%zz", "text/html; charset=utf-8",
       "<a href=\"/x/../%zz\">Moved Permanently</a>.\n\n"},
      {"HEAD", "/", "/t", false, "/t", "text/html; charset=utf-8", ""},
      {"POST", "/", "/t", false, "/t", "", ""},
      {"GET", "/", "/t", true, "/t", "text/csv", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.url));
    ResponseRecorder rec;
    Request r = NewRequest(c.method, c.req);
    if (c.preset_type) rec.Header().Set("Content-Type", "text/csv");
    Redirect(rec, r, c.url, 301);
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.header().Get("Location"), c.location);
    EXPECT_EQ(rec.header().Get("Content-Type"), c.type);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(Redirect, FoundBodyIsFiftyBytes) {
  ResponseRecorder rec;
  Request r = NewRequest("GET", "/");
  Redirect(rec, r, "/target?a=1&b=<x>", 302);
  EXPECT_EQ(rec.body(), "<a href=\"/target?a=1&amp;b=&lt;x&gt;\">Found</a>.\n\n");
  // Escaping adds ten bytes to a plain text of 40: '&' grows by four, '<' and '>' by three each.
  EXPECT_EQ(rec.body().size(), 50u);
}

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  struct Case {
    // An owning string, built with the s suffix where a row holds NUL bytes; a plain literal would
    // be cut at the first one.
    std::string data;
    std::string_view want;
  };
  // HTML tags match in any case and after leading blanks, but need a terminator: "<htmlx>" and the
  // unfinished "<html" are plain text. The PDF mark must stand at the very start. Only the first
  // 512 bytes count, so a control byte at index 512 goes unseen.
  const Case kCases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"  \n<!-- c -->", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},
      {"<svg>", "text/plain; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},
      {"\t<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", "text/plain; charset=utf-8"},
      {"%!PS-Adobe-3", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMxx", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wOFF....", "font/woff"},
      {"wOF2....", "font/woff2"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO....", "font/otf"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04...."s, "application/zip"},
      {"\x00\x61sm\x01\x00"s, "application/wasm"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"{\"a\": 1}\n", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9\x1b[0m", "text/plain; charset=utf-8"},  // ESC (0x1B) counts as text
      {"a\x00b"s, "application/octet-stream"},
      {"a\x0b", "application/octet-stream"},
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},  // past the sniff window
  };
  for (const auto& c : kCases) {
    // PrintToString makes the control and NUL bytes of a row readable in the failure trace.
    SCOPED_TRACE(testing::PrintToString(c.data));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(ResponseRecorder, StatusRules) {
  {
    ResponseRecorder rec;
    // Writing first commits status 200, so the 500 that follows has no effect on the status. The
    // call counter still shows 1 because it counts explicit WriteHeader calls, not the implied
    // one.
    rec.Write("{}");
    rec.WriteHeader(500);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.write_header_calls(), 1);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    ResponseRecorder rec;
    rec.Header().Set("X-A", "before");
    rec.WriteHeader(201);
    // Header() is the live map a handler edits, and header() is what was sent. WriteHeader freezes
    // the latter, so this late change must not show.
    rec.Header().Set("X-A", "after");
    rec.WriteHeader(500);
    EXPECT_EQ(rec.status(), 201);
    EXPECT_EQ(rec.write_header_calls(), 2);
    EXPECT_EQ(rec.header().Get("X-A"), "before");
  }
  // These statuses forbid a body, so Write reports zero bytes and an error instead of recording
  // anything.
  for (int code : {204, 304, 101}) {
    SCOPED_TRACE(code);
    ResponseRecorder rec;
    rec.WriteHeader(code);
    auto wr = rec.Write("x");
    EXPECT_EQ(wr.n, 0u);
    ASSERT_TRUE(wr.err);
    EXPECT_EQ(wr.err->message(),
              "http: request method or response status code does not allow body");
    EXPECT_EQ(rec.body(), "");
  }
  ResponseRecorder idle;
  // Zero means that nothing has been written yet.
  EXPECT_EQ(idle.status(), 0);
}

TEST(ResponseRecorder, SniffsOnlyWithoutType) {
  ResponseRecorder a;
  // The nil entry counts as a type already chosen, so the "<html>" below is not sniffed.
  a.Header().SetNil("Content-Type");
  a.Write("<html>");
  EXPECT_TRUE(a.header().Has("Content-Type"));
  EXPECT_EQ(a.header().Get("Content-Type"), "");

  ResponseRecorder b;
  b.WriteHeader(200);
  // An empty write must not settle the type. Sniffing waits for the first real bytes, even though
  // the status is already out.
  b.Write("");
  b.Write("<p>x");
  EXPECT_EQ(b.header().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(ResponseWriter, DefaultWriteFileRangeStreamsChunks) {
  char tmpl[] = "/tmp/pellor-http-XXXXXX";
  // The name is unlinked as soon as the file is open; the data lives on until the descriptor is
  // closed, so no file is left behind when an assertion fails.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::unlink(tmpl);
  std::string data(200'000, '\0');
  // A pattern repeating every 26 bytes makes a wrong start offset visible in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  auto file = std::make_shared<OpenFile>(fd);

  ResponseRecorder rec;
  auto wr = rec.WriteFileRange(file, 5, 150'000);
  EXPECT_FALSE(wr.err);
  EXPECT_EQ(wr.n, 150'000u);
  EXPECT_EQ(rec.body(), data.substr(5, 150'000));

  ResponseRecorder past;
  // The file has 200,000 bytes, so from 199,990 only 10 of the 20 requested exist. Those are
  // delivered and counted, and the shortfall is reported as an error.
  wr = past.WriteFileRange(file, 199'990, 20);
  EXPECT_EQ(wr.n, 10u);
  ASSERT_TRUE(wr.err);
  EXPECT_EQ(wr.err->message(), "unexpected EOF");
}

TEST(NewRequest, Defaults) {
  Request r = NewRequest("", "http://other.example/a?b=1", "body");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.host, "other.example");
  EXPECT_EQ(r.remote_addr, "192.0.2.1:1234");
  EXPECT_EQ(r.target, "http://other.example/a?b=1");
  std::string body;
  ASSERT_TRUE(ReadAll(*r.body, body));
  EXPECT_EQ(body, "body");
  // A target that does not parse throws, unlike ParseTarget, which returns the error.
  EXPECT_THROW(NewRequest("GET", "/%zz"), std::invalid_argument);
  EXPECT_EQ(NewRequest("GET", "/").host, "example.com");
}

}  // namespace
}  // namespace pellor::http
