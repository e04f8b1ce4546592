/*
 * Pins the JSON layer to exact bytes: encoded text, parse and type error messages, and which
 * fields a failed read leaves alone. Encoding tests build values in code and compare the output
 * text, while reading tests parse raw JSON and then inspect the resulting value or pass its object
 * to the lookup and field readers. Most tests walk a table of rows, and an assertion that guards a
 * later access aborts the test, so a missing result is not dereferenced. The tests share no state,
 * but inside one test a variable is often reused, so the order of the reads matters there.
 */
#include "platform/json/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace pellor::json {
namespace {

// Drops indentation and the final newline so that tables can hold the bare value text. It unwraps
// the result without checking, so pass only values that encode; non-finite doubles have to go
// through Encode directly.
std::string Compact(const Value& v, bool html = true) {
  return Encode(v, EncodeOptions{.indent = false, .escape_html = html, .final_newline = false}).value();
}

// Runs each input through AppendString with and without HTML escaping, then through Encode, so the
// two routes cannot drift apart.
TEST(Encode, StringEscaping) {
  struct Case {
    std::string_view in;
    std::string_view html;     // with HTML escaping (the default)
    std::string_view no_html;  // without
  };
  const Case kCases[] = {
      {"<a&b>\xe2\x80\xa8\xff", R"("\u003ca\u0026b\u003e\u2028\ufffd")", R"("<a&b>\u2028\ufffd")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa9 \xc3\xa9\xf0\x9f\x98\x80", "\"\\u2029 \xc3\xa9\xf0\x9f\x98\x80\"", "\"\\u2029 \xc3\xa9\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const auto& c : kCases) {
    // Adds the row's text to a failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(c.html);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.html);
    // AppendString adds to what is already in the string, so the first result has to go before the
    // second call.
    out.clear();
    AppendString(out, c.in, {.escape_html = false});
    EXPECT_EQ(out, c.no_html);
    EXPECT_EQ(Compact(Value(String(c.in)), false), c.no_html);
  }
}

// Turning the short forms off affects backspace and form feed alone: the line feed in the same
// input still comes out as \n.
TEST(Encode, StringEscapingWithoutShortFormsForBackspaceAndFormFeed) {
  std::string out;
  AppendString(out, "a\b\f<\n", {.escape_html = false, .short_bf = false});
  EXPECT_EQ(out, R"("a\u0008\u000c<\n")");
}

TEST(Encode, Numbers) {
  struct Case {
    Value v;
    std::string_view want;
  };
  // The C++ type of each initialiser picks the stored number kind, hence the explicit int64 and
  // uint64 rows. The rows sit on both sides of the switch to exponent form: 1e20 is written as 21
  // plain digits and 1e21 is not, 0.000001 is plain and 1e-7 is not. Negative zero keeps its sign,
  // and the largest uint64 must keep all its digits, which a detour through double would lose.
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {0.000001234, "0.000001234"},
      {3e100, "3e+100"},
      {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Compact(c.v), c.want);
  }
  const struct {
    double d;
    std::string_view want;
  } kBad[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : kBad) {
    Object o;
    // The bad number sits two levels down, inside an array inside an object, so the error has to
    // travel out of nested encoding and arrive without any path added to its text.
    o["x"] = Array{1, c.d};
    auto r = Encode(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Uses one object to check member order, nested indentation and empty containers at different
// depths; members are expected in the order they are assigned here.
TEST(Encode, IndentedAndCompactLayout) {
  Object o;
  o["status"] = "ok";
  o["list"] = Array{1, Array{}, Object{}, nullptr, true};
  Object inner;
  inner["b"] = "<x>";
  o["inner"] = inner;
  o["empty"] = Object{};

  EXPECT_EQ(Encode(o).value(),
            "{\n"
            "  \"status\": \"ok\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"b\": \"\\u003cx\\u003e\"\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}\n");
  // The three options are independent: here the layout is compact and HTML characters stay raw,
  // yet the final newline remains.
  EXPECT_EQ(Encode(o, {.indent = false, .escape_html = false, .final_newline = true}).value(),
            "{\"status\":\"ok\",\"list\":[1,[],{},null,true],\"inner\":{\"b\":\"<x>\"},\"empty\":{}}\n");
  EXPECT_EQ(Encode(Array{}).value(), "[]\n");
}

TEST(Parse, SyntaxErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Input that stops early behaves as if one space followed it. Where a space is illegal, as after
  // "tru", "1." or a lone backslash in a string, the message blames ' '; where a space is
  // acceptable, as after "[1," or inside an open string, the message is "unexpected end of JSON
  // input". A leading zero is a complete number, so in "01" the 1 is reported as trailing text.
  // The stray byte 0xff is shown as the character U+00FF, whose UTF-8 form is C3 BF.
  const Case kCases[] = {
      {R"({"Age":3,})", "invalid character '}' looking for beginning of object key string"},
      {R"({'Age':3})", R"(invalid character '\'' looking for beginning of object key string)"},
      {R"({"Age":01})", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"A" 1})", "invalid character '1' after object key"},
      {R"({"a":1} trailing)", "invalid character 't' after top-level value"},
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {R"({"a":[1,)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"[\"a\tb\"]", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"[,]", "invalid character ',' looking for beginning of value"},
      {"\"a\" \"b\"", "invalid character '\"' after top-level value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Parse, ValuesStringsAndNumbers) {
  auto v = Parse(R"( {"s":"a\u00e9\ud83d\ude00\ud800x\/","i":-7,"u":18446744073709551615,"d":5.5,"e":1e2,
                     "big":99999999999999999999,"t":true,"n":null,"a":[],"o":{}} )");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("s").get_string(), "a\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/");
  // Each getter requires its exact kind, so these lines also check how numbers are classified:
  // integers that fit int64 use it, larger ones up to the uint64 maximum use uint64, and beyond
  // that double takes over. An exponent gives a double even for a whole value such as 1e2.
  EXPECT_EQ(o.at("i").get_int64(), -7);
  EXPECT_EQ(o.at("u").get_uint64(), 18446744073709551615u);
  EXPECT_EQ(o.at("d").get_double(), 5.5);
  EXPECT_EQ(o.at("e").get_double(), 100.0);
  EXPECT_EQ(o.at("big").get_double(), 1e20);
  EXPECT_TRUE(o.at("t").get_bool());
  EXPECT_TRUE(o.at("n").is_null());

  // Raw invalid UTF-8 inside a string is not an error; each bad byte becomes U+FFFD.
  auto bad = Parse("\"a\xff\xc3(\"");
  ASSERT_TRUE(bad.has_value());
  // C3 opens a two-byte sequence, but the parenthesis after it is no continuation byte, so C3
  // alone is replaced and the parenthesis survives.
  EXPECT_EQ(bad->get_string(), "a\xef\xbf\xbd\xef\xbf\xbd(");
}

// Only identical names merge, so "NAME" stays beside "name" and three members remain. The survivor
// must move to the later position because Member returns the last folded match: were "z" kept in
// the first slot, looking up "name" would find "NAME" and give "y".
TEST(Parse, DuplicateNamesKeepTheLastAtItsPosition) {
  auto v = Parse(R"({"name":"x","NAME":"y","other":1,"name":"z"})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->get_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(Compact(o), R"({"NAME":"y","other":1,"name":"z"})");
  EXPECT_EQ(Member(o, "name")->get_string(), "z");

  auto w = Parse(R"({"name":"x","NAME":"y"})");
  // The exact match "name" holds "x", yet the later "NAME" wins, since position counts for more
  // than exactness.
  EXPECT_EQ(Member(w->get_object(), "name")->get_string(), "y");
  EXPECT_EQ(Member(w->get_object(), "Name")->get_string(), "y");
}

// Depth 10000 is accepted and 10001 is refused. Both texts are balanced, so depth is the only
// thing that can fail.
TEST(Parse, NestingLimit) {
  std::string ok(10000, '[');
  ok.append(10000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  std::string deep(10001, '[');
  deep.append(10001, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid character '[' exceeded max depth");
}

TEST(DecodeOne, OneValueFromAStream) {
  struct Case {
    std::string_view in;
    std::string_view want;  // compact value, or the error text
    std::size_t consumed;
  };
  // The count includes skipped leading space but not what follows the value: two blanks plus seven
  // characters make 9, and "123 " uses 3. Text after a complete value is left alone, so "1x" and
  // "01" succeed here although Parse rejects trailing text. A cut-off "tru" is "unexpected EOF"
  // here, where Parse names a bad character.
  const Case kCases[] = {
      {R"({"Age":3} trailing)", R"({"Age":3})", 9},
      {R"(  {"a":1} {"a":2})", R"({"a":1})", 9},
      {"123 ", "123", 3},
      {"1x", "1", 1},
      {"01", "0", 1},
      {"true", "true", 4},
      {"", "EOF", 0},
      {" \n ", "EOF", 0},
      {R"({"a":)", "unexpected EOF", 0},
      {"tru", "unexpected EOF", 0},
      {"-", "unexpected EOF", 0},
      {"trailing", "invalid character 'a' in literal true (expecting 'u')", 0},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {R"({"a" 1})", "invalid character '1' after object key", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::size_t consumed = 0;
    auto r = DecodeOne(c.in, &consumed);
    if (r) {
      EXPECT_EQ(Compact(*r), c.want);
      // Compared on success only, so the zeros in the failing rows promise nothing about the count
      // after an error.
      EXPECT_EQ(consumed, c.consumed);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
      // The two ends of input are sentinels, told apart without reading their text.
      EXPECT_EQ(errors::Is(r.error(), ErrEOF), c.want == "EOF");
      EXPECT_EQ(errors::Is(r.error(), ErrUnexpectedEOF), c.want == "unexpected EOF");
    }
  }
  // The next value of the stream starts where the first ended.
  std::string_view stream = R"({"a":1} xtrailing)";
  std::size_t used = 0;
  ASSERT_TRUE(DecodeOne(stream, &used).has_value());
  // The first call used 7 bytes, so the rest begins with a blank, which the second call skips
  // before it meets the x.
  auto next = DecodeOne(stream.substr(used));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().message(), "invalid character 'x' looking for beginning of value");
}

// The Kelvin sign folds to k and the long s to s. Both take more bytes in UTF-8 than the letters
// they match, so a comparison must not rule names out by byte length. "autho" shows that a prefix
// is no match.
TEST(Member, FoldedMatching) {
  auto v = Parse(R"({"Author":"a","\u212aey":"kelvin","\u017fize":"long s"})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->get_object();
  EXPECT_EQ(Member(o, "author")->get_string(), "a");
  EXPECT_EQ(Member(o, "key")->get_string(), "kelvin");
  EXPECT_EQ(Member(o, "size")->get_string(), "long s");
  EXPECT_EQ(Member(o, "missing"), nullptr);
  EXPECT_EQ(Member(o, "autho"), nullptr);
}

TEST(Read, FieldsAndTypeErrors) {
  auto v = Parse(R"({"author":5,"role":"user","count":5.5,"big":18446744073709551615,"n":7,"ok":"yes",
                     "flag":false,"tags":["a",1,"c"],"list":"x","none":null,"nums":[1e2]})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->get_object();

  // A recognisable starting value makes an unwanted write visible. It must survive the type error,
  // and the "user" read afterwards must survive both null and a missing member.
  std::string s = "keep";
  auto r = ReadString(o, "author", s, "CommentInput");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field CommentInput.author of type string");
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(ReadString(o, "ROLE", s, "CommentInput").has_value());
  EXPECT_EQ(s, "user");
  ASSERT_TRUE(ReadString(o, "none", s, "X").has_value());
  ASSERT_TRUE(ReadString(o, "absent", s, "X").has_value());
  EXPECT_EQ(s, "user");

  std::int64_t i = 1;
  struct IntCase {
    std::string_view field;
    std::string_view want;
  };
  // A number that does not fit is quoted in the message, as 5.5 is for its fraction and
  // 18446744073709551615 for exceeding int64; other kinds are named by their kind word alone.
  const IntCase kIntErrors[] = {
      {"count", "json: cannot unmarshal number 5.5 into field X.count of type int64"},
      {"big", "json: cannot unmarshal number 18446744073709551615 into field X.big of type int64"},
      {"ok", "json: cannot unmarshal string into field X.ok of type int64"},
      {"tags", "json: cannot unmarshal array into field X.tags of type int64"},
  };
  for (const auto& c : kIntErrors) {
    SCOPED_TRACE(c.field);
    auto e = ReadInt64(o, c.field, i, "X");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), c.want);
  }
  EXPECT_EQ(i, 1);
  ASSERT_TRUE(ReadInt64(o, "n", i, "X").has_value());
  EXPECT_EQ(i, 7);

  // Starts as true so that reading false is seen to change it.
  bool b = true;
  ASSERT_TRUE(ReadBool(o, "flag", b, "X").has_value());
  EXPECT_FALSE(b);
  EXPECT_EQ(ReadBool(o, "ok", b, "X").error().message(),
            "json: cannot unmarshal string into field X.ok of type bool");

  std::vector<std::string> tags;
  auto t = ReadStringArray(o, "tags", tags, "X");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "json: cannot unmarshal number into field X.tags of type string");
  // A wrong element does not stop the read: its slot stays an empty string, "c" is still stored at
  // index 2, and the error is returned as well. Callers therefore cannot take the list as
  // unchanged after a failure.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(ReadStringArray(o, "list", tags, "X").error().message(),
            "json: cannot unmarshal string into field X.list of type list of strings");
  ASSERT_TRUE(ReadStringArray(o, "none", tags, "X").has_value());
  EXPECT_TRUE(tags.empty());
}

TEST(Instant, ValueAndReader) {
  // 1704164645 is 2024-01-02T03:04:05Z, so an offset of minus seven hours moves the local time
  // back to 20:04:05 on the previous day. The fraction loses its trailing zeros and prints as .12.
  timefmt::Instant t{1704164645, 120'000'000, -7 * 3600};
  EXPECT_EQ(InstantValue(t).value().get_string(), "2024-01-01T20:04:05.12-07:00");
  // This is the first second of the year 10000 in UTC, one past the last year that can be written.
  auto far = InstantValue(timefmt::Instant{253402300800, 0, 0});
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  // The year is fine here; an offset of 24 hours alone is refused, as the zone hour may be at most
  // 23.
  auto zone = InstantValue(timefmt::Instant{1704164645, 0, 24 * 3600});
  ASSERT_FALSE(zone.has_value());
  EXPECT_EQ(zone.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: timezone hour outside of range [0,23]");

  auto v = Parse(R"({"at":"2024-01-02T03:04:05.5+02:00","num":123,"obj":{},"none":null,"bad":"2024-01-02 03:04:05Z"})");
  ASSERT_TRUE(v.has_value());
  const auto& o = v->get_object();
  timefmt::Instant got;
  ASSERT_TRUE(ReadInstant(o, "AT", got, "Comment").has_value());
  // 03:04:05 at +02:00 is 01:04:05 UTC, 7200 seconds before the instant encoded above. The offset
  // is kept beside the UTC seconds rather than folded away.
  EXPECT_EQ(got.unix_sec, 1704157445);
  EXPECT_EQ(got.nsec, 500'000'000);
  EXPECT_EQ(got.offset_sec, 7200);
  ASSERT_TRUE(ReadInstant(o, "none", got, "Comment").has_value());
  EXPECT_EQ(got.unix_sec, 1704157445);
  for (std::string_view field : {"num", "obj"}) {
    EXPECT_EQ(ReadInstant(o, field, got, "Comment").error().message(), "Time.UnmarshalJSON: input is not a JSON string");
  }
  EXPECT_EQ(ReadInstant(o, "bad", got, "Comment").error().message(),
            R"(parsing time "2024-01-02 03:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:04:05Z" as "T")");
}

TEST(KindName, Words) {
  EXPECT_EQ(KindName(Value("s")), "string");
  EXPECT_EQ(KindName(Value(1.5)), "number");
  EXPECT_EQ(KindName(Value(std::uint64_t{1})), "number");
  EXPECT_EQ(KindName(Value(true)), "bool");
  EXPECT_EQ(KindName(Array{}), "array");
  EXPECT_EQ(KindName(Object{}), "object");
  EXPECT_EQ(KindName(nullptr), "null");
}

TEST(ScanStringObjects, TakesOnlyArraysOfStringObjects) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view seen;  // "count|index:name=value|..." up to where the scan stopped
  };
  // A full trace shows how far each scan got. The count is reported before any member, even when
  // it is 0, and an empty object uses up an index without a call, so 0 is followed by 2. A wrong
  // kind stops the scan after earlier members were delivered, so a caller must discard what it
  // gathered when the result is false. The unclosed array triggers no call at all.
  const Case kCases[] = {
      {R"([{"a":"1","b":"x\"y"},{},{"a":""}])", true, R"(3|0:a=1|0:b=x"y|2:a=)"},
      {"[]", true, "0"},
      {R"([{"a":"1"},{"b":2}])", false, "2|0:a=1"},
      {R"([{"a":"1"},"x"])", false, "2|0:a=1"},
      {R"({"a":"1"})", false, ""},
      {R"([{"a":"1"})", false, ""},  // not JSON
      {"null", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string seen;
    bool ok = ScanStringObjects(
        c.in, [&](std::size_t n) { seen += std::to_string(n); },
        [&](std::size_t i, std::string_view k, std::string_view v) {
          // The texts are copied into the trace because the views end with the call.
          seen += "|" + std::to_string(i) + ":" + std::string(k) + "=" + std::string(v);
          return true;
        });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(seen, c.seen);
  }
  // The member callback can end the scan.
  EXPECT_FALSE(ScanStringObjects(
      R"([{"a":"1"}])", [](std::size_t) {}, [](std::size_t, std::string_view, std::string_view) { return false; }));
}

}  // namespace
}  // namespace pellor::json
