/*
 * Checks the text functions against tables that pair an input with its exact result. Inputs are
 * spelled as byte escapes so that truncated, overlong and stray sequences can be given exactly,
 * and SCOPED_TRACE names the row that failed. The rows sit mostly on borders: the limits of the
 * encoding, characters that look like spaces but are not, and letters whose folding is irregular.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

namespace pellor::text {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string_view in;
    char32_t cp;
    std::size_t len;
  };
  const Case kCases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x98\xba", 0x263A, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xff", kReplacement, 1},
      {"\x80", kReplacement, 1},
      {"\xc0\xaf", kReplacement, 1},          // overlong '/'
      {"\xe0\x80\xaf", kReplacement, 1},      // overlong, three bytes
      {"\xf0\x80\x80\xaf", kReplacement, 1},  // overlong, four bytes
      {"\xed\xa0\x80", kReplacement, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
      {"\xe2\x98", kReplacement, 1},          // truncated
      {"\xe2x\xba", kReplacement, 1},
      {"\xef\xbf\xbd", kReplacement, 3},  // a literal U+FFFD is three bytes
  };
  for (const auto& c : kCases) {
    // Quote turns the raw bytes into printable escapes, so a failing row can be read in the log.
    SCOPED_TRACE(Quote(c.in));
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.len, c.len);
  }
  EXPECT_FALSE(ValidUTF8("ok\xff"));
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  // Counts h, é, FF, E2 and 98: the truncated tail is two characters, not one.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff\xe2\x98"), 5u);

  std::string out;
  AppendRune(out, 0x1F600);
  AppendRune(out, 0xD800);
  // The surrogate 0xD800 cannot be encoded and comes out as EF BF BD.
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The row that begins with a zero byte passes its length, since a view made from a plain literal
  // would stop at the NUL. The truncated last row must give one escape per byte.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c'd`e", R"("a\"b\\c'd`e")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3\xa9 \xc3\xbc \xe2\x98\xba \xf0\x9f\x98\x80 \xef\xbf\xbd", "\"\xc3\xa9 \xc3\xbc \xe2\x98\xba \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format character
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Spaces, WhiteSpacePropertyAndTrimming) {
  // U+2000 and U+200A are the two ends of the range that IsSpace tests by comparison.
  for (char32_t cp : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                      0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // U+200B sits just past that range; being invisible does not make a character White_Space.
  for (char32_t cp : std::initializer_list<char32_t>{U'\u200B', U'\uFEFF', U'\u180E', U'x', U'\x1C'}) {
    EXPECT_FALSE(IsSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }

  struct Case {
    std::string_view in, both, left, right;
  };
  // Some literals are split in two because a \x escape swallows every hex digit that follows:
  // "\x80a" would read as a single escape.
  const Case kCases[] = {
      {"\xc2\xa0 x \n", "x", "x \n", "\xc2\xa0 x"},
      {" \t\r\n", "", "", ""},
      {"", "", "", ""},
      {"\xe3\x80\x80" "a b" "\xe2\x80\xa9", "a b", "a b\xe2\x80\xa9", "\xe3\x80\x80" "a b"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b",
       "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not White_Space
      {" \xa0", "\xa0", "\xa0", " \xa0"},  // a stray continuation byte is not a space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.both);
    EXPECT_EQ(TrimLeftSpace(c.in), c.left);
    EXPECT_EQ(TrimRightSpace(c.in), c.right);
  }
}

TEST(Case, SimpleMappingsAndFolding) {
  EXPECT_EQ(ToLower("HeLLo \xc3\x89\xc3\x9c"), "hello \xc3\xa9\xc3\xbc");
  // The literal is split before "e", which would otherwise become part of the \x9f escape.
  EXPECT_EQ(ToUpper("stra\xc3\x9f" "e"), "STRA\xc3\x9f" "E");  // ß has no simple upper case
  EXPECT_EQ(ToUpper("\xc5\xbf"), "S");                        // long s
  EXPECT_EQ(ToLower("A\xffZ"), "a\xef\xbf\xbdz");
  // One bad byte at the very end still sends the whole string through the decoding path, which
  // must map the leading ASCII in the same way.
  EXPECT_EQ(ToLower("ABC\xff"), "abc\xef\xbf\xbd");
  // The two bytes of É are left alone and only the X changes.
  EXPECT_EQ(AsciiLower("\xc3\x89X"), "\xc3\x89x");

  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case kCases[] = {
      {"Go", "GO", true},
      {"name2", "NAME2", true},
      {"k", "\xe2\x84\xaa", true},      // KELVIN SIGN
      {"s", "\xc5\xbf", true},          // LONG S
      {"S", "\xc5\xbf", true},
      {"\xcf\x83", "\xcf\x82", true},  // σ and ς
      {"\xce\xa3", "\xcf\x82", true},
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß and ẞ
      {"i", "\xc4\xb0", false},            // dotted capital I
      {"I", "\xc4\xb1", false},            // dotless i
      {"ss", "\xc3\x9f", false},           // no full folding
      {"ab", "abc", false},
      {"\xff", "\xef\xbf\xbd", true},  // both decode to U+FFFD
      {"a", "b", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Quote(c.a) + " vs " + Quote(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Folding has to be symmetric, so each pair is also tried the other way round.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(IsPrint, FollowsGoCategories) {
  // Includes U+FFFD itself, a combining accent (0x301) and a non-ASCII digit (0x660), so marks and
  // numbers are covered as well as letters.
  for (char32_t cp : std::initializer_list<char32_t>{' ', 'a', '~', 0xE9, 0x263A, 0x1F600, 0xFFFD, 0x301, 0x660}) {
    EXPECT_TRUE(IsPrint(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Past the controls and spaces come a private-use character (0xE000), an unassigned one (0x378)
  // and a value beyond Unicode (0x110000).
  for (char32_t cp : std::initializer_list<char32_t>{0x00, 0x7F, 0x85, 0xA0, 0x2028, 0x200B, 0xFEFF, 0xE000, 0x378, 0x110000}) {
    EXPECT_FALSE(IsPrint(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace pellor::text
