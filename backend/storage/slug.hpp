// Slugs (canonical document keys) and document titles.
//
//   storage::Slugify("  Ça va? Très bien!  ") == "ca-va-tres-bien"
//   storage::NormalizeSlug("../etc")  -> error of kind ErrInvalidSlug
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace pellor::storage {

std::string Slugify(std::string_view title);
errors::Result<std::string> NormalizeSlug(std::string_view slug);
bool IsCanonicalSlug(std::string_view s);
std::string TitleizeSlug(std::string_view slug);
std::string ExtractTitle(std::string_view content, std::string_view slug);

}  // namespace pellor::storage
