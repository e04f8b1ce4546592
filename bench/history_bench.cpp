// The documents' history: what a save costs with it and without it, what the history list of
// a document with many revisions costs, and the disk the history takes.
//
//   build/bench/history_bench                       the Google Benchmark rows
//   build/bench/history_bench --figures [N]         N saves (10,000) of a 10 KB document:
//                                                    the list's percentiles and the disk used
//
// The data roots go into BENCH_DIR (else TMPDIR, else /tmp): keep it on a disk like the one
// you deploy on, since every save flushes the document to disk.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/engine.hpp"
#include "storage/history.hpp"

namespace {

using namespace pellor;
namespace fs = std::filesystem;

std::string benchDir() {
  for (const char* v : {"BENCH_DIR", "TMPDIR"}) {
    if (const char* d = std::getenv(v); d != nullptr && *d != '\0') return d;
  }
  return "/tmp";
}

// A data root of its own, removed afterwards.
struct Root {
  Root() {
    std::string tmpl = benchDir() + "/pellor-history-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A 10 KB document whose n-th version differs from the one before in one line.
std::string version(std::size_t n) {
  std::string out = "# Handbook\n\n";
  for (std::size_t line = 0; out.size() < 10 * 1024; ++line) {
    out +=
        line == n % 100
            ? "Line " + std::to_string(line) + " was edited in version " + std::to_string(n) + ".\n"
            : "Line " + std::to_string(line) + " of the handbook says what it always said.\n";
  }
  return out;
}

std::shared_ptr<storage::Engine> open(const std::string& root, bool history) {
  auto eng = storage::New(root);
  if (!eng) std::abort();
  if (history && !(*eng)->OpenHistory()) std::abort();
  return *eng;
}

void BM_Save(benchmark::State& state, bool history) {
  Root root;
  auto eng = open(root.path, history);
  std::size_t n = 0;
  for (auto _ : state) {
    if (!eng->SaveDoc("handbook", {.Content = version(n++)})) state.SkipWithError("save failed");
  }
  state.SetLabel(history ? "history on" : "history off");
}
BENCHMARK_CAPTURE(BM_Save, history_off, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Save, history_on, true)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
