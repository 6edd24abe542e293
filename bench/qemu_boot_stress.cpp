// Boots the real guest again and again through the bundled host, several hosts side by side
// (each in a network of its own, with its own data home), each boot to "running" and then
// `tavrinctl post restart`, and reports every boot that did not get there: a start the host
// gave up ("error", with its text) or a boot still not running after the limit. The console
// and host logs of each such boot are kept under the printed folder.
//   bench_qemu_boot_stress [boots, default 200] [side by side, default 4] [limit s, default 120]
// Needs unshare -n (root or user namespaces); emulation unless TAVRIN_QEMU_ACCEL says otherwise.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "platform/foundation/Process.h"

using namespace tavrin;
namespace fs = std::filesystem;
using namespace tavrin::bench;

namespace {

struct Tally {
  std::mutex mutex;
  std::vector<double> bootSeconds;
  std::vector<std::string> hangs;  // one line each
};

struct Lane {
  int index;
  BundledHost host;
  fs::path kept;
};

void keep(const Lane& lane, int boot, const std::string& why, Tally& tally) {
  fs::path to = lane.kept / ("host" + std::to_string(lane.index) + "-boot" + std::to_string(boot));
  std::error_code ec;
  fs::create_directories(to, ec);
  for (auto name : {"console.log", "host.log"}) fs::copy_file(lane.host.data / "logs" / name, to / name, ec);
  std::lock_guard<std::mutex> lock(tally.mutex);
  tally.hangs.push_back("host " + std::to_string(lane.index) + " boot " + std::to_string(boot) + ": " + why +
                        " (logs in " + to.string() + ")");
}

bool post(const fs::path& ctl, const Lane& lane, const std::string& word) {
  Process::Options o;
  o.argv = {ctl.string(), "post", word};
  o.environment = Process::Environment::inherited(lane.host.env);
  o.output = o.error = Process::Stream::null();
  auto c = Process::launch(o);
  return c && c->wait().success();
}

// Boots until `next` passes `boots`; each boot is the one after the last bootStartedAt seen.
void runLane(const fs::path& ctl, Lane& lane, std::atomic<int>& next, int boots, double limit, Tally& tally) {
  // The host binds the fixed loopback ports: each one in a network of its own.
  auto host = lane.host.launch(/*ownNetwork=*/true);
  if (!host) {
    std::printf("host %d did not start: %s\n", lane.index, host.message().c_str());
    return;
  }
  double lastStart = 0;
  for (int boot; (boot = next++) < boots;) {
    auto began = Clock::now();
    std::string outcome;
    nlohmann::json status;
    while (since(began) < limit) {
      status = hostStatus(lane.host.data);
      const double started = status.value("bootStartedAt", 0.0);
      const std::string state = status.value("state", "");
      if (started != lastStart && (state == "running" || state == "error")) {
        lastStart = started;
        outcome = state;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (outcome == "running") {
      std::lock_guard<std::mutex> lock(tally.mutex);
      tally.bootSeconds.push_back(status.value("bootSeconds", -1.0));
    } else if (outcome == "error") {
      keep(lane, boot, "the start failed: " + status.value("error", ""), tally);
    } else {
      keep(lane, boot,
           "not running after " + std::to_string(static_cast<int>(limit)) + " s (state " +
               status.value("state", "?") + ")",
           tally);
      lastStart = status.value("bootStartedAt", 0.0);
    }
    if (next <= boots) post(ctl, lane, "restart");
  }
  post(ctl, lane, "quit");
  if (!host->waitFor(90, wallClock())) host->kill();
}

}  // namespace

int main(int argc, char** argv) {
  const int boots = argc > 1 ? std::atoi(argv[1]) : 200;
  const int lanes = argc > 2 ? std::atoi(argv[2]) : 4;
  const double limit = argc > 3 ? std::atof(argv[3]) : 120;
  if (boots <= 0 || lanes <= 0 || limit <= 0) return 2;
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  const fs::path ctl = build / "bin/tavrinctl";
  char tmpl[] = "/tmp/tavrin-bench-boot-stress-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);

  std::vector<Lane> all;
  for (int i = 0; i < lanes; ++i) {
    Lane lane{i + 1, BundledHost(build, root / ("host" + std::to_string(i + 1)), "qemu"), root / "kept"};
    if (!lane.host.makeImage({"--memory-mib", "256"})) {
      std::printf("make-image failed\n");
      return 1;
    }
    all.push_back(std::move(lane));
  }

  Tally tally;
  std::atomic<int> next{0};
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& lane : all)
    threads.emplace_back(
        [&, lanePtr = &lane] { runLane(ctl, *lanePtr, next, boots, limit, tally); });
  for (auto& t : threads) t.join();
  const double wall = since(started);

  std::vector<double> s = tally.bootSeconds;
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) { return s.empty() ? 0 : s[static_cast<size_t>(p * (s.size() - 1))]; };
  const size_t done = s.size() + tally.hangs.size();
  std::printf(
      "%zu boots of the real guest, %d side by side, in %.0f s: %zu running, %zu hung; to running median "
      "%.2f s, p90 %.2f s, max %.2f s\n",
      done, lanes, wall, s.size(), tally.hangs.size(), median(s), pct(0.9), pct(1.0));
  for (auto& line : tally.hangs) std::printf("  %s\n", line.c_str());
  std::error_code ec;
  if (tally.hangs.empty()) fs::remove_all(root, ec);
  for (auto& lane : all) fs::remove_all(lane.host.home, ec);
  return tally.hangs.empty() && done == static_cast<size_t>(boots) ? 0 : 1;
}
