/*
 * Exercises the comment side of the storage engine against real files in temporary directories,
 * from the encoder and decoder up through append, list, delete and stats. The fixture tests share
 * one pattern: seed the comment file of a slug through writeComments or as raw text, run one
 * engine call, then check both the result and what the file holds. Later tests put threads on one
 * engine to check that appends hold their slug's lock while reads go on without it. The last two
 * tests form a pair: the parent starts this same binary again as a child that appends, kills it,
 * and compares the file with what the child had acknowledged.
 */
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "storage/engine.hpp"
#include "storage/errors.hpp"
#include "storage/internal.hpp"
#include "storage/storage_testing.hpp"

// POSIX leaves the declaration of environ to the program. KilledWriterLosesNothing walks it to
// copy the environment for its child.
extern char** environ;

// Inputs are written with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pellor::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The badges the engine gives by role: the tests expect kGreen for user, kBlue for operator and
// kRed for developer. A role such as guest gets an empty badge.
const std::string kGreen = "\xF0\x9F\x9F\xA2", kBlue = "\xF0\x9F\x94\xB5", kRed = "\xF0\x9F\x94\xB4";

// Parses a time stamp for a test. A bad literal is recorded as a failure with EXPECT, since the
// ASSERT macros cannot be used in a function that returns a value; the caller then goes on with a
// default Instant.
timefmt::Instant at(std::string_view rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timefmt::Instant{});
}

// Modification time in whole nanoseconds, so that a rewrite within the same second as the previous
// write can still show up as a change.
std::int64_t mtimeNanos(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// "c", 11 lower-case hex digits of milliseconds, "_", 16 lower-case hex digits.
bool isCommentID(std::string_view id) {
  auto hex = [](std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  // The length test comes first, so the fixed positions and substr calls after it stay in range.
  // The parts add up as 1 + 11 + 1 + 16 = 29, which puts the underscore at index 12 and the second
  // run of digits at 13 to 28.
  return id.size() == 29 && id[0] == 'c' && id[12] == '_' && hex(id.substr(1, 11)) && hex(id.substr(13));
}

bool sameComment(const Comment& a, const Comment& b) {
  // Instants compare equal whatever their offset, so 00:00+01:00 equals 23:00Z of the day before.
  // The offset therefore needs its own comparison to show that it survived a round trip.
  return a.ID == b.ID && a.Author == b.Author && a.Role == b.Role && a.Badge == b.Badge &&
         a.Content == b.Content && a.Timestamp == b.Timestamp &&
         a.Timestamp.offset_sec == b.Timestamp.offset_sec && a.TenantID == b.TenantID &&
         a.TenantSlug == b.TenantSlug && a.UserID == b.UserID;
}

// Gives each test its own directory and an engine opened on it, so no test sees another's files.
// Members are destroyed in reverse order: eng_ is declared after tmp_ and lets go of the engine
// before the directory object goes.
class CommentsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests can
  // dereference eng_ without checking it.
  void SetUp() override {
    auto e = New(tmp_.path());
    ASSERT_TRUE(e.has_value()) << e.error().message();
    eng_ = *e;
  }
  // The tests pass the slug in its stored form, such as "getting-started", even where the engine
  // call itself was given "Getting Started".
  std::string file(std::string_view slug) const { return internal::commentPath(*eng_, slug); }
  // A failed read is recorded as a test failure and comes back as an empty list, so callers can
  // use the result directly. The error text is evaluated only when the expectation fails.
  std::vector<Comment> list(std::string_view slug) {
    auto l = eng_->ListComments(slug);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l.value_or(std::vector<Comment>{});
  }

  TempDir tmp_;
  std::shared_ptr<Engine> eng_;
};

// Pins the exact bytes of the file format, then checks that the JSON form, the decoder and
// writeComments agree with it. A change to spacing, member order or escaping fails here first.
TEST(CommentsFile, WrittenByteForByte) {
  std::vector<Comment> in = {
      {"c2", "Bob <b&b>", "developer", kRed, "line1\nline2 \u2028 \"q\" \\", at("2024-05-01T10:00:00Z"),
       "t1", "", "u1"},
      {"c1", "Ann", "user", kGreen, "same time", at("2024-05-01T10:00:00Z"), "", "", ""},
      {"c9", "Old", "guest", "", "bad \xff byte", at("2024-05-01T09:00:00.120+02:00"), "", "acme", ""},
  };
  // The encoder keeps the order it is given: c2, c1, c9 come out that way although c9 is the
  // oldest. Sorting belongs to writeComments, checked further down.
  auto text = internal::encodeComments(in);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, R"([
  {
    "id": "c2",
    "author": "Bob \u003cb\u0026b\u003e",
    "role": "developer",
    "badge": ")" + kRed + R"(",
    "content": "line1\nline2 \u2028 \"q\" \\",
    "timestamp": "2024-05-01T10:00:00Z",
    "tenant_id": "t1",
    "user_id": "u1"
  },
  {
    "id": "c1",
    "author": "Ann",
    "role": "user",
    "badge": ")" + kGreen + R"(",
    "content": "same time",
    "timestamp": "2024-05-01T10:00:00Z"
  },
  {
    "id": "c9",
    "author": "Old",
    "role": "guest",
    "badge": "",
    "content": "bad \ufffd byte",
    "timestamp": "2024-05-01T09:00:00.12+02:00",
    "tenant_slug": "acme"
  }
]
)");
  EXPECT_EQ(internal::encodeComments({}).value_or(""), "[]\n");

  // The API's form of a comment is the file's.
  json::Array arr;
  for (const auto& c : in) arr.push_back(*ToJSON(c));
  EXPECT_EQ(*json::Encode(arr), *text);

  // Reading it back, as written or with member names in other cases, gives the same comments.
  std::string shouted = *text;
  // The quotes are part of each key, so only a complete quoted name is replaced. Upper case keeps
  // the length and no longer matches the search, which is what ends the inner loop.
  for (std::string_view key : {"\"id\"", "\"timestamp\"", "\"tenant_slug\""}) {
    std::string upper(key);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (std::size_t pos; (pos = shouted.find(key)) != std::string::npos;) shouted.replace(pos, key.size(), upper);
  }
  // The invalid byte was written as the replacement character and cannot come back as it was, so
  // the expected value changes for the comparison. It is put back afterwards so that the file test
  // again starts from the raw byte.
  in[2].Content = "bad \ufffd byte";
  for (const auto& encoded : {*text, shouted}) {
    auto back = internal::decodeComments(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(sameComment((*back)[i], in[i])) << i;
  }
  in[2].Content = "bad \xff byte";

  // The file holds the list sorted by instant, then by identifier.
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  ASSERT_TRUE(internal::writeComments(**eng, "doc", in).has_value());
  // 09:00 at +02:00 is 07:00Z, so c9 comes first. The other two share 10:00Z and fall back to the
  // identifier, c1 before c2, which reverses the input exactly.
  std::string want = *internal::encodeComments({in[2], in[1], in[0]});
  EXPECT_EQ(ReadFile(internal::commentPath(**eng, "doc")), want);
  EXPECT_EQ(in[0].ID, "c2") << "the caller's list is not reordered";
  struct stat st;
  ASSERT_EQ(::stat(internal::commentPath(**eng, "doc").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644);
}

// Comments that tie on instant and identifier keep the order they were given in.
TEST_F(CommentsTest, WriteSortIsStable) {
  std::vector<Comment> in;
  // Every fifth comment gets the earlier instant and "c0", which makes 8 early ones and 32 late
  // ones, and the author records the input position. A list this long matters because an unstable
  // sort can leave a short one in order by chance.
  for (int i = 0; i < 40; ++i) {
    const bool early = i % 5 == 0;
    in.push_back({early ? "c0" : "c1", std::to_string(i), "user", kGreen, "x",
                  at(early ? "2024-01-01T00:00:00Z" : "2024-01-02T00:00:00Z"), "", "", ""});
  }
  ASSERT_TRUE(internal::writeComments(*eng_, "doc", in).has_value());
  std::vector<std::string> want, got;
  // Expected order: the early group 0, 5, 10 up to 35, then the rest 1, 2, 3, 4, 6 and so on, each
  // group in input order.
  for (int i = 0; i < 40; i += 5) want.push_back(std::to_string(i));
  for (int i = 0; i < 40; ++i) {
    if (i % 5 != 0) want.push_back(std::to_string(i));
  }
  for (const auto& c : list("doc")) got.push_back(c.Author);
  EXPECT_EQ(got, want);
}

// Reading accepts what an edited file may hold: no file, blank text or null all mean an empty
// list, member names match in any case, and unknown members are ignored. It does not sort, so b,
// a, c comes back as b, a, c despite the dates. A badge is filled in from the role only when
// missing or empty; "*" is kept.
TEST_F(CommentsTest, ReadingIsLenient) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> ids, badges;
  } cases[] = {
      {"missing", std::nullopt, {}, {}},
      {"empty", "", {}, {}},
      {"blank", " \n\t", {}, {}},
      {"null", "null", {}, {}},
      {"empty array", "[]", {}, {}},
      {"any case, unknown members",
       R"([{"ID":"x","AUTHOR":"A","Role":"operator","Content":"c","TimeStamp":"2024-01-01T00:00:00+01:00","extra":[1]}])",
       {"x"},
       {kBlue}},
      {"file order kept, badges filled",
       R"([{"id":"b","timestamp":"2024-01-02T00:00:00Z","role":"user","badge":"*"},)"
       R"({"id":"a","timestamp":"2024-01-01T00:00:00Z","role":"guest"},)"
       R"({"id":"c","timestamp":"2024-01-03T00:00:00Z","role":"developer","badge":""}])",
       {"b", "a", "c"},
       {"*", "", kRed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file first, since the "missing" case writes none. Removing a file
    // that is not there is no error.
    fs::remove(file("doc"));
    if (c.content) WriteFile(file("doc"), *c.content);
    auto got = list("doc");
    std::vector<std::string> ids, badges;
    for (const auto& x : got) {
      ids.push_back(x.ID);
      badges.push_back(x.Badge);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(badges, c.badges);
  }
  // The table compares only identifiers and badges, so the fields matched through odd-case names
  // are checked here. Midnight at +01:00 is 23:00Z on the last day of 2023.
  WriteFile(file("doc"),
            R"([{"ID":"x","AUTHOR":"A","Role":"operator","Content":"c","TimeStamp":"2024-01-01T00:00:00+01:00"}])");
  auto got = list("doc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Author, "A");
  EXPECT_EQ(got[0].Content, "c");
  EXPECT_EQ(got[0].Timestamp, at("2023-12-31T23:00:00Z"));
  EXPECT_EQ(got[0].Timestamp.offset_sec, 3600) << "the stored offset is kept";
}

// A file that cannot be decoded must never be taken for an empty one, or the next write would
// replace it. Every operation has to report the damage and leave the bytes alone.
TEST_F(CommentsTest, DamagedFileFailsEveryOperationAndStaysUnchanged) {
  const std::string prefix = "storage: decode comments for \"doc\": ";
  struct Case {
    std::string content, msg;  // msg: the full message, or only the prefix when empty
  } cases[] = {
      {"{}", prefix + "json: cannot unmarshal object into value of type list of comments"},
      {"\"x\"", prefix + "json: cannot unmarshal string into value of type list of comments"},
      {"[1]", prefix + "json: cannot unmarshal number into value of type comment"},
      {R"([{"id":5}])", prefix + "json: cannot unmarshal number into field Comment.id of type string"},
      {R"([{"timestamp":"yesterday"}])", ""},
      {"[", ""},
      {"[] []", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(file("doc"), c.content);
    // DeleteAllComments is in the list although its result, an empty array, needs nothing from the
    // old contents: it still refuses to overwrite a file it cannot read.
    std::vector<errors::Error> errs = {
        eng_->ListComments("doc").error(),
        eng_->AppendComment("doc", {.Role = "user", .Content = "x"}).error(),
        eng_->DeleteComment("doc", "x").error(),
        eng_->DeleteAllComments("doc").error(),
        eng_->Stats("doc").error(),
    };
    for (const auto& e : errs) {
      if (c.msg.empty()) {
        EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
      } else {
        EXPECT_EQ(e.message(), c.msg);
      }
      // Callers tell bad input from a damaged file by the error kind, so a decoding error must not
      // match ErrInvalidComment.
      EXPECT_FALSE(errors::Is(e, ErrInvalidComment));
    }
    EXPECT_EQ(ReadFile(file("doc")), c.content);
  }
  // With a directory in the file's place the failure comes from the read step, not from decoding,
  // and the message names the path.
  fs::remove(file("doc"));
  fs::create_directory(file("doc"));
  auto err = eng_->ListComments("doc").error();
  EXPECT_EQ(err.message(), "storage: read comments for \"doc\": open " + file("doc") + ": not a regular file");
}

// The returned comment must be the one on disk, after normalising. Slug, author, role and content
// are trimmed and the role is lower-cased, but the tenant " t " is stored as given because it is
// matched exactly later.
TEST_F(CommentsTest, AppendStoresWhatItReturns) {
  // The engine takes its time from this replaceable function. The clock here reports an offset of
  // 7200 seconds; the stored comment keeps the same seconds and nanoseconds with offset 0, so the
  // instant does not move.
  eng_->Now = [] { return timefmt::Instant{1714557600, 123000000, 7200}; };
  auto c = eng_->AppendComment(" Getting Started ", {.Author = " Ann ", .Role = " User", .Content = " Hello ",
                                                     .TenantID = " t ", .TenantSlug = "acme", .UserID = "u-1"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(isCommentID(c->ID)) << c->ID;
  EXPECT_EQ(c->Author, "Ann");
  EXPECT_EQ(c->Role, "user");
  EXPECT_EQ(c->Badge, kGreen);
  EXPECT_EQ(c->Content, "Hello");
  EXPECT_EQ(c->Timestamp, (timefmt::Instant{1714557600, 123000000, 0}));
  EXPECT_EQ(c->Timestamp.offset_sec, 0);
  EXPECT_EQ(c->TenantID, " t ");
  auto stored = list("getting-started");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(sameComment(stored[0], *c));
  EXPECT_TRUE(fs::exists(eng_->CommentsDir() + "/getting-started-comments.json"));
  EXPECT_FALSE(fs::exists(eng_->DocsDir() + "/getting-started.md")) << "no document is needed";
}

TEST_F(CommentsTest, AppendNormalisesInput) {
  // 120 characters of four bytes each make 480 bytes. That the name is accepted shows the author
  // limit counts characters, not bytes.
  const std::string emoji120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  // A blank author becomes the role with a capital letter. CR LF and a lone CR each become one LF,
  // so "a\rb\r\r\nc" turns into "a\nb\n\nc": the middle run is one lone CR and one CR LF pair. The
  // content limit applies after that step: 4000 + 2 + 4191 is 8193 bytes as given but 8192 once
  // the pair is one byte. A caller's time stamp is converted to UTC, 05:04:05.5 at +02:00 becoming
  // 03:04:05.5Z.
  struct Case {
    std::string name;
    CommentInput in;
    std::string author, content;
    timefmt::Instant ts;
  } cases[] = {
      {"blank author", {.Author = "  ", .Role = "operator", .Content = "x"}, "Operator", "x", {}},
      {"120 emoji", {.Author = emoji120, .Role = "user", .Content = "x"}, emoji120, "x", {}},
      {"line endings",
       {.Role = "user", .Content = "\r\nHello\r\nWorld\r\n"}, "User", "Hello\nWorld", {}},
      {"lone CR", {.Role = "user", .Content = "a\rb\r\r\nc"}, "User", "a\nb\n\nc", {}},
      {"8192 bytes", {.Role = "user", .Content = std::string(8192, 'x')}, "User", std::string(8192, 'x'), {}},
      {"8193 bytes that normalise to 8192",
       {.Role = "user", .Content = std::string(4000, 'x') + "\r\n" + std::string(4191, 'x')},
       "User", std::string(4000, 'x') + "\n" + std::string(4191, 'x'), {}},
      {"caller instant",
       {.Role = "developer", .Content = "x", .Timestamp = at("2024-01-02T05:04:05.5+02:00")},
       "Developer", "x", at("2024-01-02T03:04:05.5Z")},
  };
  const timefmt::Instant clock{1714557600, 0, 0};
  eng_->Now = [&] { return clock; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = eng_->AppendComment("doc", c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Author, c.author);
    EXPECT_EQ(got->Content, c.content);
    // A zero instant in the table means the case sets no time stamp and expects the engine's
    // clock.
    EXPECT_EQ(got->Timestamp, c.ts.IsZero() ? clock : c.ts);
    EXPECT_EQ(got->Timestamp.offset_sec, 0);
  }
  // The caller's earlier instant sorts before the comments stamped by the clock.
  EXPECT_EQ(list("doc").front().Timestamp, at("2024-01-02T03:04:05.5Z"));
}

// Invalid input is refused before the slug's lock is taken or any file is touched: the
// calls run while the test holds the lock of "doc".
TEST_F(CommentsTest, BadInputTouchesNoFile) {
  const std::string ic = "storage: invalid comment: ", is = "storage: invalid slug: ",
                    ir = "storage: invalid role: ";
  // kind points at the error value that errors::Is must find, and msg is the complete text. The
  // literal "do\x01" "c" is split because a hex escape takes in every hex digit that follows, c
  // included. A no-break space counts as blank, so content made of it is empty. The last time
  // stamp is still in year 9999 locally, but 23:59:59 at -23:59 is 23:58:59Z on the first day of
  // year 10000.
  struct Case {
    std::string slug;
    CommentInput in;
    const errors::Error* kind;
    std::string msg;
  } cases[] = {
      {"a/b", {.Role = "user", .Content = "x"}, &ErrInvalidSlug, is + "slug \"a/b\" contains path separators"},
      {"..\\doc", {.Role = "user", .Content = "x"}, &ErrInvalidSlug,
       is + "slug \"..\\\\doc\" contains path separators"},
      {"do\x01" "c", {.Role = "user", .Content = "x"}, &ErrInvalidSlug,
       is + "slug \"do\\x01c\" contains control characters"},
      {std::string(241, 'd'), {.Role = "user", .Content = "x"}, &ErrInvalidSlug, is + "slug exceeds 240 bytes"},
      {"***", {.Role = "user", .Content = "x"}, &ErrInvalidSlug, is + "slug \"***\" has no usable characters"},
      {" ", {.Role = "user", .Content = "x"}, &ErrInvalidSlug, is + "slug is empty"},
      {"doc", {.Role = "admin", .Content = "x"}, &ErrInvalidRole,
       ir + "\"admin\" (want user, operator or developer)"},
      {"doc", {.Role = "", .Content = "x"}, &ErrInvalidRole, ir + "\"\" (want user, operator or developer)"},
      {"doc", {.Author = std::string(121, 'a'), .Role = "user", .Content = "x"}, &ErrInvalidComment,
       ic + "author exceeds 120 characters"},
      // A cut-off four-byte character counts one per byte: 119 + 2.
      {"doc", {.Author = std::string(119, 'a') + "\xF0\x9F", .Role = "user", .Content = "x"},
       &ErrInvalidComment, ic + "author exceeds 120 characters"},
      {"doc", {.Role = "user", .Content = ""}, &ErrInvalidComment, ic + "content is empty"},
      {"doc", {.Role = "user", .Content = " \r\n\t\u00a0"}, &ErrInvalidComment, ic + "content is empty"},
      {"doc", {.Role = "user", .Content = std::string(8193, 'x')}, &ErrInvalidComment,
       ic + "content exceeds 8192 bytes"},
      {"doc", {.Role = "user", .Content = "x", .Timestamp = at("9999-12-31T23:59:59-23:59")}, &ErrInvalidComment,
       ic + "timestamp outside the years 0000 to 9999"},
  };
  auto held = internal::lockFor(*eng_, "doc");
  ASSERT_TRUE(held.has_value());
  // The calls run on another thread so that one stuck on the held lock shows up as a timeout and
  // does not hang the test. An ASSERT in the lambda leaves only the lambda; the checks after it
  // still run.
  auto checks = std::async(std::launch::async, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.msg);
      auto got = eng_->AppendComment(c.slug, c.in);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.msg);
      EXPECT_TRUE(errors::Is(got.error(), *c.kind));
    }
    for (auto id : {"", "  \t"}) {
      auto del = eng_->DeleteComment("doc", id);
      ASSERT_FALSE(del.has_value());
      EXPECT_EQ(del.error().message(), ic + "comment id is empty");
      EXPECT_TRUE(errors::Is(del.error(), ErrInvalidComment));
    }
    auto del = eng_->DeleteComment("../doc", "c1");
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(errors::Is(del.error(), ErrInvalidSlug));
  });
  const bool finished = checks.wait_for(30s) == std::future_status::ready;
  // Must come before get(): if a call did wait for the lock, get() would otherwise block forever.
  held->unlock();
  EXPECT_TRUE(finished) << "validation waited for the slug's lock";
  checks.get();
  // Taking the lock creates the lock file, so that one name is allowed. Another name would mean a
  // refused call had begun to write.
  for (const auto& e : fs::directory_iterator(eng_->CommentsDir())) {
    EXPECT_EQ(e.path().filename(), internal::kLockFileName) << "only the test's own lock made a file";
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path() + "/docs"));
}

TEST_F(CommentsTest, EncodingFailureWritesNothing) {
  // A new comment's time stamp is checked before anything is read (see BadInputTouchesNoFile);
  // a stored one that cannot be written back (an edited file) fails the write instead.
  WriteFile(file("doc"), R"([{"id":"c1","role":"user","content":"old","timestamp":"2024-01-01T00:00:00+24:00"}])");
  const std::string before = ReadFile(file("doc"));
  // The offset +24:00 gets through the decoder but not the encoder, as the "encode comments"
  // prefix shows. The whole list is encoded before the file is replaced, so the old text must
  // still be there in full.
  auto got = eng_->AppendComment("doc", {.Role = "user", .Content = "x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("storage: encode comments for \"doc\": ")) << got.error().message();
  EXPECT_EQ(ReadFile(file("doc")), before);
}

TEST_F(CommentsTest, Delete) {
  // Two comments share the identifier c2 and differ in tenant, so the cases can show which one a
  // delete picks. The one-letter authors name the survivors: "AC" means B was removed.
  std::vector<Comment> seeded = {
      {"c1", "A", "user", kGreen, "one", at("2024-01-01T00:00:00Z"), "tenant-a", "", ""},
      {"c2", "B", "user", kGreen, "two", at("2024-01-02T00:00:00Z"), "", "", ""},
      {"c2", "C", "user", kGreen, "dup", at("2024-01-03T00:00:00Z"), "tenant-b", "", ""},
  };
  auto reset = [&] { ASSERT_TRUE(internal::writeComments(*eng_, "doc", seeded).has_value()); };
  auto authors = [&] {
    std::string s;
    for (const auto& c : list("doc")) s += c.Author;
    return s;
  };
  // No tenant means the identifier alone decides and the first match goes. With a tenant both must
  // match: c2 with "tenant-b" passes over B, whose tenant is empty, and removes C, leaving "AB".
  // An empty string is a real filter, so c1 of tenant-a is not found with it. Spaces around the
  // identifier are trimmed, but its case counts.
  struct Case {
    std::string name, id;
    std::optional<std::string> tenant;
    bool removed;
    std::string left;
  } cases[] = {
      {"padded id", "  c1\t", std::nullopt, true, "BC"},
      {"first of two equal ids", "c2", std::nullopt, true, "AC"},
      {"no such id", "c3", std::nullopt, false, "ABC"},
      {"case matters", "C1", std::nullopt, false, "ABC"},
      {"tenant matches", "c1", "tenant-a", true, "BC"},
      {"other tenant", "c1", "tenant-b", false, "ABC"},
      {"tenant picks the later duplicate", "c2", "tenant-b", true, "AB"},
      {"empty tenant matches only empty", "c2", "", true, "AC"},
      {"empty tenant vs set tenant", "c1", "", false, "ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::int64_t mtime = mtimeNanos(file("doc"));
    const std::string before = ReadFile(file("doc"));
    auto got = eng_->DeleteComment("doc", c.id, {c.tenant});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.removed);
    EXPECT_EQ(authors(), c.left);
    // Finding nothing is a success that returns false, and it must not write: both the bytes and
    // the modification time stay the same.
    if (!c.removed) {
      EXPECT_EQ(ReadFile(file("doc")), before);
      EXPECT_EQ(mtimeNanos(file("doc")), mtime) << "the file is not rewritten";
    }
  }
  ASSERT_TRUE(internal::writeComments(*eng_, "doc", {seeded[0]}).has_value());
  EXPECT_EQ(eng_->DeleteComment("doc", "c1").value_or(false), true);
  // Deleting the last comment leaves a file with an empty array, not a missing file. The call
  // after this one shows the other side: a delete on a slug without a file creates none.
  EXPECT_EQ(ReadFile(file("doc")), "[]\n");
  // The fallback true makes an error fail the check as well as a wrong result.
  EXPECT_EQ(eng_->DeleteComment("nothing-here", "c1").value_or(true), false);
  EXPECT_FALSE(fs::exists(file("nothing-here")));

  reset();
  ASSERT_TRUE(eng_->DeleteAllComments("Doc").has_value());
  EXPECT_EQ(ReadFile(file("doc")), "[]\n");
}

TEST_F(CommentsTest, ListWithinAScope) {
  ASSERT_TRUE(internal::writeComments(*eng_, "doc",
                                      {{"c1", "A", "user", kGreen, "one", at("2024-01-01T00:00:00Z"), "tenant-a", "", ""},
                                       {"c2", "B", "user", kGreen, "two", at("2024-01-02T00:00:00Z"), "", "", ""},
                                       {"c3", "C", "user", kGreen, "three", at("2024-01-03T00:00:00Z"), "tenant-b", "", ""}})
                  .has_value());
  // A scope without a tenant lists everything, while one holding an empty string lists only
  // comments that have no tenant. The two must stay distinct, or a caller with an empty tenant
  // would see the comments of all the others.
  struct Case {
    std::string name;
    CommentScope scope;
    std::string authors;
  } cases[] = {
      {"every comment", {}, "ABC"},
      {"one tenant", {"tenant-a"}, "A"},
      {"the empty tenant sees only comments without one", {""}, "B"},
      {"a tenant with no comments", {"tenant-z"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = eng_->ListComments("doc", c.scope);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::string authors;
    for (const auto& comment : *got) authors += comment.Author;
    EXPECT_EQ(authors, c.authors);
  }
}

// Checks the counts through their JSON text, so it also fixes which members are left out: with no
// comments there is neither a date nor a most active role.
TEST_F(CommentsTest, Stats) {
  auto c = [](std::string role, std::string ts) {
    return Comment{"id", "a", role, "", "x", at(ts), "", "", ""};
  };
  // On equal counts user wins over developer, and operator over developer. Unknown roles are
  // counted under their exact spelling but cannot be most active: two guests lose to one
  // developer, and with only unknown roles the member is absent. Dates compare as instants yet
  // print with their stored offset: 00:00 at +05:00 on 3 January is 19:00Z on the 2nd, still later
  // than the guest's 00:00Z that day.
  struct Case {
    std::string name;
    std::vector<Comment> comments;
    std::string json;
  } cases[] = {
      {"none", {}, R"({"total":0,"by_role":{}})"},
      {"one",
       {c("operator", "2024-01-01T00:00:00Z")},
       R"({"total":1,"by_role":{"operator":1},"latest_at":"2024-01-01T00:00:00Z",)"
       R"("oldest_at":"2024-01-01T00:00:00Z","most_active":"operator"})"},
      {"tie goes to user",
       {c("developer", "2024-01-02T00:00:00Z"), c("user", "2024-01-01T00:00:00Z"),
        c("developer", "2024-01-04T00:00:00Z"), c("user", "2024-01-03T00:00:00Z")},
       R"({"total":4,"by_role":{"developer":2,"user":2},"latest_at":"2024-01-04T00:00:00Z",)"
       R"("oldest_at":"2024-01-01T00:00:00Z","most_active":"user"})"},
      {"tie goes to operator",
       {c("operator", "2024-01-01T00:00:00Z"), c("developer", "2024-01-01T00:00:00Z"),
        c("operator", "2024-01-01T00:00:00Z"), c("developer", "2024-01-01T00:00:00Z"),
        c("operator", "2024-01-01T00:00:00Z"), c("developer", "2024-01-01T00:00:00Z")},
       R"({"total":6,"by_role":{"developer":3,"operator":3},"latest_at":"2024-01-01T00:00:00Z",)"
       R"("oldest_at":"2024-01-01T00:00:00Z","most_active":"operator"})"},
      {"unknown roles never win",
       {c("guest", "2024-01-01T00:00:00Z"), c("guest", "2024-01-02T00:00:00Z"),
        c("developer", "2024-01-03T00:00:00+05:00")},
       R"({"total":3,"by_role":{"developer":1,"guest":2},"latest_at":"2024-01-03T00:00:00+05:00",)"
       R"("oldest_at":"2024-01-01T00:00:00Z","most_active":"developer"})"},
      {"only unknown roles, offsets kept",
       {c("Guest", "2024-01-01T02:00:00+02:00"), c("admin", "2024-01-01T01:00:00Z")},
       R"({"total":2,"by_role":{"Guest":1,"admin":1},"latest_at":"2024-01-01T01:00:00Z",)"
       R"("oldest_at":"2024-01-01T02:00:00+02:00"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(file("doc"));
    if (!k.comments.empty()) {
      ASSERT_TRUE(internal::writeComments(*eng_, "doc", k.comments).has_value());
    }
    auto s = eng_->Stats("Doc");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    auto v = ToJSON(*s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*json::Encode(*v, {.indent = false, .final_newline = false}), k.json);
  }
  auto bad = eng_->Stats("a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidSlug));
}

// 64 threads with 50 appends each must leave 3200 comments. Each append reads, extends and
// replaces one file, so two that overlapped without the lock would lose one of them.
TEST_F(CommentsTest, ConcurrentAppendsLoseNothing) {
  constexpr int kThreads = 64, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = eng_->AppendComment("busy", {.Author = std::to_string(t), .Role = "user",
                                              .Content = std::to_string(i)});
        if (!r) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = list("busy");
  ASSERT_EQ(all.size(), std::size_t(kThreads * kEach));
  // Thread number and loop index make each author and content pair unique. Together with the size
  // check this rules out a duplicate that hides a loss.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : all) seen.emplace(c.Author, c.Content);
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kEach));
  EXPECT_TRUE(internal::decodeComments(ReadFile(file("busy"))).has_value());
}

// "Held" normalises to "held", so the first append needs the lock the test has taken, while the
// one to "other" must finish regardless.
TEST_F(CommentsTest, SlugsLockIndependently) {
  auto held = internal::lockFor(*eng_, "held");
  ASSERT_TRUE(held.has_value());
  auto blocked = std::async(std::launch::async, [&] {
    return eng_->AppendComment("Held", {.Role = "user", .Content = "waits"}).has_value();
  });
  auto other = std::async(std::launch::async, [&] {
    return eng_->AppendComment("other", {.Role = "user", .Content = "runs"}).has_value();
  });
  const bool otherDone = other.wait_for(30s) == std::future_status::ready;
  // Sampled while the lock is still held and after the other append has had its time. Sampling
  // after the unlock would prove nothing.
  const bool blockedDone = blocked.wait_for(0s) == std::future_status::ready;
  // The unlock has to precede the ASSERT. A future from std::async waits for its task when
  // destroyed, and held outlives both futures, so an early return with the lock still held would
  // hang on the blocked append.
  held->unlock();
  ASSERT_TRUE(otherDone) << "an append to another slug waited for this slug's lock";
  EXPECT_TRUE(other.get());
  EXPECT_FALSE(blockedDone) << "an append went ahead without its slug's lock";
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(list("held").size(), 1u);
}

TEST_F(CommentsTest, ReadsNeverWaitForTheLock) {
  ASSERT_TRUE(eng_->AppendComment("doc", {.Role = "user", .Content = "one"}).has_value());
  // Gives Stat and ListDocsDetailed a document to report, since both are checked for its comment
  // count too.
  WriteFile(eng_->DocsDir() + "/doc.md", "# Doc\n");
  auto held = internal::lockFor(*eng_, "doc");
  ASSERT_TRUE(held.has_value());
  auto reads = std::async(std::launch::async, [&] {
    auto listed = eng_->ListComments("doc");
    auto stats = eng_->Stats("doc");
    auto meta = eng_->Stat("doc");
    auto docs = eng_->ListDocsDetailed();
    // All four results are folded into one value, so the test thread can first see whether the
    // reads finished and only then whether they were right.
    return listed && listed->size() == 1 && stats && stats->Total == 1 && meta && meta->Comments == 1 && docs &&
           docs->size() == 1 && docs->front().Comments == 1;
  });
  const bool finished = reads.wait_for(30s) == std::future_status::ready;
  held->unlock();
  ASSERT_TRUE(finished) << "a read waited for the slug's lock";
  EXPECT_TRUE(reads.get());
}

// Readers run beside writers without the lock and still see whole files only: every read
// parses, and the count never goes down.
TEST_F(CommentsTest, ReadersBesideWritersSeeWholeVersions) {
  constexpr int kWriters = 4, kEach = 25, kReaders = 4;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Each reader tracks its own highest count. A missing file reads as an empty list, so
      // starting at 0 holds even before the first append lands.
      std::size_t last = 0;
      while (!done) {
        auto l = eng_->ListComments("busy");
        ++reads;
        if (!l || l->size() < last) {
          ++bad_reads;
          continue;
        }
        last = l->size();
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // A failed append goes into the same counter as a bad read, so the single check for zero
        // covers both.
        if (!eng_->AppendComment("busy", {.Role = "user", .Content = std::to_string(w) + "/" + std::to_string(i)})) {
          ++bad_reads;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have been joined, so the readers keep running for as long as files
  // are being replaced.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(list("busy").size(), std::size_t(kWriters * kEach));
  // An entry in the lock table must last only as long as a change uses it; otherwise the table
  // would grow with every slug ever written.
  EXPECT_EQ(internal::lockTableSize(*eng_), 0u) << "locks of finished changes stay in the table";
}

// Appends that meet on one slug are written together: each is stored exactly once, and the
// file is what the encoder writes for the sorted list, whichever way each batch was made (the
// kept text extended, or the file read again for a comment dated before the stored ones).
TEST_F(CommentsTest, AppendsTogetherAreStoredOnceInFileOrder) {
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        CommentInput in{.Role = "user", .Content = fmt::format("{}/{}", t, i)};
        // The middle append of each thread, i = 10, carries the old date, so 16 of the 320
        // comments belong at the front and cannot simply be added to the end.
        if (i == kEach / 2) in.Timestamp = at("2020-01-01T00:00:00Z");  // before everything
        if (!eng_->AppendComment("together", in)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto stored = list("together");
  ASSERT_EQ(stored.size(), std::size_t(kThreads * kEach));
  std::set<std::string> contents;
  for (const auto& c : stored) contents.insert(c.Content);
  EXPECT_EQ(contents.size(), stored.size());
  auto want = internal::encodeComments(stored);
  ASSERT_TRUE(want.has_value());
  // Compared as a bool, so a mismatch prints the message and not two complete files.
  EXPECT_TRUE(ReadFile(file("together")) == *want) << "the file is not the encoded sorted list";
  // Listing keeps file order, so the comparison above would also pass for an unsorted file. This
  // loop is what proves the order by time.
  for (std::size_t i = 1; i < stored.size(); ++i) {
    EXPECT_FALSE(stored[i].Timestamp < stored[i - 1].Timestamp) << "out of order at " << i;
  }
}

// The text an append keeps is used only while the file still holds it: a file replaced or
// rewritten in place by hand (same size, within the same instant) is read again, and the
// next append adds to what the hand wrote.
TEST_F(CommentsTest, AppendAfterAHandEditKeepsTheEdit) {
  ASSERT_TRUE(eng_->AppendComment("hand", {.Role = "user", .Content = "first"}));
  // Rewritten in place, same size: one letter of the content changed.
  std::string text = ReadFile(file("hand"));
  const auto at_first = text.find("first");
  ASSERT_NE(at_first, std::string::npos);
  text[at_first] = 'F';
  {
    // Opening for both input and output does not truncate, so the same file is overwritten in
    // place at its old length. Its size therefore gives the engine no hint that the text changed.
    std::ofstream out(file("hand"), std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ASSERT_TRUE(eng_->AppendComment("hand", {.Role = "user", .Content = "second"}));
  auto l = list("hand");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Content, "First");
  // Replaced by another file (a rename, as editors save).
  WriteFile(file("hand") + ".new", "[]\n");
  // The rename puts a different file with an empty list under the same name. The earlier two
  // comments are gone by that edit, so only the third may remain; text kept from the previous
  // append would bring them back.
  fs::rename(file("hand") + ".new", file("hand"));
  ASSERT_TRUE(eng_->AppendComment("hand", {.Role = "user", .Content = "third"}));
  l = list("hand");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Content, "third");
}

// Crash safety: a child process appends from several threads at once (so appends are written
// in batches) and acknowledges every comment whose append returned; it is killed at random
// moments. After every kill the file parses and holds every acknowledged comment exactly
// once, and temporary files are the only residue.
constexpr const char* kChildEnv = "PELLOR_STORAGE_CRASH_ROOT";
// Descriptor on which the child finds the write end of the parent's pipe. Both sides rely on this
// number.
constexpr int kAckFd = 3;

// The child's half. It ends by being killed; each _Exit code marks a different failure, and the
// parent reports every ordinary exit as an error, including the 0 after the loops run out. _Exit
// ends the process without running destructors while other threads are still appending.
TEST(StoreCrash, ChildAppendLoop) {
  const char* root = std::getenv(kChildEnv);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of KilledWriterLosesNothing";
  auto eng = New(root);
  if (!eng) std::_Exit(3);
  std::vector<std::thread> appenders;
  for (int t = 0; t < 8; ++t) {
    appenders.emplace_back([&eng, t] {
      for (int i = 0; i < 100000; ++i) {
        auto c = (*eng)->AppendComment("crash", {.Role = "operator", .Content = fmt::format("{} {}", t, i)});
        if (!c) std::_Exit(4);
        // One short line per write: lines from the threads do not mix in the pipe.
        const std::string line = c->ID + "\n";
        // The identifier is sent only after the append has returned, so each line the parent reads
        // stands for a comment that must be on disk. A kill between the two steps leaves a comment
        // stored but unacknowledged, which the parent accepts. At 30 bytes a line is far below the
        // size up to which pipe writes are atomic.
        if (::write(kAckFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
      }
    });
  }
  for (auto& t : appenders) t.join();
  std::_Exit(0);
}

// The parent's half: 50 rounds on the same directory, each with a fresh child. Acknowledged
// identifiers add up over the rounds, so every round also checks that earlier comments survived
// later crashes.
TEST(StoreCrash, KilledWriterLosesNothing) {
  TempDir tmp;
  auto eng = New(tmp.path());
  ASSERT_TRUE(eng.has_value());
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited copy of the variable, so that the child sees only the value added below.
    if (!std::string_view(*e).starts_with(kChildEnv)) envStore.emplace_back(*e);
  }
  envStore.push_back(std::string(kChildEnv) + "=" + tmp.path());
  std::vector<char*> envp;
  // The pointers go into the strings of envStore, so they are taken after its last push_back;
  // growing the vector later could move the strings. Everything execve needs is built before the
  // fork, because a child forked from a process with threads may do very little safely before
  // exec, and allocating is not part of it.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = "storage_test", filter = "--gtest_filter=StoreCrash.ChildAppendLoop";
  char* argv[] = {arg0.data(), filter.data(), nullptr};

  std::mt19937 rng(std::random_device{}());
  std::set<std::string> acked;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    // Close-on-exec keeps the original descriptors out of the new program. The copies made by dup2
    // do not carry the flag, so the child keeps just its standard output and kAckFd.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Replaces the child with this same binary, its test output sent to /dev/null. If execve
    // fails, _exit stops the child from going on as a second copy of the parent's test.
    if (pid == 0) {
      ::dup2(fds[1], kAckFd);
      ::dup2(devnull, 1);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(devnull);
    // Wait for the first acknowledgement, then let the child run a little longer.
    std::string got;
    char buf[4096];
    // Waiting for a complete line means each round acknowledges at least one comment. End of input
    // or an error here means the child stopped by itself, which the status check below reports.
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // A random pause of up to 8 milliseconds makes the kill land at different points of a write
    // from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Lines the child wrote before it died are still in the pipe. Reading reaches the end because
    // the parent closed its own write end and the child is gone.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended early, status " << status;
    // Takes complete lines only: from "a\nb\nc" it records a and b, and the unfinished c is not
    // held against the store.
    for (std::size_t pos = 0, nl; (nl = got.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      acked.insert(got.substr(pos, nl - pos));
    }

    // Read through the engine opened before the first child started, so it has to pick up what
    // other processes wrote to the file since.
    auto stored = (*eng)->ListComments("crash");
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    std::set<std::string> ids;
    for (const auto& c : *stored) ASSERT_TRUE(ids.insert(c.ID).second) << "comment " << c.ID << " stored twice";
    for (const auto& id : acked) ASSERT_TRUE(ids.count(id)) << "acknowledged comment " << id << " lost";
    // A killed writer may leave a temporary file behind, and these can pile up over the rounds.
    // Other names are unexpected.
    for (const auto& e : fs::directory_iterator((*eng)->CommentsDir())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "crash-comments.json" || name == internal::kLockFileName ||
                  name.starts_with(".pellor-tmp-"))
          << name;
    }
  }
  // 50 rounds with at least one new identifier each give this lower bound. It guards against a run
  // in which the checks above had nothing to compare.
  EXPECT_GE(acked.size(), 50u);
}

}  // namespace
}  // namespace pellor::storage
