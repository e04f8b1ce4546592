// The extension table: the types net/http knows on its own, plus the common entries of the
// freedesktop shared-mime-info database, fixed at build time so that answers do not depend on
// the host. Text types carry "; charset=utf-8".
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/http/fileserver.hpp"

namespace pellor::http {

namespace {

struct Entry {
  std::string_view ext;  // lower case, with the dot
  std::string_view type;
};

// Sorted by extension for binary search.
constexpr Entry kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".atom", "application/atom+xml"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".markdown", "text/markdown; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ps", "application/postscript"},
    {".rss", "application/rss+xml"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-shellscript"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/x-compressed-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "application/toml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".xz", "application/x-xz"},
    {".yaml", "application/x-yaml"},
    {".yml", "application/x-yaml"},
    {".zip", "application/zip"},
};

static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                             [](const Entry& a, const Entry& b) { return a.ext < b.ext; }));

}  // namespace

std::string TypeByExtension(std::string_view name) {
  // The extension is the suffix from the last '.' of the final path element.
  std::size_t dot = std::string_view::npos;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const Entry& e, const std::string& x) { return e.ext < x; });
  if (it == std::end(kTypes) || it->ext != ext) return "";
  return std::string(it->type);
}

}  // namespace pellor::http
