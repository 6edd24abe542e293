#include "support/DataHome.h"

#include "basics/TavrinShared.h"
#include "support/HostProcess.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;

void installOS(const std::string& manifest) {
  const fs::path os = TavrinShared::osDir();
  writeFile(os / "manifest.json", manifest);
  writeFile(os / "boot/vmlinux", "k");
  writeFile(os / "boot/initrd", "i");
  writeFile(os / "disk.img", "d");
  fs::create_directories(TavrinShared::logsDir());
}

bool makeImage(const fs::path& os, const std::string& machine, const std::string& version,
               const std::vector<std::string>& extra, double timeoutSeconds, const fs::path& output,
               const fs::path& maker) {
  std::vector<std::string> args = {"make-image", os.string(), "--machine", machine, "--version", version};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcess make(maker.empty() ? binDir() / "tavrin-guest" : maker, args, {}, output);
  return make.waitExit(timeoutSeconds) == 0;
}

}  // namespace tavrin::test
