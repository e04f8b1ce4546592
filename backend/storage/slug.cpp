#include "storage/slug.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include <re2/re2.h>

#include "platform/text/text.hpp"
#include "storage/errors.hpp"

namespace pellor::storage {
namespace {

constexpr std::size_t kMaxSlugInput = 240;  // bytes of trimmed input NormalizeSlug accepts
constexpr std::size_t kMaxSlugLen = 120;    // characters Slugify produces at most
constexpr std::size_t kTitleScan = 65536;   // bytes of a document ExtractTitle looks at

// Both expressions only contain ASCII, and '.' must also match a byte that is not valid
// UTF-8 (a document cut inside a character), so they are compiled for single bytes.
// For these patterns that gives the same matches as character-wise matching: the lazy
// capture can only end right before an ASCII byte or at a line end.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& headingPattern() {
  static const RE2 re("(?m)^#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", byteOptions());
  return re;
}

// Accented and special lower-case Latin letters and the plain letter each folds to.
struct Fold {
  char32_t cp;
  char to;
};
constexpr Fold kLatinFold[] = {
    {0x00E1, 'a'}, {0x00E0, 'a'}, {0x00E2, 'a'}, {0x00E4, 'a'}, {0x00E3, 'a'}, {0x00E5, 'a'},
    {0x0101, 'a'}, {0x0103, 'a'}, {0x0105, 'a'},
    {0x00E7, 'c'}, {0x0107, 'c'}, {0x010D, 'c'}, {0x0109, 'c'}, {0x010B, 'c'},
    {0x010F, 'd'}, {0x0111, 'd'},
    {0x00E9, 'e'}, {0x00E8, 'e'}, {0x00EA, 'e'}, {0x00EB, 'e'}, {0x0113, 'e'}, {0x0117, 'e'},
    {0x0119, 'e'}, {0x011B, 'e'},
    {0x011F, 'g'}, {0x011D, 'g'}, {0x0121, 'g'}, {0x0123, 'g'},
    {0x00ED, 'i'}, {0x00EC, 'i'}, {0x00EE, 'i'}, {0x00EF, 'i'}, {0x012B, 'i'}, {0x012F, 'i'},
    {0x0131, 'i'},
    {0x0135, 'j'},
    {0x0137, 'k'},
    {0x0142, 'l'}, {0x013E, 'l'}, {0x013A, 'l'},
    {0x00F1, 'n'}, {0x0144, 'n'}, {0x0148, 'n'},
    {0x00F3, 'o'}, {0x00F2, 'o'}, {0x00F4, 'o'}, {0x00F6, 'o'}, {0x00F5, 'o'}, {0x00F8, 'o'},
    {0x014D, 'o'}, {0x0151, 'o'},
    {0x0155, 'r'}, {0x0159, 'r'},
    {0x015B, 's'}, {0x0161, 's'}, {0x015F, 's'}, {0x0219, 's'}, {0x00DF, 's'},
    {0x00FE, 't'}, {0x0165, 't'},
    {0x00FA, 'u'}, {0x00F9, 'u'}, {0x00FB, 'u'}, {0x00FC, 'u'}, {0x016B, 'u'}, {0x016F, 'u'},
    {0x0171, 'u'},
    {0x0175, 'w'},
    {0x00FD, 'y'}, {0x00FF, 'y'}, {0x0177, 'y'},
    {0x017A, 'z'}, {0x017C, 'z'}, {0x017E, 'z'},
};
static_assert(std::size(kLatinFold) == 74);

// Every folded character lies in U+00DF..U+0219: a direct table indexed by code point.
constexpr char32_t kFoldLo = 0x00DF, kFoldHi = 0x0219;
constexpr auto kFoldTable = [] {
  std::array<char, kFoldHi - kFoldLo + 1> t{};
  for (const Fold& f : kLatinFold) t[f.cp - kFoldLo] = f.to;
  return t;
}();

char latinFold(char32_t cp) {
  if (cp < kFoldLo || cp > kFoldHi) return 0;
  return kFoldTable[cp - kFoldLo];
}

bool isSlugChar(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A slash, a backslash, a NUL byte or "..": text that could name another place.
bool hasPathSeparator(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '/' || c == '\\' || c == '\0') return true;
    if (c == '.' && i + 1 < s.size() && s[i + 1] == '.') return true;
  }
  return false;
}

bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string Slugify(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  bool pending = true;  // a separator was seen (or nothing written yet)
  for (std::string_view rest = title; !rest.empty();) {
    // Lower-case, then fold: character by character, which is the same as lower-casing the
    // whole text first (an invalid byte stays U+FFFD either way).
    char32_t c = static_cast<unsigned char>(rest[0]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
      rest.remove_prefix(1);
    } else {
      text::Rune r = text::DecodeRune(rest);
      rest.remove_prefix(r.len);
      c = text::ToLowerRune(r.cp);
      if (char f = latinFold(c)) c = static_cast<unsigned char>(f);
    }
    if (isSlugChar(c)) {
      out.push_back(static_cast<char>(c));
      pending = false;
    } else {
      if (!pending) out.push_back('-');
      pending = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > kMaxSlugLen) {
    out.resize(kMaxSlugLen);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

errors::Result<std::string> NormalizeSlug(std::string_view slug) {
  const std::string_view trimmed = text::TrimSpace(slug);
  if (trimmed.empty()) return errors::Fail(errors::Suffix(ErrInvalidSlug, "slug is empty"));
  if (trimmed.size() > kMaxSlugInput) {
    return errors::Fail(
        errors::Suffix(ErrInvalidSlug, "slug exceeds " + std::to_string(kMaxSlugInput) + " bytes"));
  }
  if (hasPathSeparator(trimmed)) {
    return errors::Fail(
        errors::Suffix(ErrInvalidSlug, "slug " + text::Quote(slug) + " contains path separators"));
  }
  for (std::string_view rest = trimmed; !rest.empty();) {
    char32_t c = static_cast<unsigned char>(rest[0]);
    if (c < 0x80) {
      rest.remove_prefix(1);
    } else {
      text::Rune r = text::DecodeRune(rest);
      rest.remove_prefix(r.len);
      c = r.cp;
    }
    if (isControl(c)) {
      return errors::Fail(errors::Suffix(
          ErrInvalidSlug, "slug " + text::Quote(slug) + " contains control characters"));
    }
  }
  std::string out = Slugify(trimmed);
  if (out.empty()) {
    return errors::Fail(
        errors::Suffix(ErrInvalidSlug, "slug " + text::Quote(slug) + " has no usable characters"));
  }
  return out;
}

// ^[a-z0-9]+(?:-[a-z0-9]+)*$, by hand: every look at docs/ tests every name.
bool IsCanonicalSlug(std::string_view s) {
  bool afterWordChar = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      afterWordChar = true;
    } else if (c == '-' && afterWordChar) {
      afterWordChar = false;
    } else {
      return false;
    }
  }
  return afterWordChar;
}

std::string TitleizeSlug(std::string_view slug) {
  std::string out;
  bool any = false;
  std::size_t i = 0;
  while (i < slug.size()) {
    const std::size_t end = std::min(slug.find_first_of("-_", i), slug.size());
    if (end > i) {
      std::string word = text::ToLower(slug.substr(i, end - i));
      text::Rune first = text::DecodeRune(word);
      if (any) out.push_back(' ');
      text::AppendRune(out, text::ToUpperRune(first.cp));
      out.append(word, first.len);
      any = true;
    }
    i = end + 1;
  }
  return any ? out : std::string(slug);
}

std::optional<std::string> HeadingTitle(std::string_view content) {
  if (content.size() > kTitleScan) content = content.substr(0, kTitleScan);
  re2::StringPiece captured;
  if (RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), headingPattern(),
                        &captured)) {
    std::string_view title = text::TrimSpace(std::string_view(captured.data(), captured.size()));
    if (!title.empty()) return std::string(title);
  }
  return std::nullopt;
}

std::string ExtractTitle(std::string_view content, std::string_view slug) {
  if (auto title = HeadingTitle(content)) return std::move(*title);
  return TitleizeSlug(slug);
}

}  // namespace pellor::storage
