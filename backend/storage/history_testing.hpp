// The git command on a data root's history.git, for the tests that check the repository as
// plain git sees it (git fsck, git log); pellor itself never runs git.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testutil/testutil.hpp"

namespace pellor::storage::testing {

struct GitRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `git --git-dir=<root>/history.git <args>`, without the caller's git configuration.
inline GitRun Git(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", "safe.directory=*", "--git-dir=" + root + "/history.git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p =
      testutil::Process::Start("/usr/bin/git", argv, {"GIT_CONFIG_NOSYSTEM=1", "HOME=/nonexistent"},
                               {"GIT_DIR", "GIT_CONFIG_GLOBAL"});
  GitRun r;
  r.status = p.Wait(std::chrono::seconds(120)).value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `git fsck --strict` of the repository: empty when it is clean, else what git said.
inline std::string Fsck(const std::string& root) {
  GitRun r = Git(root, {"fsck", "--strict", "--no-dangling", "--no-progress"});
  if (r.status == 0 && r.err.empty() && r.out.empty()) return {};
  return "git fsck exited " + std::to_string(r.status) + ": " + r.out + r.err;
}

}  // namespace pellor::storage::testing
