/*
 * Reads each listed document, counts its sections per audience and lays the counts out as a text
 * table. CoverageOf keeps a failed read inside its row, so one bad document does not hide the
 * others, while a failed listing fails the call. FormatCoverage works on the finished rows alone
 * and asks Missing for the gaps.
 */
#include "storage/coverage.hpp"

#include <algorithm>
#include <cstdio>

#include "storage/engine.hpp"

namespace pellor::storage {

std::vector<std::string_view> DocCoverage::Missing() const {
  std::vector<std::string_view> out;
  for (std::string_view a : kAudiences) {
    if (!Counts || Counts->Of(a) == 0) out.push_back(a);
  }
  return out;
}

errors::Result<std::vector<DocCoverage>> CoverageOf(Engine& engine) {
  auto docs = engine.ListDocs();
  if (!docs) return errors::Fail(docs.error());
  std::vector<DocCoverage> rows;
  rows.reserve(docs->size());
  for (const DocMeta& d : *docs) {
    DocCoverage row;
    row.Slug = d.Slug;
    if (auto content = engine.ReadDoc(d.Slug)) {
      row.Counts = CountSections(*content);
    } else {
      row.Error = content.error().message();
    }
    rows.push_back(std::move(row));
  }
  // ListDocs puts the most recently modified document first, so the rows are sorted again by slug.
  std::sort(rows.begin(), rows.end(), [](const DocCoverage& a, const DocCoverage& b) { return a.Slug < b.Slug; });
  return rows;
}

std::string FormatCoverage(const std::vector<DocCoverage>& rows) {
  std::size_t width = std::string_view("document").size();
  for (const DocCoverage& r : rows) width = std::max(width, r.Slug.size());
  auto line = [&](std::string_view name, std::string_view user, std::string_view op, std::string_view dev,
                  std::string_view common, std::string_view missing) {
    char buf[128];
    // A string_view need not end in a NUL, so each goes in with its length as precision. The name
    // and the missing list can be long and stay out of the fixed buffer.
    std::snprintf(buf, sizeof buf, "  %4.*s  %8.*s  %9.*s  %6.*s  ", static_cast<int>(user.size()), user.data(),
                  static_cast<int>(op.size()), op.data(), static_cast<int>(dev.size()), dev.data(),
                  static_cast<int>(common.size()), common.data());
    std::string out(name);
    // width covers the header and every slug, so the unsigned subtraction cannot wrap: at width 8,
    // "full" gets 4 blanks.
    out.append(width - name.size(), ' ');
    out += buf;
    out += missing;
    out += '\n';
    return out;
  };
  std::string out = line("document", "user", "operator", "developer", "common", "missing");
  std::size_t lacking = 0;
  for (const DocCoverage& r : rows) {
    const auto missing = r.Missing();
    // An unreadable row counts as lacking too, since Missing then names every audience.
    if (!missing.empty()) ++lacking;
    std::string lacks;
    for (std::string_view a : missing) lacks += (lacks.empty() ? "" : ", ") + std::string(a);
    if (!r.Counts) {
      out += line(r.Slug, "-", "-", "-", "-", "unreadable: " + r.Error);
      continue;
    }
    out += line(r.Slug, std::to_string(r.Counts->user), std::to_string(r.Counts->operator_),
                std::to_string(r.Counts->developer), std::to_string(r.Counts->common), lacks.empty() ? "-" : lacks);
  }
  out += std::to_string(rows.size()) + (rows.size() == 1 ? " document, " : " documents, ") + std::to_string(lacking) +
         (lacking == 1 ? " lacks" : " lack") + " a section for some audience\n";
  return out;
}

}  // namespace pellor::storage
