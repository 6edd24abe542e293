#pragma once
// What the packaging tests share: running a tool to its end, installing this build as
// cmake --install does, and listing the files of a tree.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavrin::test {

struct Ran {
  int status = -100;   // -100 when it did not end in time; -1 - signal when killed by one
  std::string output;  // standard output and error together
};

// argv[0] is looked up in PATH. The output goes through a file in scratch.
Ran run(const std::vector<std::string>& argv, const std::filesystem::path& scratch,
        double timeoutSeconds = 120, const std::vector<std::string>& extraEnv = {});
// cmake --install of this build with the prefix, staged below destdir when one is given.
Ran installBuild(const std::filesystem::path& prefix, const std::filesystem::path& scratch,
                 const std::filesystem::path& destdir = {});
// The paths of the files and symbolic links below root, relative to it (folders are left out).
std::set<std::string> filesUnder(const std::filesystem::path& root);
// Whether a program is on PATH (or in the system folders root's PATH has).
bool haveProgram(const std::string& name);

}  // namespace tavrin::test
