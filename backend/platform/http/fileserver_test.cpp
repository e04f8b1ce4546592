/*
 * Exercises serving of disk files and of an in-memory tree through response recorders, comparing
 * status, headers and body with exact expected values. The disk tests make a temporary directory
 * per test, pin modification times, pass requests to ServeFile and look at the byte ranges it asks
 * the writer to send. The in-memory tests call ServeContentBytes directly, or go through the
 * handler built over a small tree. Most tests are tables of cases run in a loop, with SCOPED_TRACE
 * naming the failing row. Expected offsets, dates and lengths derive from the shared constants at
 * the top, so a change there touches many rows.
 */
#include "platform/http/fileserver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace pellor::http {
namespace {

namespace fs = std::filesystem;

// Range rows rely on these offsets: "Hello" is 0-4, "World" 7-11, the digits 14-23 and the newline
// 24. Changing the text means recomputing the Content-Range values and bodies below.
constexpr std::string_view kHello = "Hello, World! 0123456789\n";  // 25 bytes
// Must stay the same second as kMtimeText. The conditional tests also use the seconds just before
// and after it, written out by hand.
constexpr std::int64_t kMtime = 1704164645;                       // 2024-01-02T03:04:05Z
constexpr std::string_view kMtimeText = "Tue, 02 Jan 2024 03:04:05 GMT";

// A recorder that notes every file range it is asked to send.
class FileRangeRecorder : public ResponseRecorder {
 public:
  // Notes the call before forwarding it, so the base recorder still produces the body and a test
  // can check both what was requested and what came out.
  WriteResult WriteFileRange(std::shared_ptr<OpenFile> file, std::uint64_t offset,
                             std::uint64_t length) override {
    ranges.emplace_back(offset, length);
    return ResponseRecorder::WriteFileRange(std::move(file), offset, length);
  }
  // Pairs are offset and length, not first and last byte: the request range 3-4 appears here as
  // {3, 2}.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Gives each test its own directory holding hello.txt, so files, links and permission changes made
// by one test can't reach another.
class DiskFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, which is why this is a writable array and why
    // root_ is copied from it only after the call.
    char tmpl[] = "/tmp/pellor-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Write("hello.txt", kHello);
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing. Owner rights on the root are restored
    // first, because entries can't be removed from a directory without them.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Creates missing parent directories, replaces the file's content, pins its time to kMtime and
  // returns the full path.
  std::string Write(const std::string& rel, std::string_view data) {
    std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // the time is set. With a named stream still open, a later flush would move the modification
    // time again.
    std::ofstream(p, std::ios::binary) << data;
    SetMtime(p, kMtime);
    return p;
  }
  // Sets access and modification time to a whole second; it works on directories too. A failed
  // assertion returns from this helper only, and the calling test carries on.
  static void SetMtime(const std::string& p, std::int64_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  // Serves `file` (relative to the root) for a request built from the arguments.
  FileRangeRecorder Get(const std::string& file, std::string_view method = "GET",
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string_view target = "/f/hello.txt") {
    FileRangeRecorder rec;
    Request r = NewRequest(method, target);
    for (auto& [k, v] : headers) {
      // One list carries both kinds of header: "w:Etag" sets Etag on the response before serving,
      // as a caller of ServeFile might, while a plain name is added to the request.
      if (k.starts_with("w:")) {
        rec.Header().Set(k.substr(2), v);  // preset on the response
      } else {
        r.header.Add(k, v);
      }
    }
    // The file on disk comes from `file` alone. The request target is independent of it and
    // matters for the path checks and redirects, so tests of those pass a target of their own.
    ServeFile(rec, r, root_ + "/" + file);
    return rec;
  }

  std::string root_;
};

// The whole body must go out as one range call, offset 0 and length 25, and no Etag is made up
// when the caller set none. HEAD reports the same length but must not touch the file range path at
// all.
TEST_F(DiskFiles, WholeFile) {
  auto rec = Get("hello.txt");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), kHello);
  const auto& h = rec.header();
  EXPECT_EQ(h.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(h.Get("Content-Length"), "25");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("Last-Modified"), kMtimeText);
  EXPECT_FALSE(h.Has("Etag"));
  EXPECT_EQ(rec.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 25}}));

  auto head = Get("hello.txt", "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.header().Get("Content-Length"), "25");
  EXPECT_TRUE(head.ranges.empty());
}

TEST_F(DiskFiles, SingleRanges) {
  struct Case {
    std::string_view range;
    int status;
    std::string_view content_range, body;
  };
  // Ends past the file are clamped: 0-100 becomes 0-24, and a suffix of 100 starts at 0. A suffix
  // of 3 starts at 25 - 3 = 22. A suffix of 0 starts at 25 with length 0, so its last byte prints
  // as 25 + 0 - 1 = 24. Blanks and empty list items are skipped, and 30- is dropped because
  // another range overlaps. In the last row the ranges add up to 11 + 16 + 25 = 52 bytes, more
  // than 25, so the Range header is ignored.
  const Case kCases[] = {
      {"bytes=0-4", 206, "bytes 0-4/25", "Hello"},
      {"bytes=-3", 206, "bytes 22-24/25", "89\n"},
      {"bytes=20-", 206, "bytes 20-24/25", "6789\n"},
      {"bytes=0-100", 206, "bytes 0-24/25", kHello},
      {"bytes=-100", 206, "bytes 0-24/25", kHello},
      {"bytes=-0", 206, "bytes 25-24/25", ""},
      {"bytes= 7-11 ,", 206, "bytes 7-11/25", "World"},
      {"bytes=30-,0-1", 206, "bytes 0-1/25", "He"},
      {"bytes=", 200, "", kHello},
      {"bytes=0-10,5-20,0-24", 200, "", kHello},  // more than the whole file
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    auto rec = Get("hello.txt", "GET", {{"Range", std::string(c.range)}});
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.header().Get("Content-Range"), c.content_range);
    EXPECT_EQ(rec.body(), c.body);
    // Partial answers state the length of the part, not of the file, so the expected value comes
    // from the expected body.
    EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(DiskFiles, UnsatisfiableRanges) {
  struct Case {
    std::string_view range, content_range, body;
  };
  // Two kinds of failure give 416. Well-formed ranges that all start at or after byte 25 also get
  // Content-Range with the file size; malformed ones do not. The unit is matched case-sensitively,
  // and one bad item spoils the list: "bytes=-1,30-,zz" fails although its first range could be
  // served.
  const Case kCases[] = {
      {"bytes=30-", "bytes */25", "invalid range: failed to overlap\n"},
      {"bytes=25-,40-50", "bytes */25", "invalid range: failed to overlap\n"},
      {"Bytes=0-1", "", "invalid range\n"},
      {"items=0-1", "", "invalid range\n"},
      {"bytes=5", "", "invalid range\n"},
      {"bytes=--5", "", "invalid range\n"},
      {"bytes=-5-", "", "invalid range\n"},
      {"bytes=5-2", "", "invalid range\n"},
      {"bytes=x-2", "", "invalid range\n"},
      {"bytes=-1,30-,zz", "", "invalid range\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    // Cache-Control and Etag are preset so that the loop below can show the error path removing
    // them. Last-Modified needs no preset, as the file has a modification time of its own.
    auto rec = Get("hello.txt", "GET",
                   {{"Range", std::string(c.range)}, {"w:Cache-Control", "no-store"},
                    {"w:Etag", "\"e\""}});
    EXPECT_EQ(rec.status(), 416);
    EXPECT_EQ(rec.body(), c.body);
    const auto& h = rec.header();
    EXPECT_EQ(h.Get("Content-Range"), c.content_range);
    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    for (auto k : {"Last-Modified", "Cache-Control", "Etag", "Content-Length"}) {
      EXPECT_FALSE(h.Has(k)) << k;
    }
  }
}

// No range can overlap zero bytes, so the rule applied to 25 bytes would give 416 here. An empty
// file gets a plain 200 instead.
TEST_F(DiskFiles, EmptyFileIgnoresUnsatisfiableRange) {
  Write("empty.txt", "");
  auto rec = Get("empty.txt", "GET", {{"Range", "bytes=0-"}});
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "");
  EXPECT_EQ(rec.header().Get("Content-Length"), "0");
}

TEST_F(DiskFiles, MultipartRanges) {
  auto rec = Get("hello.txt", "GET", {{"Range", "bytes=0-1,3-4"}});
  ASSERT_EQ(rec.status(), 206);
  std::string ctype = rec.header().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // The length is checked before substr takes the boundary, which is 60 hex digits. The value
  // differs between answers, so the expected body has to be built from the one received.
  ASSERT_TRUE(ctype.starts_with(prefix) && ctype.size() == prefix.size() + 60) << ctype;
  const std::string b = ctype.substr(prefix.size());
  ASSERT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << ctype;
  // The first delimiter has no CRLF before it, each later one does, and the closing one adds "--".
  // Each part repeats the file's own Content-Type, since the outer header now names the multipart
  // type.
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/25\r\n" +
                           "Content-Type: text/plain; charset=utf-8\r\n\r\nHe" + "\r\n--" + b +
                           "\r\nContent-Range: bytes 3-4/25\r\n" +
                           "Content-Type: text/plain; charset=utf-8\r\n\r\nlo" + "\r\n--" + b +
                           "--\r\n";
  EXPECT_EQ(rec.body(), want);
  EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(rec.header().Has("Content-Range"));
  // Only file bytes go through range calls, one call per part; the delimiters and part headers
  // between them do not appear here.
  EXPECT_EQ(rec.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {3, 2}}));

  // Another answer gets another boundary; HEAD gets the length and no body.
  auto head = Get("hello.txt", "HEAD", {{"Range", "bytes=0-1,3-4"}});
  EXPECT_NE(head.header().Get("Content-Type"), ctype);
  // The lengths agree although the boundaries differ, because the boundary has a fixed size. HEAD
  // must compute this length without sending the parts.
  EXPECT_EQ(head.header().Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head.body(), "");
}

// A 3 MiB file (3,145,728 bytes) must still be one range call covering everything. The preset
// Content-Type has to win over whatever the name or content would suggest.
TEST_F(DiskFiles, LargeFileIsStreamedByRange) {
  std::string big(3 << 20, 'x');
  Write("big.bin", big);
  auto rec = Get("big.bin", "GET", {{"w:Content-Type", "application/zip"}});
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/zip");
  EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(rec.ranges,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, big.size()}}));
  EXPECT_EQ(rec.body().size(), big.size());
}

TEST_F(DiskFiles, ConditionalRequests) {
  // One second either side of kMtimeText, the smallest step an HTTP date can express.
  const std::string before = "Tue, 02 Jan 2024 03:04:04 GMT";
  const std::string after = "Tue, 02 Jan 2024 03:04:06 GMT";
  struct Case {
    std::string_view name;
    std::string_view method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string_view body;
  };
  // The expected bodies are views into this string, so it has to outlive the table.
  const std::string hello(kHello);
  // A time equal to If-Modified-Since counts as unmodified, one second earlier does not. All three
  // HTTP date forms are accepted, an unparsable date is ignored, and the condition has no effect
  // on POST. If-Range needs the exact date: even a later one drops the Range and yields the full
  // 200. An entity tag in If-Range can't match when the response has none.
  const Case kCases[] = {
      {"ims equal", "GET", {{"If-Modified-Since", std::string(kMtimeText)}}, 304, ""},
      {"ims later", "HEAD", {{"If-Modified-Since", after}}, 304, ""},
      {"ims earlier", "GET", {{"If-Modified-Since", before}}, 200, hello},
      {"ims rfc850", "GET", {{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304, ""},
      {"ims asctime", "GET", {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, 304, ""},
      {"ims garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200, hello},
      {"ims on post", "POST", {{"If-Modified-Since", after}}, 200, hello},
      {"ius earlier", "GET", {{"If-Unmodified-Since", before}}, 412, ""},
      {"ius equal", "GET", {{"If-Unmodified-Since", std::string(kMtimeText)}}, 200, hello},
      {"if-range date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", std::string(kMtimeText)}},
       206, "He"},
      {"if-range other date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", after}}, 200, hello},
      {"if-range etag without etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200,
       hello},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Get("hello.txt", c.method, c.headers);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    const auto& h = rec.header();
    // With no Etag on the response, a 304 keeps Last-Modified as its validator. The EntityTags
    // test shows the opposite case, where it is left out.
    if (c.status == 304) {
      EXPECT_EQ(h.Get("Last-Modified"), kMtimeText);
      EXPECT_FALSE(h.Has("Content-Type"));
      EXPECT_FALSE(h.Has("Content-Length"));
    }
    if (c.status == 412) {
      EXPECT_EQ(h.Get("Last-Modified"), kMtimeText);
      EXPECT_FALSE(h.Has("Content-Type"));
    }
  }
}

TEST_F(DiskFiles, ErrorsMapAndDropContentHeaders) {
  Write("dir/inner.txt", "x");
  ::symlink("loop", (root_ + "/loop").c_str());
  struct Case {
    std::string_view file, target;
    int status;
    std::string_view body;
  };
  // A path that continues below a regular file counts as not found. The link points to itself, so
  // opening it fails with an error that is neither "missing" nor "forbidden" and falls through to
  // 500. The last two rows name a file that exists, so only the request path can cause the 400; a
  // backslash separates path elements there just as a slash does.
  const Case kCases[] = {
      {"missing.txt", "/f/missing.txt", 404, "404 page not found\n"},
      {"hello.txt/x", "/f/hello.txt/x", 404, "404 page not found\n"},
      {"loop", "/f/loop", 500, "500 Internal Server Error\n"},
      {"hello.txt", "/f/../hello.txt", 400, "invalid URL path\n"},
      {"hello.txt", "/f/a\\..\\b", 400, "invalid URL path\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    FileRangeRecorder rec;
    Request r = NewRequest("GET", "/");
    // The path is assigned after the request is built, so ".." and the backslashes reach ServeFile
    // exactly as written.
    r.path = std::string(c.target);
    for (auto k : {"Cache-Control", "Etag", "Last-Modified", "Content-Encoding"}) {
      rec.Header().Set(k, "preset");
    }
    ServeFile(rec, r, root_ + "/" + std::string(c.file));
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    const auto& h = rec.header();
    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
    for (auto k : {"Cache-Control", "Etag", "Last-Modified", "Content-Encoding"}) {
      EXPECT_FALSE(h.Has(k)) << k;
    }
  }
}

// Mode 0 makes opening fail with a permission error, which maps to 403. TearDown can still delete
// the file, since unlinking needs rights on the directory and not on the file.
TEST_F(DiskFiles, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string p = Write("secret.txt", "s");
  ::chmod(p.c_str(), 0);
  auto rec = Get("secret.txt");
  EXPECT_EQ(rec.status(), 403);
  EXPECT_EQ(rec.body(), "403 Forbidden\n");
}

TEST_F(DiskFiles, DirectoriesAndIndex) {
  Write("site/index.html", "<p>index</p>");
  Write("list/b.txt", "b");
  Write("list/a dir/x", "x");
  Write("list/c:d", "c");
  Write("list/<t>&.txt", "t");
  Write("list/q?#.txt", "q");
  // Creating entries updates the directory's own time, so this has to follow the last Write into
  // it. The Last-Modified and 304 checks on the listing depend on it.
  SetMtime(root_ + "/list", kMtime);
  {
    // The redirect is decided from the request path alone: the file named here is hello.txt. The
    // query string is carried over to the new location.
    auto rec = Get("hello.txt", "GET", {}, "/f/x/index.html?v=1");
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.header().Get("Location"), "./?v=1");
    EXPECT_FALSE(rec.header().Has("Content-Type"));
    EXPECT_EQ(rec.body(), "");
  }
  {
    // The location is relative, the last path element plus a slash, so it resolves correctly
    // wherever the handler is mounted.
    auto rec = Get("site", "GET", {}, "/f/site");
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.header().Get("Location"), "site/");
  }
  {
    auto rec = Get("site/", "GET", {}, "/f/site/");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), "<p>index</p>");
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
  }
  {
    // With no index.html the directory is listed. The listing carries the directory's modification
    // time but does not offer byte ranges.
    auto rec = Get("list/", "GET", {}, "/f/list/");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(rec.header().Get("Last-Modified"), kMtimeText);
    EXPECT_FALSE(rec.header().Has("Accept-Ranges"));
    // Link targets are percent-encoded and link texts HTML-escaped, each by its own rules. An
    // unencoded "?" or "#" would start a query or fragment, and "c:d" gets "./" in front because a
    // browser would otherwise read "c:" as a URL scheme.
    EXPECT_EQ(rec.body(),
              "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
              "<a href=\"%3Ct%3E&.txt\">&lt;t&gt;&amp;.txt</a>\n"
              "<a href=\"a%20dir/\">a dir/</a>\n"
              "<a href=\"b.txt\">b.txt</a>\n"
              "<a href=\"./c:d\">c:d</a>\n"
              "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
              "</pre>\n");
  }
  {
    // Listings answer If-Modified-Since too, compared with the directory's time.
    auto rec = Get("list/", "GET", {{"If-Modified-Since", std::string(kMtimeText)}}, "/f/list/");
    EXPECT_EQ(rec.status(), 304);
  }
}

TEST(ServeContentBytes, EntityTags) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // If-None-Match compares weakly, so W/"abc" matches "abc"; If-Match and If-Range compare
  // strongly, so it does not. A matching If-None-Match gives 304 for GET and HEAD but 412 for
  // POST. Tags take precedence over dates: the If-Modified-Since in the "miss" row would give 304
  // by itself, and the If-Unmodified-Since beside If-Match, a day before the file's time, would
  // give 412.
  const Case kCases[] = {
      {"inm weak match", "GET", {{"If-None-Match", "W/\"abc\""}}, 304},
      {"inm list", "GET", {{"If-None-Match", "\"x\", \"abc\""}}, 304},
      {"inm star", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"inm on post", "POST", {{"If-None-Match", "\"abc\""}}, 412},
      {"inm miss ignores ims", "GET",
       {{"If-None-Match", "\"xyz\""}, {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}}, 200},
      {"im strong", "GET", {{"If-Match", "\"abc\""}}, 200},
      {"im star", "PUT", {{"If-Match", "*"}}, 200},
      {"im list", "GET", {{"If-Match", " \"x\" ,\"abc\""}}, 200},
      {"im weak never matches", "GET", {{"If-Match", "W/\"abc\""}}, 412},
      {"im miss", "GET", {{"If-Match", "\"x\""}}, 412},
      {"im beats ius", "GET",
       {{"If-Match", "\"abc\""}, {"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200},
      {"if-range strong", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 206},
      {"if-range weak", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "W/\"abc\""}}, 200},
  };
  const timefmt::Instant mtime{kMtime, 500'000'000, 0};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    Request r = NewRequest(c.method, "/doc");
    for (auto& [k, v] : c.headers) r.header.Add(k, v);
    // The entity tag compared with the request is the one the caller has put on the response, so
    // it must be set before the call.
    rec.Header().Set("Etag", "\"abc\"");
    rec.Header().Set("Cache-Control", "no-cache");
    rec.Header().Set("Content-Encoding", "identity");
    ServeContentBytes(rec, r, "doc.txt", mtime, kHello);
    EXPECT_EQ(rec.status(), c.status);
    const auto& h = rec.header();
    // Checked for every status, 412 included: a failed precondition leaves the caller's headers
    // alone, unlike the plain-text error answers.
    EXPECT_EQ(h.Get("Etag"), "\"abc\"");
    EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
    if (c.status == 304) {
      // The Etag already identifies the content, so the 304 omits Last-Modified even though a
      // modification time was given.
      EXPECT_FALSE(h.Has("Last-Modified"));
      EXPECT_FALSE(h.Has("Content-Encoding"));
      EXPECT_FALSE(h.Has("Content-Type"));
      EXPECT_EQ(rec.body(), "");
    }
    if (c.status == 200) {
      EXPECT_EQ(rec.body(), kHello);
      EXPECT_FALSE(h.Has("Content-Length"));  // encoded whole answers carry no length
    }
    // A partial answer does state its length, even with Content-Encoding set.
    if (c.status == 206) {
      EXPECT_EQ(h.Get("Content-Length"), "2");
    }
  }
}

TEST(ServeContentBytes, ContentTypeChoice) {
  struct Case {
    std::string_view name, content;
    bool nil_type;
    std::string_view want;
  };
  // The extension decides first, ignoring case. "x.map" and the names without an extension fall
  // back to inspecting the bytes: readable text, control bytes and an HTML tag each give a
  // different type.
  const Case kCases[] = {
      {"a.css", "x", false, "text/css; charset=utf-8"},
      {"A.CSS", "x", false, "text/css; charset=utf-8"},
      {"x.map", "{\"v\":3}", false, "text/plain; charset=utf-8"},
      {"noext", "\x01\x02", false, "application/octet-stream"},
      {"page", "<html><body>", false, "text/html; charset=utf-8"},
      {"a.css", "x", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder rec;
    Request r = NewRequest("GET", "/");
    // A nil header is present but has no value. That suppresses both the extension lookup and the
    // sniffing, so Has stays true while Get returns an empty string.
    if (c.nil_type) rec.Header().SetNil("Content-Type");
    ServeContentBytes(rec, r, c.name, timefmt::Instant::Zero(), c.content);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.header().Get("Content-Type"), c.want);
    EXPECT_EQ(rec.header().Has("Content-Type"), true);
    EXPECT_FALSE(rec.header().Has("Last-Modified"));
  }
  // The Unix epoch counts as "no time" too.
  ResponseRecorder rec;
  Request r = NewRequest("GET", "/");
  ServeContentBytes(rec, r, "a.txt", timefmt::Instant{0, 0, 0}, "x");
  EXPECT_FALSE(rec.header().Has("Last-Modified"));
}

TEST(TypeByExtension, Table) {
  struct Case {
    std::string_view name, want;
  };
  // Only the part after the last dot of the last path element counts: "x.tar.gz" is gzip,
  // "app.js.map" is unknown, and the dot in "dir.d/file" belongs to the directory. A name that is
  // nothing but an extension, such as ".css", still matches.
  const Case kCases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"a.htm", "text/html; charset=utf-8"},
      {"x.js", "text/javascript; charset=utf-8"}, {"x.mjs", "text/javascript; charset=utf-8"},
      {"x.json", "application/json"},         {"x.svg", "image/svg+xml"},
      {"x.png", "image/png"},                 {"x.jpg", "image/jpeg"},
      {"x.wasm", "application/wasm"},         {"x.xml", "text/xml; charset=utf-8"},
      {"x.avif", "image/avif"},               {"x.webp", "image/webp"},
      {"x.pdf", "application/pdf"},           {"x.gif", "image/gif"},
      {"DEPLOYMENT.md", "text/markdown; charset=utf-8"},
      {"x.txt", "text/plain; charset=utf-8"}, {"X.TXT", "text/plain; charset=utf-8"},
      {"scripts.zip", "application/zip"},     {"favicon.ico", "image/vnd.microsoft.icon"},
      {"x.csv", "text/csv; charset=utf-8"},   {"x.tar.gz", "application/gzip"},
      {"x.woff2", "font/woff2"},              {"x.woff", "font/woff"},
      {"x.ttf", "font/ttf"},                  {"app.js.map", ""},
      {"site.webmanifest", ""},               {"noext", ""},
      {"dir.d/file", ""},                     {".css", "text/css; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.want);
  }
}

// Builds a small tree with an index at the root and none in assets, so both directory answers can
// be tested. The contents are string literals, which meet Add's requirement that the data outlive
// the tree.
class TreeFiles : public testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<StaticTree>();
    t->Add("index.html", "<!doctype html><div id=\"root\"></div>");
    t->Add("assets/app.js", "console.log(1)");
    t->Add("assets/style.css", "body{}");
    t->Add("sub/readme.md", "# r");
    t->Add("blob.map", "\x01\x02\x03");
    tree_ = t;
    files_ = FileServer(tree_);
  }

  ResponseRecorder Get(std::string_view target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    ResponseRecorder rec;
    Request r = NewRequest("GET", target);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    files_(rec, r);
    return rec;
  }

  std::shared_ptr<StaticTree> tree_;
  Handler files_;
};

TEST_F(TreeFiles, Answers) {
  struct Case {
    std::string_view target;
    int status;
    std::string_view location_or_type;
  };
  // Redirects are relative to the request path: from "/assets/app.js/", the location "../app.js"
  // leads back to "/assets/app.js". "%FF" decodes to a byte that is not valid UTF-8, and that path
  // gives 500 rather than 404.
  const Case kCases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 301, "./"},
      {"/index.html?x=1", 301, "./?x=1"},
      {"/assets", 301, "assets/"},
      {"/assets?v=2", 301, "assets/?v=2"},
      {"/assets/", 200, "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"/assets/style.css", 200, "text/css; charset=utf-8"},
      {"/assets/app.js/", 301, "../app.js"},
      {"/blob.map", 200, "application/octet-stream"},
      {"/missing", 404, "text/plain; charset=utf-8"},
      {"/assets/app.js/x", 404, "text/plain; charset=utf-8"},
      {"/caf%FF", 500, "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    auto rec = Get(c.target);
    EXPECT_EQ(rec.status(), c.status);
    const auto& h = rec.header();
    // The last column is the Location for redirects and the Content-Type for every other status.
    EXPECT_EQ(c.status == 301 ? h.Get("Location") : h.Get("Content-Type"), c.location_or_type);
    // Tree files have no modification time, so none may be announced.
    EXPECT_FALSE(h.Has("Last-Modified"));
  }
  auto root = Get("/");
  EXPECT_EQ(root.body(), "<!doctype html><div id=\"root\"></div>");
  EXPECT_EQ(root.header().Get("Content-Length"), std::to_string(root.body().size()));
  EXPECT_EQ(root.header().Get("Accept-Ranges"), "bytes");

  auto listing = Get("/assets/");
  EXPECT_EQ(listing.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"app.js\">app.js</a>\n<a href=\"style.css\">style.css</a>\n</pre>\n");
}

TEST_F(TreeFiles, RangesAndConditionsWithoutModtime) {
  // The file has 14 bytes, and 0-6 are the seven letters of "console".
  auto part = Get("/assets/app.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "console");
  EXPECT_EQ(part.header().Get("Content-Range"), "bytes 0-6/14");

  // No modification time: date conditions are ignored, If-Range by date drops the Range.
  EXPECT_EQ(Get("/", {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}}).status(), 200);
  // The date in 2000 would fail with 412 for any file changed since; here there is no time to
  // compare it with.
  EXPECT_EQ(Get("/", {{"If-Unmodified-Since", "Tue, 02 Jan 2000 03:04:05 GMT"}}).status(), 200);
  EXPECT_EQ(Get("/assets/app.js", {{"Range", "bytes=0-6"},
                                   {"If-Range", "Tue, 02 Jan 2024 03:04:05 GMT"}})
                .status(),
            200);
}

TEST(StaticTree, Queries) {
  StaticTree t;
  t.Add("dist/index.html", "i");
  t.Add("dist/a/x.js", "x");
  t.Add("dist/a.txt", "t");
  t.Add("other.txt", "o");
  // Files below "dist" collapse into a single entry for the directory.
  EXPECT_EQ(t.List(""), (std::vector<std::string>{"dist/", "other.txt"}));
  // "a/" comes before "a.txt" although "." sorts before "/" in byte order, so the names are
  // ordered without their trailing slash.
  EXPECT_EQ(t.List("dist"), (std::vector<std::string>{"a/", "a.txt", "index.html"}));
  EXPECT_TRUE(t.IsDir(""));
  EXPECT_TRUE(t.IsDir("dist/a"));
  EXPECT_FALSE(t.IsDir("dist/a.txt"));
  // "dis" is a prefix of "dist" as text but not a whole path element, so neither IsDir nor Sub may
  // accept it.
  EXPECT_FALSE(t.IsDir("dis"));
  EXPECT_FALSE(t.Sub("nothing"));
  EXPECT_FALSE(t.Sub("dis"));
  // Paths in the subtree lose the "dist/" prefix, and files outside it can't be found. "a" exists
  // there only as a directory, so Find returns nothing for it.
  auto sub = t.Sub("dist");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Find("index.html"), std::optional<std::string_view>("i"));
  EXPECT_EQ(sub->Find("a/x.js"), std::optional<std::string_view>("x"));
  EXPECT_FALSE(sub->Find("other.txt"));
  EXPECT_FALSE(sub->Find("a"));
}

}  // namespace
}  // namespace pellor::http
