// Audience coverage: which audiences each document has sections of its own for, so that a
// writer sees what is still to be written (`pellor check`, GET /api/docs?audiences=1).
//
//   auto rows = storage::CoverageOf(engine);
//   std::fputs(storage::FormatCoverage(*rows).c_str(), stdout);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"
#include "storage/segments.hpp"

namespace pellor::storage {

class Engine;

struct DocCoverage {
  std::string Slug;
  std::optional<AudienceCounts> Counts;  // absent when the document could not be read
  std::string Error;                     // why it could not be read

  // The audiences (of kAudiences, in that order) without a section of their own; every one of
  // them when the document could not be read.
  std::vector<std::string_view> Missing() const;
};

// Every document of docs/ (as ListDocs finds them), in slug order, with its section counts.
errors::Result<std::vector<DocCoverage>> CoverageOf(Engine& engine);

// The table `pellor check` prints: a header line, one line per document with its counts and
// the audiences it lacks, and a closing line with the number of documents and how many lack
// a section for some audience.
std::string FormatCoverage(const std::vector<DocCoverage>& rows);

}  // namespace pellor::storage
