/*
 * Prepares OS images on disk and runs the guest tool on them. installOS writes placeholders at the
 * paths where bootGuest looks for a real kernel, initrd and disk. makeImage waits for its child
 * process to exit, while bootGuest hands the child to the caller, who then owns it.
 */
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
  // For machine "simulated" and version "1.2.0" the arguments are make-image, the folder,
  // --machine simulated --version 1.2.0, with extra after them.
  std::vector<std::string> args = {"make-image", os.string(), "--machine", machine, "--version", version};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildProcess make(maker.empty() ? binDir() / "tavrin-guest" : maker, args, {}, output);
  return make.waitExit(timeoutSeconds) == 0;
}

std::unique_ptr<ChildProcess> bootGuest(const fs::path& os, const fs::path& vsock, const fs::path& console,
                                        const std::string& cmdline, const std::vector<std::string>& extra) {
  fs::create_directories(vsock);
  std::vector<std::string> args = {"boot", "--kernel", (os / "boot/vmlinux").string(), "--initrd",
                                   (os / "boot/initrd").string()};
  // The flag goes in only together with a value, so an empty cmdline leaves out both.
  if (!cmdline.empty()) args.insert(args.end(), {"--cmdline", cmdline});
  args.insert(args.end(), {"--disk", (os / "disk.img").string(), "--vsock", vsock.string()});
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(binDir() / "tavrin-guest", args, std::vector<std::string>{}, console);
}

}  // namespace tavrin::test
