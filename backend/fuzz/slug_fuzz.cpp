// The slug functions, ExtractTitle and the store's path cleaning on any text: no failure,
// what NormalizeSlug gives is canonical and stays as it is when normalised again, and a
// cleaned path stays as it is when cleaned again.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_testing.hpp"
#include "storage/files.hpp"
#include "storage/slug.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string slugified = storage::Slugify(text);
  fuzz::Check(slugified.empty() || storage::IsCanonicalSlug(slugified), "Slugify made something that is no slug");
  if (auto norm = storage::NormalizeSlug(text)) {
    fuzz::Check(storage::IsCanonicalSlug(*norm), "NormalizeSlug gave a slug that is not canonical");
    auto again = storage::NormalizeSlug(*norm);
    fuzz::Check(again.has_value() && *again == *norm, "NormalizeSlug changed its own result");
    fuzz::Check(!storage::TitleizeSlug(*norm).empty(), "a slug without a title");
  }
  (void)storage::IsCanonicalSlug(text);
  (void)storage::TitleizeSlug(text);
  // The same text as a document, its title read from the first heading.
  const std::string title = storage::ExtractTitle(text, "doc");
  fuzz::Check(!title.empty(), "ExtractTitle gave an empty title");
  (void)storage::HeadingTitle(text);
  const std::string cleaned = storage::files::Clean(text);
  fuzz::Check(storage::files::Clean(cleaned) == cleaned, "Clean changed its own result");
  fuzz::Check(storage::files::Join("/srv/root", text).starts_with("/"), "Join left the root");
  return 0;
}
