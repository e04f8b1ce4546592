// The comments-file reader on any bytes: no failure, and a file it reads is written back in
// a form that reads as the same comments and that writing again leaves as it is.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_testing.hpp"
#include "storage/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellor::storage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = internal::decodeComments(text);
  if (!list) return 0;
  auto encoded = internal::encodeComments(*list);
  if (!encoded) return 0;  // an instant that has no written form (an offset of 24 hours)
  auto again = internal::decodeComments(*encoded);
  pellor::fuzz::Check(again.has_value(), "a written file does not read back");
  pellor::fuzz::Check(again->size() == list->size(), "a written file reads back with another count");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Comment &a = (*list)[i], &b = (*again)[i];
    pellor::fuzz::Check(a.ID == b.ID && a.Author == b.Author && a.Role == b.Role && a.Content == b.Content &&
                            a.Timestamp == b.Timestamp && a.TenantID == b.TenantID,
                        "a comment changed on its way through the file");
  }
  auto twice = internal::encodeComments(*again);
  pellor::fuzz::Check(twice.has_value() && *twice == *encoded, "writing the file again changed it");
  return 0;
}
