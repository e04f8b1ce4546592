// Small helpers shared by the files of this module; not part of its interface.
#pragma once

#include <string>
#include <string_view>

namespace pellor::http::internal {

// RFC 7230 tchar.
bool IsTokenByte(unsigned char c);
bool IsToken(std::string_view s);  // non-empty and all tchar

// & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;.
std::string HTMLEscape(std::string_view s);

// Whether an answer with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

// Removes ASCII space, tab, CR and LF from both ends.
std::string_view TrimASCII(std::string_view s);

}  // namespace pellor::http::internal
