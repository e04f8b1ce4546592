// JSON encoding and decoding on Boost.JSON values.
//
// Writing: build a boost::json::value whose objects hold their members in the order they
// are to appear (boost::json::object keeps insertion order; build name-to-value tables in
// ascending key order), then Encode it:
//
//   boost::json::object o;  o["status"] = "ok";
//   std::string body = json::Encode(o).value();   // "{\n  \"status\": \"ok\"\n}\n"
//
// Reading: Parse/DecodeOne give a value; the Read* helpers fill fields of a record the way
// the service reads JSON: member names match without regard to case (exact match first,
// then Unicode simple case folding), unknown members are ignored, null leaves the field
// as it was, a member of the wrong type is an error, and when a name occurs twice the
// last occurrence wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::json {

namespace bj = boost::json;

struct EncodeOptions {
  bool indent = true;        // two-space indentation, "key": value, empty {} and [] kept on one line
  bool escape_html = true;   // <, > and & as \u003c, \u003e, \u0026
  bool final_newline = true; // one line feed after the value
};

// Strings: \" \\ \n \r \t \b \f, other bytes below 0x20 as \u00XX (lower-case hex), U+2028
// and U+2029 always escaped, each invalid UTF-8 byte as \ufffd, everything else raw.
// Numbers: integers in decimal; doubles in the shortest round-tripping form, plain digits
// for 1e-6 <= |x| < 1e21, otherwise exponent form like 1e+21 or 1e-7.
// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) for non-finite doubles.
errors::Result<std::string> Encode(const bj::value& v, const EncodeOptions& opts = {});

// Appends the escaped form of `s` with its surrounding quotes.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

// The RFC 3339 text of an instant as a JSON string value; fails for years outside 0..9999
// ("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]").
errors::Result<bj::value> InstantValue(const timefmt::Instant& t);

// Parses `data` as exactly one JSON value with only white space around it.
errors::Result<bj::value> Parse(std::string_view data);

// Reads one value from the start of a stream, skipping leading white space; whatever follows
// the value is not examined. `consumed` (optional) receives the bytes used. Empty or blank
// input fails with "EOF", input ending inside the value with "unexpected EOF".
errors::Result<bj::value> DecodeOne(std::string_view data, std::size_t* consumed = nullptr);

// The last member of `obj` whose name equals `field` under simple case folding (an exact
// match is one such), so {"name":"x","NAME":"y"} gives "y"; nullptr when none. Parse and
// DecodeOne keep only the last of members with identical names, at that last position.
const bj::value* Member(const bj::object& obj, std::string_view field);

// The JSON kind word used in type errors: "string", "number", "bool", "array", "object", "null".
std::string_view KindName(const bj::value& v);

// Field readers. `owner` names the record in error messages, e.g. for ReadString(obj,
// "author", out, "CommentInput") with a number: "json: cannot unmarshal number into
// field CommentInput.author of type string". A missing member or null changes nothing
// (except for ReadStringArray, where null empties the list).
errors::Result<void> ReadString(const bj::object& obj, std::string_view field, std::string& out,
                                std::string_view owner);
errors::Result<void> ReadInt64(const bj::object& obj, std::string_view field, std::int64_t& out,
                               std::string_view owner);
errors::Result<void> ReadBool(const bj::object& obj, std::string_view field, bool& out,
                              std::string_view owner);
// An RFC 3339 string (see timefmt::ParseRFC3339); another kind fails with
// "Time.UnmarshalJSON: input is not a JSON string".
errors::Result<void> ReadInstant(const bj::object& obj, std::string_view field,
                                 timefmt::Instant& out, std::string_view owner);
// An array of strings.
errors::Result<void> ReadStringArray(const bj::object& obj, std::string_view field,
                                     std::vector<std::string>& out, std::string_view owner);

}  // namespace pellor::json
