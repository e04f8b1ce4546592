// What the fuzz targets share: a reader over the input for the targets that need several
// values out of one input, and the check that stops a run when a property fails.
//
// Every target defines LLVMFuzzerTestOneInput. libFuzzer drives it under `make fuzz`;
// replay_main.cpp drives it over the committed corpus under `make test`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pellor::fuzz {

// Ends the run with `what` when `ok` is false: libFuzzer keeps the input that did it.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Takes an input apart: a byte at a time for choices, the rest as text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  // One byte (0 once the input is used up).
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  // Up to `n` bytes.
  std::string_view Take(std::size_t n) {
    n = std::min(n, data_.size());
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  std::string_view Rest() { return Take(data_.size()); }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

}  // namespace pellor::fuzz
