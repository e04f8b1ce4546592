// Micro-benchmarks of the store's hot pure functions and of the comments file format.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/internal.hpp"
#include "storage/slug.hpp"

namespace {

using namespace pellor;

const std::string kShortTitle = "  Getting Started with Pellor!  ";
// 240 bytes: accented words, punctuation and digits, the longest input NormalizeSlug takes.
const std::string kLongTitle = [] {
  const std::string phrase = "\u00c9l\u00e9phant Stra\u00dfe, \u00e7a va? 2024 ";
  std::string s;
  while (s.size() + phrase.size() <= 240) s += phrase;
  s.append(240 - s.size(), 'x');
  return s;
}();

void BM_Slugify(benchmark::State& state, const std::string* in) {
  for (auto _ : state) benchmark::DoNotOptimize(storage::Slugify(*in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in->size()));
}
BENCHMARK_CAPTURE(BM_Slugify, short, &kShortTitle);
BENCHMARK_CAPTURE(BM_Slugify, bytes240, &kLongTitle);

void BM_NormalizeSlug(benchmark::State& state, const std::string* in) {
  for (auto _ : state) benchmark::DoNotOptimize(storage::NormalizeSlug(*in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in->size()));
}
BENCHMARK_CAPTURE(BM_NormalizeSlug, short, &kShortTitle);
BENCHMARK_CAPTURE(BM_NormalizeSlug, bytes240, &kLongTitle);

// 64 KiB of prose whose only heading is its last line.
void BM_ExtractTitleHeadingAtEnd(benchmark::State& state) {
  std::string doc;
  while (doc.size() < 65536 - 40) doc += "Some body text, a #hashtag and more words.\n";
  doc.resize(65536 - 16);
  doc += "\n## Late Title #";
  for (auto _ : state) benchmark::DoNotOptimize(storage::ExtractTitle(doc, "late-title"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExtractTitleHeadingAtEnd);

std::string commentsFile(std::size_t n) {
  std::vector<storage::Comment> list;
  for (std::size_t i = 0; i < n; ++i) {
    storage::Comment c;
    c.ID = storage::internal::NewCommentID();
    c.Author = "Reader " + std::to_string(i);
    c.Role = i % 3 == 0 ? "user" : i % 3 == 1 ? "operator" : "developer";
    c.Badge = storage::Badge(c.Role);
    c.Content = "The section on <deployment> & upgrades needs an example.\nLine two of the comment, "
                "with a few more words to make it a typical size.";
    c.Timestamp = timefmt::Instant{1714557600 + static_cast<std::int64_t>(i), 123456789, 0};
    if (i % 2 == 0) c.TenantID = "tenant-" + std::to_string(i % 7);
    list.push_back(std::move(c));
  }
  return *storage::internal::encodeComments(list);
}

void BM_CommentsDecodeEncode1000(benchmark::State& state) {
  const std::string file = commentsFile(1000);
  for (auto _ : state) {
    auto list = storage::internal::decodeComments(file);
    benchmark::DoNotOptimize(storage::internal::encodeComments(*list));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_CommentsDecodeEncode1000)->Unit(benchmark::kMicrosecond);

void BM_CommentsDecode1000(benchmark::State& state, bool shouted) {
  std::string file = commentsFile(1000);
  if (shouted) {
    // Member names in another case take the general decoding path.
    for (std::size_t pos; (pos = file.find("\"id\"")) != std::string::npos;) file.replace(pos, 4, "\"ID\"");
  }
  for (auto _ : state) benchmark::DoNotOptimize(storage::internal::decodeComments(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK_CAPTURE(BM_CommentsDecode1000, as_written, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommentsDecode1000, other_case_names, true)->Unit(benchmark::kMicrosecond);

void BM_CommentsEncode1000(benchmark::State& state) {
  const auto list = *storage::internal::decodeComments(commentsFile(1000));
  for (auto _ : state) benchmark::DoNotOptimize(storage::internal::encodeComments(list));
}
BENCHMARK(BM_CommentsEncode1000)->Unit(benchmark::kMicrosecond);

// A slug's lock taken and released: the mutex, then the byte of the lock file that other
// processes respect (F_OFD_SETLKW, and the check that the file is still the one at its
// path), with no one else waiting. Threads: as many slugs locked side by side in one file.
void BM_SlugLock(benchmark::State& state) {
  static std::string root;
  static std::shared_ptr<storage::Engine> eng;
  if (state.thread_index() == 0) {
    char tmpl[] = "/tmp/pellor-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    eng = *storage::New(root);
  }
  const std::string slug = "slug-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto held = storage::internal::lockFor(*eng, slug);
    if (!held) state.SkipWithError(held.error().message().c_str());
  }
  if (state.thread_index() == 0) {
    eng.reset();
    std::filesystem::remove_all(root);
  }
}
BENCHMARK(BM_SlugLock)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
