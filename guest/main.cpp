// tavrin-guest: the stand-in TavrinOS that the simulated machine boots, and the init of the
// real guest the qemu machine boots (when it is the first process).
//   tavrin-guest boot --kernel K --initrd I --cmdline C ...   (run by the host's backend)
//   tavrin-guest make-image DIR --version V [--offer W]      (a demo OS image folder)
//   tavrin-guest host-link --vsock DIR REQUEST...            (one request to the host link)
//   tavrin-guest bring --vsock DIR [--until-done] REQUEST...  (requests to the host)
#include <cstdio>
#include <string>
#include <vector>

#include "BringVerbs.h"
#include "Guest.h"
#include "HostLink.h"
#include "Image.h"
#include "Init.h"
#include "protocol/CommandLine.h"

namespace {

const char* const kUsage =
    "usage: tavrin-guest make-image DIR --version V [--offer W] [--machine simulated|qemu]\n"
    "                                            write an OS image folder\n"
    "       tavrin-guest boot --kernel K --initrd I --cmdline C ...\n"
    "                                            the stand-in TavrinOS (the host's machine runs it)\n"
    "       tavrin-guest host-link --vsock DIR REQUEST...\n"
    "       tavrin-guest bring --vsock DIR [--until-done] REQUEST...\n"
    "                                            requests to the host, as the guest makes them\n"
    "       tavrin-guest --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::guest;
  namespace CommandLine = tavrin::CommandLine;
  // The init of a real machine: the kernel passes no verb.
  if (Init::isFirstProcess()) Init::run();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return CommandLine::usageError("tavrin-guest", "a verb is needed", kUsage);
  const std::string verb = args.front();
  if (auto answered = CommandLine::answerStandardOption(verb, "tavrin-guest", kUsage)) return *answered;
  args.erase(args.begin());
  if (verb == "make-image") return makeImage(args);
  if (verb == "host-link") return hostLink(args);
  if (verb == "bring") return BringVerbs::verb(args);
  if (verb == "boot") {
    auto options = parseBootOptions(args);
    if (!options) return CommandLine::usageError("tavrin-guest", options.message(), kUsage);
    return boot(*options);
  }
  return CommandLine::usageError(
      "tavrin-guest", (verb.rfind("-", 0) == 0 ? "unknown option " : "unknown verb ") + verb, kUsage);
}
