/*
 * Runs outside tools for the packaging tests and looks at what they leave on disk. Commands go
 * through run, which turns a child process into a status and its collected output; installBuild
 * only prepares arguments and environment for it. The tree listing and the program lookup read the
 * file system directly.
 */
#include "packaging/PackagingSupport.h"

#include <unistd.h>

#include <cstdlib>

#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;

Ran run(const std::vector<std::string>& argv, const fs::path& scratch, double timeoutSeconds,
        const std::vector<std::string>& extraEnv) {
  static int serial = 0;
  const fs::path out =
      scratch / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".out");
  Ran ran;
  {
    ChildProcess child(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), extraEnv, out);
    ran.status = child.waitExit(timeoutSeconds).value_or(-100);
  }
  ran.output = readFile(out);
  std::error_code ec;
  fs::remove(out, ec);
  return ran;
}

Ran installBuild(const fs::path& prefix, const fs::path& scratch, const fs::path& destdir) {
  std::vector<std::string> env;
  // CMake puts DESTDIR in front of the prefix: /usr with /tmp/staged lands in /tmp/staged/usr,
  // while installed files may still name /usr.
  if (!destdir.empty()) env.push_back("DESTDIR=" + destdir.string());
  return run({TAVRIN_CMAKE_COMMAND, "--install", buildDir().string(), "--prefix", prefix.string()}, scratch,
             120, env);
}

std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_directory follows links, so the link test comes first: a link to a folder counts as an
    // entry. A missing root gives an empty set.
    if (it->is_symlink() || !it->is_directory()) files.insert(it->path().lexically_relative(root).string());
  }
  return files;
}

bool haveProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

}  // namespace tavrin::test
