// What the build knows about itself.
//
//   std::printf("pellor %s\n", std::string(buildinfo::Version()).c_str());
//
// The text comes from a small source file that the build generates (buildinfo.cmake), so a
// new git revision recompiles that one file and relinks; nothing else is rebuilt.
#pragma once

#include <string_view>

namespace pellor::buildinfo {

// The project version, followed by the git revision when the build could read it:
// "0.9.0+g1a2b3c4d", with ".dirty" appended when the tree had uncommitted changes; just
// "0.9.0" without git.
std::string_view Version();

}  // namespace pellor::buildinfo
