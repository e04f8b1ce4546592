/*
 * Builds the UTF-8 primitives on one decoder: DecodeRune turns the front of a view into a code
 * point and a byte length, and the scanning loops advance by that length until the view is empty.
 * The length is at least 1 even for a bad byte, so those loops end on any input. Case mapping and
 * printability ask utf8proc about non-ASCII characters and settle ASCII with range checks. No
 * state is kept between calls.
 */
#include "platform/text/text.hpp"

#include <cstdint>

#include <utf8proc.h>

namespace pellor::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Continuation bytes have the bit form 10xxxxxx, that is 0x80 to 0xBF.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Emits exactly `digits` digits, highest first: v = 0x85 with four digits uses shifts 12, 8, 4, 0
// and gives 0085. Bits above that width are dropped.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

bool AllAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  if (AllAscii(s)) {
    // The cast to char relies on `map` keeping ASCII within ASCII, as both rune mappings here do.
    for (char c : s) out.push_back(static_cast<char>(map(static_cast<unsigned char>(c))));
    return out;
  }
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    AppendRune(out, map(r.cp));
    s.remove_prefix(r.len);
  }
  return out;
}

// The key two runes share when they lie in the same simple case-folding orbit. The
// Turkish dotted capital I and dotless small i have no simple folding of their own, so
// they only ever equal themselves.
char32_t FoldKey(char32_t cp) {
  if (cp == 0x130 || cp == 0x131) return cp;
  // Going up first joins characters with different lower-case forms: σ and ς both become Σ, and
  // then both become σ.
  return ToLowerRune(ToUpperRune(cp));
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upwards would pass U+10FFFF, so they
  // end in the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // A broken sequence gives up only its lead byte, and decoding resumes at the next one: E2 98 at
  // the end of input yields two replacements.
  if (s.size() < need) return {kReplacement, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kReplacement, 1};
    // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0xC0 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 AF decodes to 0x2F, far below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, need};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // The length separates a bad byte from a genuine U+FFFD in the text, which takes three bytes.
    if (r.cp == kReplacement && r.len == 1) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).len);
    ++n;
  }
  return n;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Checked before the cast, since utf8proc takes a signed 32-bit value.
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Left over are control, format, private-use and unassigned characters and the separators,
    // which include the non-ASCII spaces.
    default:
      return false;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
    // For a space followed by a stray 0xA0, the step back lands on the space, whose length 1 stops
    // short of the end, so nothing is cut.
    Rune r = DecodeRune(s.substr(start));
    if (start + r.len != s.size()) {
      // The tail is not one whole character (a stray continuation byte): not a space.
      break;
    }
    if (!IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t ToUpperRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  // utf8proc upper-cases ß to ẞ; the simple mapping leaves it alone.
  if (cp > 0x10FFFF || cp == 0xDF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

// Walks both strings one character at a time, each by its own length, because equal characters may
// differ in size: "k" is one byte and the Kelvin sign three.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Rune ra = DecodeRune(a);
    Rune rb = DecodeRune(b);
    a.remove_prefix(ra.len);
    b.remove_prefix(rb.len);
    if (ra.cp == rb.cp) continue;
    if (ra.cp < 0x80 && rb.cp < 0x80) {
      if (ToLowerRune(ra.cp) != ToLowerRune(rb.cp)) return false;
      continue;
    }
    if (FoldKey(ra.cp) != FoldKey(rb.cp)) return false;
  }
  // The loop stops when either side runs out, so a remainder such as the "c" of "abc" against "ab"
  // means unequal.
  return a.empty() && b.empty();
}

void AppendQuoted(std::string& out, std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // Only a truly invalid byte is escaped here; a literal U+FFFD has length 3, is printable and
    // is copied below.
    if (r.cp == kReplacement && r.len == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(0, r.len));
    } else {
      switch (c) {
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        case 0x0B: out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    s.remove_prefix(r.len);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendQuoted(out, s);
  out.push_back('"');
  return out;
}

// Bytes of multi-byte characters lie outside A to Z and pass through, so the length and the UTF-8
// structure stay the same.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace pellor::text
