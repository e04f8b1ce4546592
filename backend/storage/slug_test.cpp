/*
 * Checks slug making, slug validation and title extraction. Cases shared with the web client come
 * from one JSON object that is loaded on first use; those with invalid bytes or very long content
 * are written out here. The normalize vectors hold either an expected slug or an expected message,
 * and the test branches on which key is present.
 */
#include "storage/slug.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "storage/errors.hpp"
#include "storage/storage_testing.hpp"

namespace pellor::storage {
namespace {

// The shared slug vectors, also read by the web client's tests.
const json::Object& vectors() {
  static const json::Object v = [] {
    std::string text = testing::ReadFile(PELLOR_SOURCE_DIR "/testdata/slugs.json");
    EXPECT_FALSE(text.empty()) << "testdata/slugs.json missing";
    return json::Parse(text).value().as_object();
  }();
  return v;
}

std::string str(const json::Object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

TEST(Slugify, Vectors) {
  for (const auto& c : vectors().at("slugify").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(str(o, "in"));
    EXPECT_EQ(Slugify(str(o, "in")), str(o, "out"));
  }
}

TEST(Slugify, InvalidUTF8IsASeparator) {
  // Two invalid bytes in a row give a single hyphen, as any run of separators does. The literal is
  // split because "b" is itself a hex digit.
  EXPECT_EQ(Slugify("a\xff\xfe" "b"), "a-b");
  EXPECT_EQ(Slugify("\xc3"), "");
}

TEST(NormalizeSlug, Vectors) {
  for (const auto& c : vectors().at("normalize").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(str(o, "in"));
    auto got = NormalizeSlug(str(o, "in"));
    if (o.contains("out")) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, str(o, "out"));
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), str(o, "error"));
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSlug));
    }
  }
}

TEST(NormalizeSlug, QuotesInvalidBytesOfTheRawInput) {
  // The slash is found before any slug is made, so this fails even though nothing usable is left
  // either. The message quotes the untrimmed input, leading blank included.
  auto got = NormalizeSlug(" \xff/");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "storage: invalid slug: slug \" \\xff/\" contains path separators");
  // An invalid byte alone is no error: it becomes a separator, and the trailing hyphen is dropped.
  EXPECT_EQ(NormalizeSlug("doc\xff").value_or(""), "doc");
}

TEST(IsCanonicalSlug, Vectors) {
  for (const auto& c : vectors().at("canonical").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(str(o, "in"));
    EXPECT_EQ(IsCanonicalSlug(str(o, "in")), o.at("want").as_bool());
  }
}

TEST(TitleizeSlug, Vectors) {
  for (const auto& c : vectors().at("titleize").as_array()) {
    const auto& o = c.as_object();
    SCOPED_TRACE(str(o, "in"));
    EXPECT_EQ(TitleizeSlug(str(o, "in")), str(o, "out"));
  }
}

TEST(ExtractTitle, FirstHeading) {
  // The padding leaves 8 bytes of the 65,536 scanned. "\n# Early" fills them exactly, so " and
  // long" is cut off. With five blanks after the "#", the eighth byte is C3, the first half of a
  // two-byte character, and the title is that lone byte.
  const std::string pad(65536 - 8, 'x');
  struct Case {
    std::string content;
    std::string want;  // "My Notes" is the slug's own title
  } cases[] = {
      {"# Welcome\nbody", "Welcome"},
      {"## Sub ##", "Sub"},
      {"# Notes#", "Notes"},
      {"intro\n### Third level", "Third level"},
      {"###### Six", "Six"},
      {"# Title #\r\n", "Title #"},
      {"text\r\n## Windows ##\r\nmore", "Windows ##"},
      {"#   Spaced   title   ", "Spaced   title"},
      {"#\tTab", "Tab"},
      {"# a # b #", "a # b"},
      {"# ###", "#"},
      {"# H\xc3\xa9llo w\xc3\xb6rld", "H\xc3\xa9llo w\xc3\xb6rld"},
      {"# \xc2\xa0Title\xc2\xa0", "Title"},
      {"```\n# In code\n```", "In code"},
      // Only the first match counts, even when it trims to nothing.
      {"#  \n# Real", "My Notes"},
      {"#\t\t\n# Real", "My Notes"},
      {"# \r\n# Real", "My Notes"},
      // A single blank and then the line end is no match at all.
      {"# \n# Real", "Real"},
      {"####### Seven\n###### Six", "Six"},
      {"####### Seven", "My Notes"},
      {"#NoSpace", "My Notes"},
      {"  # Indented", "My Notes"},
      {"Title\n=====", "My Notes"},
      {"", "My Notes"},
      {"no heading", "My Notes"},
      // Only the first 65,536 bytes are examined; the cut may split a character.
      {pad + "\n# Early", "Early"},
      {pad + "\n# Early and long", "Early"},
      {std::string(65536, 'x') + "\n# Late", "My Notes"},
      {pad + "\n#     \xc3\xa9", "\xc3"},
  };
  // Carriage returns explain the "Windows ##" case: the pattern's line end lies after the \r, so
  // the closing "##" is not at the end and stays, while trimming removes the \r. For "# ###" the
  // capture needs at least one character, so one "#" is left as the title.
  for (const auto& c : cases) {
    // Shortened because some cases carry 64 KiB of padding.
    SCOPED_TRACE(c.content.substr(0, 40));
    EXPECT_EQ(ExtractTitle(c.content, "my-notes"), c.want);
  }
}

}  // namespace
}  // namespace pellor::storage
