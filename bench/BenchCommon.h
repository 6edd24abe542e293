#pragma once
// What the benchmarks share: elapsed time, the wall's clock, a file's text, the host's status
// file, and the bundled host on a private home.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/RealRunLoop.h"
#include "platform/foundation/Process.h"

namespace tavrin::bench {

using Clock = std::chrono::steady_clock;

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// For waits on real processes.
inline const RunLoop& wallClock() {
  static const RealRunLoop clock;
  return clock;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// host-status.json of a data home; an empty object when it cannot be read.
inline nlohmann::json hostStatus(const std::filesystem::path& dataHome) {
  auto j = nlohmann::json::parse(readFile(dataHome / "host-status.json"), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

inline std::string hostState(const std::filesystem::path& dataHome) {
  return hostStatus(dataHome).value("state", "");
}

// The bundled host of a build as a user runs it, on a home of its own: HOME and the XDG folders
// under home (the runtime one private), the host's "MachineBackend" default, the data home at
// home/data. QEMU runs under emulation unless TAVRIN_QEMU_ACCEL says otherwise.
struct BundledHost {
  BundledHost(std::filesystem::path buildFolder, std::filesystem::path homeFolder, std::string backend)
      : build(std::move(buildFolder)),
        home(std::move(homeFolder)),
        data(home / "data"),
        machine(std::move(backend)) {
    for (auto sub : {"config", "share", "run", "state", "cache"}) {
      std::filesystem::create_directories(home / sub);
      std::filesystem::permissions(home / sub, std::filesystem::perms::owner_all);
    }
    env = {"HOME=" + home.string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_DATA_HOME=" + (home / "share").string(),
           "XDG_RUNTIME_DIR=" + (home / "run").string(),
           "XDG_STATE_HOME=" + (home / "state").string(),
           "XDG_CACHE_HOME=" + (home / "cache").string()};
    if (!std::getenv("TAVRIN_QEMU_ACCEL")) env.push_back("TAVRIN_QEMU_ACCEL=tcg");
    const std::filesystem::path defaults = home / "config/org.quorvantheon.tavrin.mvp.host";
    std::filesystem::create_directories(defaults);
    std::ofstream(defaults / "defaults.json") << nlohmann::json{{"MachineBackend", machine}}.dump();
  }

  std::filesystem::path contents() const {
    return build / "Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents";
  }

  // tavrin-guest make-image of version 1.0.0 for the machine into data/os, with extra arguments.
  bool makeImage(const std::vector<std::string>& extra = {}) const {
    Process::Options make;
    make.argv = {(contents() / "Helpers/tavrin-guest").string(),
                 "make-image",
                 (data / "os").string(),
                 "--machine",
                 machine,
                 "--version",
                 "1.0.0"};
    make.argv.insert(make.argv.end(), extra.begin(), extra.end());
    make.output = Process::Stream::null();
    auto made = Process::launch(make);
    return made && made->wait().success();
  }

  // The host on the data home, its output dropped. In a network of its own when asked, since
  // it binds the fixed loopback ports (unshare -n: root or user namespaces).
  Result<Process::Child> launch(bool ownNetwork = false) const {
    Process::Options options;
    if (ownNetwork) options.argv = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
    options.argv.insert(options.argv.end(),
                        {(contents() / "MacOS/Tavrin Host").string(), "--tavrin-data-home", data.string()});
    options.environment = Process::Environment::inherited(env);
    options.output = options.error = Process::Stream::null();
    return Process::launch(options);
  }

  std::filesystem::path build, home, data;
  std::string machine;           // "MachineBackend": "simulated" or "qemu"
  std::vector<std::string> env;  // HOME and the XDG variables, for the host and its clients
};

}  // namespace tavrin::bench
