// Text primitives on UTF-8 strings: decoding, Unicode White_Space trimming, simple case
// mapping, printability and the quoting of the service's "%q" messages.
//
//   text::TrimSpace("\u00a0 x \n") == "x";  text::Quote("a\"b") == "\"a\\\"b\"";
//
// Invalid UTF-8 decodes as U+FFFD, one per offending byte. All functions are pure and
// safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellor::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;     // the code point, or kReplacement for an invalid byte
  std::size_t len; // bytes consumed: 1..4 (1 for an invalid byte)
};

// Decodes the first character of `s` (REQUIRES: !s.empty()). Overlong forms, surrogates
// and values above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `cp` (invalid code points append U+FFFD).
void AppendRune(std::string& out, char32_t cp);

bool ValidUTF8(std::string_view s);

// Number of characters, each byte of an invalid sequence counting as one.
std::size_t RuneCount(std::string_view s);

// Unicode White_Space property.
bool IsSpace(char32_t cp);

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space (no other
// space, no control or format character).
bool IsPrint(char32_t cp);

// Removes White_Space characters from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Simple (one-to-one) Unicode case mappings. Invalid bytes become U+FFFD; pure ASCII input
// is mapped byte by byte.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t cp);
char32_t ToUpperRune(char32_t cp);

// Equal under Unicode simple case folding ("K", "k" and the Kelvin sign match); invalid
// bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// The quoted form of messages: double quotes, \" \\ \a \b \f \n \r \t \v, \xHH for other
// control bytes, DEL and invalid bytes, \uHHHH / \UHHHHHHHH for other non-printables, every
// printable character (non-ASCII included) as it is.
std::string Quote(std::string_view s);

// The same escaping without the surrounding quotes, appended to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// ASCII-only helpers.
std::string AsciiLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace pellor::text
