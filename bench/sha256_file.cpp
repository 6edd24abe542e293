// TavrinUpdate.sha256 over a large file against sha256sum on the same file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "guestupdate/TavrinUpdate.h"
#include "platform/Process.h"

namespace fs = std::filesystem;

// Uses the steady clock, so a change of the system time during the run can't distort the result.
static double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  fs::path file = fs::temp_directory_path() / "tavrin-bench-sha256.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    // The fixed seed gives the same bytes on every run, so runs hash the same data.
    std::mt19937_64 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t i = 0; i < mib; ++i) {
      // Flips one bit in a different byte each time, so neighbouring blocks differ without paying
      // for new random data per MiB.
      block[i % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Warm the page cache for both.
  tavrin::Process::run("cat", {file.string()}, file.parent_path());
  std::string ours;
  double tOurs = seconds([&] { ours = tavrin::TavrinUpdate::sha256(file).value(); });
  std::string theirs;
  double tTool = seconds([&] {
    // The tool's time includes starting its process. Its line begins with 64 hex digits; if it
    // fails, theirs stays empty and the run ends as a mismatch.
    auto r = tavrin::Process::output("sha256sum", {file.string()});
    if (r && r->text.size() >= 64) theirs = r->text.substr(0, 64);
  });
  fs::remove(file);
  // The ratio is the tool's time over ours: 2 s against 1 s prints 2.00, so above 1 means the
  // library was faster.
  std::printf(
      "sha256 of %zu MiB: TavrinUpdate.sha256 %.3f s (%.0f MiB/s), sha256sum %.3f s (%.0f MiB/s), ratio "
      "%.2f%s\n",
      mib, tOurs, mib / tOurs, tTool, mib / tTool, tTool / tOurs, ours == theirs ? "" : "  DIGESTS DIFFER");
  return ours == theirs ? 0 : 1;
}
