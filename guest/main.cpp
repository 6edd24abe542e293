// tavrin-guest: the stand-in TavrinOS that the simulated machine boots, and the init of the
// real guest the qemu machine boots (when it is the first process).
//   tavrin-guest boot --kernel K --initrd I --cmdline C ...   (run by the host's backend)
//   tavrin-guest make-image DIR --version V [--offer W]      (a demo OS image folder)
//   tavrin-guest host-link --vsock DIR REQUEST...            (one request to the host link)
//   tavrin-guest bring --vsock DIR [--until-done] REQUEST...  (requests to the host)
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BringVerbs.h"
#include "Guest.h"
#include "HostLink.h"
#include "Image.h"
#include "Init.h"

int main(int argc, char** argv) {
  using namespace tavrin::guest;
  // The init of a real machine: the kernel passes no verb.
  if (Init::isFirstProcess()) Init::run();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(
        stderr,
        "usage: tavrin-guest boot OPTIONS | make-image DIR --version V | host-link --vsock DIR REQUEST...\n");
    return 2;
  }
  const std::string verb = args.front();
  args.erase(args.begin());
  if (verb == "make-image") return makeImage(args);
  if (verb == "host-link") return hostLink(args);
  if (verb == "bring") return BringVerbs::verb(args);
  if (verb == "boot") {
    BootOptions options;
    try {
      options = parseBootOptions(args);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "tavrin-guest: %s\n", e.what());
      return 2;
    }
    return boot(options);
  }
  std::fprintf(stderr, "tavrin-guest: unknown verb %s\n", verb.c_str());
  return 2;
}
