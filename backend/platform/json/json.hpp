// JSON values, their encoding and decoding. The rest of the service reaches JSON only
// through this header: Value, Object, Array and String are the value types (Boost.JSON's,
// chosen for its DOM and its fast parser), the functions below read and write them.
//
// Writing: build a Value whose objects hold their members in the order they are to appear
// (an Object keeps insertion order; build name-to-value tables in ascending key order), then
// Encode it:
//
//   json::Object o;  o["status"] = "ok";
//   std::string body = json::Encode(o).value();   // "{\n  \"status\": \"ok\"\n}\n"
//
// Reading: Parse/DecodeOne give a value; the Read* helpers fill fields of a record the way
// the service reads JSON: member names match without regard to case (exact match first,
// then Unicode simple case folding), unknown members are ignored, null leaves the field
// as it was, a member of the wrong type is an error, and when a name occurs twice the
// last occurrence wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "platform/errors/error.hpp"
#include "platform/timefmt/instant.hpp"

namespace pellor::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// The results of DecodeOne for input that ends before a value is complete: "EOF" when there
// is nothing but white space, "unexpected EOF" when the input stops inside the value.
extern const errors::Error ErrEOF;
extern const errors::Error ErrUnexpectedEOF;

struct EncodeOptions {
  bool indent = true;        // two-space indentation, "key": value, empty {} and [] kept on one line
  bool escape_html = true;   // <, > and & as \u003c, \u003e, \u0026
  bool final_newline = true; // one line feed after the value
};

// Strings as AppendString writes them. Numbers: integers in decimal; doubles in the shortest
// round-tripping form, plain digits for 1e-6 <= |x| < 1e21, otherwise exponent form like
// 1e+21 or 1e-7. Fails with "json: unsupported value: NaN" (or +Inf, -Inf) for non-finite
// doubles.
errors::Result<std::string> Encode(const Value& v, const EncodeOptions& opts = {});

struct StringOptions {
  bool escape_html = true;  // <, > and & as \u003c, \u003e, \u0026
  bool short_bf = true;     // backspace and form feed as \b and \f (false: \u0008 and \u000c)
};

// Appends `s` as a JSON string with its surrounding quotes: \" \\ \n \r \t, other bytes below
// 0x20 as \u00XX (lower-case hex) unless `opts` gives them a short form, U+2028 and U+2029
// always escaped, each invalid UTF-8 byte as \ufffd, everything else raw.
void AppendString(std::string& out, std::string_view s, const StringOptions& opts = {});

// The RFC 3339 text of an instant as a JSON string value; fails for years outside 0..9999
// ("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]").
errors::Result<Value> InstantValue(const timefmt::Instant& t);

// Parses `data` as exactly one JSON value with only white space around it.
errors::Result<Value> Parse(std::string_view data);

// Reads one value from the start of a stream, skipping leading white space; whatever follows
// the value is not examined. `consumed` (optional) receives the bytes used. Empty or blank
// input fails with ErrEOF, input ending inside the value with ErrUnexpectedEOF.
errors::Result<Value> DecodeOne(std::string_view data, std::size_t* consumed = nullptr);

// A quick reading for the common shape of files the service writes itself: an array of
// objects whose members are all strings. Calls `begin` once with the number of objects, then
// `member` with each object's index and each of its members in order (the texts are valid
// only during the call). Returns false, possibly after some calls, as soon as `data` is not
// of that shape or `member` returns false; the caller then reads `data` with Parse, which
// knows every rule and error. Leaner than Parse: no repeated-name rule, no case folding.
bool ScanStringObjects(std::string_view data, const std::function<void(std::size_t)>& begin,
                       const std::function<bool(std::size_t, std::string_view, std::string_view)>& member);

// The last member of `obj` whose name equals `field` under simple case folding (an exact
// match is one such), so {"name":"x","NAME":"y"} gives "y"; nullptr when none. Parse and
// DecodeOne keep only the last of members with identical names, at that last position.
const Value* Member(const Object& obj, std::string_view field);

// The JSON kind word used in type errors: "string", "number", "bool", "array", "object", "null".
std::string_view KindName(const Value& v);

// Field readers. `owner` names the record in error messages, e.g. for ReadString(obj,
// "author", out, "CommentInput") with a number: "json: cannot unmarshal number into
// field CommentInput.author of type string". A missing member or null changes nothing
// (except for ReadStringArray, where null empties the list).
errors::Result<void> ReadString(const Object& obj, std::string_view field, std::string& out,
                                std::string_view owner);
errors::Result<void> ReadInt64(const Object& obj, std::string_view field, std::int64_t& out,
                               std::string_view owner);
errors::Result<void> ReadBool(const Object& obj, std::string_view field, bool& out,
                              std::string_view owner);
// An RFC 3339 string (see timefmt::ParseRFC3339); another kind fails with
// "Time.UnmarshalJSON: input is not a JSON string".
errors::Result<void> ReadInstant(const Object& obj, std::string_view field,
                                 timefmt::Instant& out, std::string_view owner);
// An array of strings.
errors::Result<void> ReadStringArray(const Object& obj, std::string_view field,
                                     std::vector<std::string>& out, std::string_view owner);

}  // namespace pellor::json
