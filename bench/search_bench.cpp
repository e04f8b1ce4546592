// The search index over generated documents: the cold build, the memory it takes, how soon a
// changed document is found, and the cost of one search (Google Benchmark).
//
//   build/bench/search_bench                    # 5,000 documents in a temporary data root
//   build/bench/search_bench --generate DIR N   # only write N documents into DIR/docs
//
// SEARCH_DOCS sets the number of documents (5000). The documents are about 4 KB each: a title,
// an introduction and sections for users, operators (a marker comment), developers and
// everybody, of words drawn with a skew from a vocabulary of 3,000 made-up words and a few
// hundred English ones, so that some words occur everywhere and most are rare; the rarest 300
// all begin with "w", for wildcards to expand to.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "search/index.hpp"
#include "storage/engine.hpp"

namespace {

using namespace pellor;
using Clock = std::chrono::steady_clock;

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out = {
        "service", "deploy",  "deploying", "deployment", "restore", "restoring", "backup",  "backups",
        "install", "upgrade", "rollback",  "monitor",    "alert",   "metrics",   "latency", "request",
        "answer",  "client",  "server",    "document",   "section", "audience",  "comment", "feedback",
        "token",   "session", "cookie",    "endpoint",   "schema",  "contract",  "library", "module",
        "export",  "import",  "report",    "dashboard",  "account", "profile",   "search",  "index",
        "config",  "setting", "flag",      "variable",   "option",  "timeout",   "retry",   "limit",
        "disk",    "memory",  "thread",    "queue",      "worker",  "process",   "signal",  "shutdown",
    };
    const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "zi", "pe", "qua", "sti", "bro",
                               "fen", "dor", "gal", "hux", "jin", "mor", "nel", "pix"};
    std::mt19937 rng(7);
    while (out.size() < 2700) {
      std::string w;
      const int n = 2 + static_cast<int>(rng() % 3);
      for (int i = 0; i < n; ++i) w += syllables[rng() % std::size(syllables)];
      out.push_back(w);
    }
    // Rarer words that share a first letter, as words of a language do: hundreds of them
    // for a wildcard such as "w*" to expand to.
    std::mt19937 wrng(11);
    while (out.size() < 3000) {
      std::string w = "w";
      const int n = 1 + static_cast<int>(wrng() % 3);
      for (int i = 0; i < n; ++i) w += syllables[wrng() % std::size(syllables)];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

// Words with a skew: low indexes (the English ones first) far more often than high ones.
std::string prose(std::mt19937& rng, std::size_t bytes) {
  const auto& words = vocabulary();
  std::uniform_real_distribution<double> u(0, 1);
  std::string out;
  std::size_t sentence = 0;
  while (out.size() < bytes) {
    const double x = u(rng);
    const auto i = static_cast<std::size_t>(x * x * x * static_cast<double>(words.size()));
    out += words[std::min(i, words.size() - 1)];
    out += ++sentence % 12 == 0 ? ".\n" : " ";
  }
  return out;
}

std::string document(std::size_t i) {
  std::mt19937 rng(static_cast<std::uint32_t>(1000 + i));
  std::string d = "# Guide " + std::to_string(i) + " " + prose(rng, 20) + "\n\n" + prose(rng, 380) + "\n\n";
  d += "## For Users\n" + prose(rng, 820) + "\n\n";
  d += "## Running it <!-- pellor:operator -->\n" + prose(rng, 820) + "\n\n";
  d += "## API reference\n" + prose(rng, 820) + "\n\n";
  d += "## Troubleshooting\n" + prose(rng, 820) + "\n";
  return d;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void generate(const std::string& root, std::size_t n) {
  std::filesystem::create_directories(root + "/docs");
  for (std::size_t i = 0; i < n; ++i) writeFile(root + "/docs/guide-" + std::to_string(i) + ".md", document(i));
}

long rssKiB() {
  long pages = 0, resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string g_root;
std::unique_ptr<search::Index> g_index;

const char* kQueries[] = {"deploy",          "restore backup",     "dashboard export", "kalo",
                          "timeout retry",   "\"service answer\"", "mine",             "zitaru",
                          "session cookie",  "monitor alert",      "schema contract",  "queue worker"};

void BM_Search(benchmark::State& state) {
  std::size_t i = 0, hits = 0;
  const char* audiences[] = {"", "user", "operator", "developer"};
  for (auto _ : state) {
    auto r = g_index->Search({.text = kQueries[i % std::size(kQueries)], .audience = audiences[i % 4], .limit = 20});
    if (!r) state.SkipWithError(r.error().message().c_str());
    hits += r ? r->size() : 0;
    ++i;
  }
  state.counters["hits/search"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(i, 1)));
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

// A look at docs/ asked for and waited for, nothing changed.
void BM_Refresh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_index->Refresh());
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--generate") {
    generate(argv[2], std::stoul(argv[3]));
    return 0;
  }
  const char* env = std::getenv("SEARCH_DOCS");
  const std::size_t n = env && *env ? std::stoul(env) : 5000;
  char tmpl[] = "/tmp/pellor-search-bench-XXXXXX";
  g_root = ::mkdtemp(tmpl);
  generate(g_root, n);
  auto engine = storage::New(g_root);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }

  const long before = rssKiB();
  auto t0 = Clock::now();
  g_index = search::Index::Open(*engine);
  auto built = g_index->Refresh();  // the build, and a look after it
  const auto cold = Clock::now() - t0;
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().message().c_str());
    return 1;
  }
  const long after = rssKiB();
  std::printf("documents %zu (%zu sections), cold build %.0f ms, index RSS %.1f MB\n", built->documents,
              built->sections, ms(cold), static_cast<double>(after - before) / 1024);

  // A document changed on disk: the time from its write to the first search that finds it.
  std::vector<double> found;
  for (int k = 0; k < 20; ++k) {
    const std::size_t i = static_cast<std::size_t>(k) * 97 % n;
    const std::string word = "changedword" + std::to_string(k);
    t0 = Clock::now();
    writeFile(g_root + "/docs/guide-" + std::to_string(i) + ".md",
              document(i) + "\n## Deployment\n" + word + "\n");
    for (;;) {
      auto hits = g_index->Search({.text = word, .audience = "operator", .limit = 20});
      if (hits && hits->size() == 1) break;
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        std::fprintf(stderr, "changed document not found for %s\n", word.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    found.push_back(ms(Clock::now() - t0));
  }
  std::sort(found.begin(), found.end());
  std::printf("changed document found by searches after its write: median %.2f ms, max %.2f ms\n",
              found[found.size() / 2], found.back());
  std::fflush(stdout);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_index.reset();
  std::filesystem::remove_all(g_root);
  return 0;
}
