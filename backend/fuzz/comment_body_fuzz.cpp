// The comment endpoint's body decoder on any bytes, within the limit or cut at it: no
// failure, whatever the nesting, numbers or member names.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_testing.hpp"
#include "router/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pellor::fuzz::Input in(data, size);
  const bool over = (in.Byte() & 1) != 0;
  const std::string_view body = in.Rest();
  auto input = pellor::router::decodeCommentInput(body, over);
  if (input) {
    // Whatever was decoded is text the store may check.
    (void)input->Author.size();
    (void)input->Timestamp.UTC();
  }
  return 0;
}
