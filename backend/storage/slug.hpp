// Slugs (canonical document keys) and document titles.
//
//   storage::Slugify("  Ça va? Très bien!  ") == "ca-va-tres-bien"
//   storage::NormalizeSlug("../etc")  -> error of kind ErrInvalidSlug
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/error.hpp"

namespace pellor::storage {

std::string Slugify(std::string_view title);
errors::Result<std::string> NormalizeSlug(std::string_view slug);
bool IsCanonicalSlug(std::string_view s);
std::string TitleizeSlug(std::string_view slug);
// The text of the first heading within the first 64 KiB of `content` (trimmed), or
// TitleizeSlug(slug) when there is none or that heading is blank.
std::string ExtractTitle(std::string_view content, std::string_view slug);
// The title ExtractTitle finds in a heading; nullopt when it would fall back to the slug.
std::optional<std::string> HeadingTitle(std::string_view content);

}  // namespace pellor::storage
