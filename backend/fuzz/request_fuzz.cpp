// The request reader on any bytes arriving in pieces of any size: the head is taken or
// refused, never read past its limit; a body is decoded within its room and the server's
// limit; nothing fails.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_testing.hpp"
#include "platform/http/conn.hpp"

namespace {

namespace conn = pellor::http::conn;

constexpr std::size_t kMaxHeader = 4096;
constexpr std::uint64_t kMaxBody = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pellor::fuzz::Check;
  pellor::fuzz::Input in(data, size);
  // The first byte sets the size of the pieces the bytes arrive in (1 to 256).
  const std::size_t piece = std::size_t{in.Byte()} + 1;
  const std::string_view bytes = in.Rest();

  conn::RequestParser parser(kMaxHeader);
  boost::beast::flat_buffer buf;
  std::size_t fed = 0;
  auto feed = [&] {
    if (fed >= bytes.size()) return false;
    const std::size_t n = std::min(piece, bytes.size() - fed);
    auto space = buf.prepare(n);
    std::memcpy(space.data(), bytes.data() + fed, n);
    buf.commit(n);
    fed += n;
    return true;
  };

  conn::HeadState st = conn::HeadState::kNeedMore;
  while (st == conn::HeadState::kNeedMore) {
    if (buf.size() == 0 && !feed()) return 0;
    std::size_t consumed = 0;
    std::string refusal;
    st = conn::PutHead(parser, {static_cast<const char*>(buf.data().data()), buf.size()}, consumed, refusal);
    buf.consume(consumed);
    if (st == conn::HeadState::kRefused) {
      Check(refusal.starts_with("HTTP/1.1 "), "a refusal that is no answer");
      return 0;
    }
    Check(buf.size() <= kMaxHeader + piece, "the head grew past its limit");
    if (st == conn::HeadState::kNeedMore && !feed()) return 0;
  }
  conn::HeadResult head = conn::FinishHead(parser, kMaxBody);
  if (!head.request) {
    Check(head.refusal.starts_with("HTTP/1.1 "), "a refusal that is no answer");
    return 0;
  }
  (void)head.request->Query();
  // The body, a room of 1000 bytes at a time.
  std::string body;
  for (;;) {
    parser.sink = &body;
    parser.room = 1000;
    const conn::BodyState bs = conn::DecodeBody(parser, buf);
    Check(body.size() <= kMaxBody, "a body past the server's limit");
    if (bs == conn::BodyState::kDone || bs == conn::BodyState::kTooLarge || bs == conn::BodyState::kMalformed) break;
    if (bs == conn::BodyState::kNeedMore && !feed()) break;
    if (body.size() > 4 * kMaxBody) break;
  }
  return 0;
}
