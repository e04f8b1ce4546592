// Content sniffing over the first 512 bytes of a body, the WHATWG MIME-sniffing table as
// net/http applies it: HTML and XML after leading white space, binary signatures at byte 0,
// then plain text when no binary control byte occurs.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace pellor::http {

namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Byte that may end an HTML tag name in a signature.
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

struct Exact {
  std::string_view sig;
  std::string_view type;
};

// The test is data & mask == pat at each position, so pat must hold 0 wherever mask is 0. Both
// strings must have the same length, because MatchMasked indexes mask by the size of pat.
struct Masked {
  std::string_view mask;
  std::string_view pat;
  bool skip_ws;
  std::string_view type;
};

using namespace std::string_view_literals;

// Letters must be upper case here: MatchHTML folds an input byte only where the signature has 'A'
// to 'Z'. Entries that share a prefix, such as <B and <BODY, can stand in either order, since the
// byte after the signature decides between them.
constexpr std::string_view kHTMLSigs[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

std::string_view MatchHTML(std::string_view data) {
  for (std::string_view sig : kHTMLSigs) {
    // One byte beyond the signature is required because the terminator is read from
    // data[sig.size()] below; a body that is exactly <HTML does not match.
    if (data.size() < sig.size() + 1) continue;
    bool ok = true;
    for (std::size_t i = 0; i < sig.size() && ok; ++i) {
      auto b = static_cast<unsigned char>(data[i]);
      auto s = static_cast<unsigned char>(sig[i]);
      // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). Symbols, digits and the space in
      // <!DOCTYPE HTML are compared exactly.
      if (s >= 'A' && s <= 'Z') b &= 0xDF;
      ok = b == s;
    }
    // For <body> the entry <B fails here on 'o', and the later entry <BODY succeeds on '>'.
    if (ok && IsTagTerminator(static_cast<unsigned char>(data[sig.size()]))) {
      return "text/html; charset=utf-8";
    }
  }
  return {};
}

bool MatchMasked(const Masked& m, std::string_view data) {
  if (data.size() < m.pat.size()) return false;
  for (std::size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

// The caller must supply at least four bytes. Going through unsigned char first keeps a byte of
// 0x80 or more from being sign-extended over the higher bits. The bytes 00 00 00 18 give 24.
std::uint32_t BigEndian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// Takes the first box as a big-endian size, the tag ftyp and a run of four-byte brands. With a
// size of 24 the brands tested start at offsets 8, 16 and 20. Three letters are compared, so mp41
// and mp42 both match.
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = BigEndian32(data);
  // The box must fit wholly in the sniffed prefix; this bound also keeps the brand loop inside
  // data.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Signatures checked in order after HTML; the text check comes last.
enum class Kind { kExact, kMasked, kMP4 };
// The kind says which member is read; kMP4 reads neither, because MatchMP4 holds its rules in
// code.
struct Sig {
  Kind kind;
  Exact exact{};
  Masked masked{};
};

constexpr Sig E(std::string_view sig, std::string_view type) {
  return Sig{Kind::kExact, Exact{sig, type}, {}};
}
constexpr Sig M(std::string_view mask, std::string_view pat, std::string_view type,
                bool skip_ws = false) {
  return Sig{Kind::kMasked, {}, Masked{mask, pat, skip_ws, type}};
}

// The first match wins. The sv suffix keeps embedded zero bytes, where a plain literal would end
// at the first one. The escape \x41 spells 'A' where a bare A after \x00 would be taken as another
// hex digit. Bytes masked with 0 may hold anything but must exist, so a body with a UTF-16 mark
// needs at least four bytes to match.
constexpr Sig kSigs[] = {
    M("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    E("%PDF-"sv, "application/pdf"),
    E("%!PS-Adobe-"sv, "application/postscript"),
    // Byte order marks.
    M("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    M("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    M("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    M("\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"),
    M("\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"),
    E("BM"sv, "image/bmp"),
    E("GIF87a"sv, "image/gif"),
    E("GIF89a"sv, "image/gif"),
    M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
      "image/webp"),
    E("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    E("\xFF\xD8\xFF"sv, "image/jpeg"),
    // Audio and video.
    M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv,
      "audio/aiff"),
    M("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    M("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    M("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv,
      "video/avi"),
    M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
      "audio/wave"),
    Sig{Kind::kMP4, {}, {}},
    E("\x1A\x45\xDF\xA3"sv, "video/webm"),
    // Fonts.
    M("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
      "application/vnd.ms-fontobject"),
    E("\x00\x01\x00\x00"sv, "font/ttf"),
    E("OTTO"sv, "font/otf"),
    E("ttcf"sv, "font/collection"),
    E("wOFF"sv, "font/woff"),
    E("wOF2"sv, "font/woff2"),
    // Archives.
    E("\x1F\x8B\x08"sv, "application/x-gzip"),
    E("PK\x03\x04"sv, "application/zip"),
    E("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    E("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    E("\x00\x61\x73\x6D"sv, "application/wasm"),
};

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text. So do bytes from 0x7F
// up, which lets UTF-8 and Latin-1 bodies through.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first = 0;
  while (first < data.size() && IsWS(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view trimmed = data.substr(first);

  if (auto t = MatchHTML(trimmed); !t.empty()) return std::string(t);
  for (const Sig& s : kSigs) {
    switch (s.kind) {
      case Kind::kExact:
        if (data.starts_with(s.exact.sig)) return std::string(s.exact.type);
        break;
      case Kind::kMasked:
        if (MatchMasked(s.masked, s.masked.skip_ws ? trimmed : data)) {
          return std::string(s.masked.type);
        }
        break;
      case Kind::kMP4:
        if (MatchMP4(data)) return "video/mp4";
        break;
    }
  }
  // An empty or blank body leaves nothing to scan and is reported as plain text. Skipping the
  // leading white space loses nothing, as none of those bytes counts as binary.
  for (char c : trimmed) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace pellor::http
