// TavrinUpdate.sha256 over a large file against `openssl dgst -sha256` and sha256sum on the same
// file, from the page cache: the median of several runs each, taken in turns. A ratio is the
// tool's time over ours (at least 1: ours is as fast).
//   bench_sha256_file [MiB, default 1024] [runs, default 5]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "guestupdate/TavrinUpdate.h"
#include "platform/foundation/Process.h"

namespace fs = std::filesystem;
using namespace tavrin::bench;

namespace {

// The digest a tool prints first on its output: the first 64 hexadecimal digits after any name.
std::string toolDigest(const std::string& program, const std::vector<std::string>& args) {
  auto r = tavrin::Process::output(program, args);
  if (!r || r->status != 0) return "";
  const std::string& text = r->text;
  const size_t at = text.find("= ");  // openssl: "SHA2-256(file)= <digest>"
  const size_t from = at == std::string::npos ? 0 : at + 2;
  return text.size() >= from + 64 ? text.substr(from, 64) : "";
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (mib == 0 || runs <= 0) return 2;
  fs::path file = fs::temp_directory_path() / "tavrin-bench-sha256.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    for (size_t i = 0; i < mib; ++i) {
      block[i % block.size()] ^= 1;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Warm the page cache for all.
  tavrin::Process::run("cat", {file.string()}, file.parent_path());
  std::vector<double> ours, openssl, sha256sum;
  std::string digest, opensslDigest, sha256sumDigest;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    digest = tavrin::TavrinUpdate::sha256(file).value();
    ours.push_back(since(t));
    t = Clock::now();
    opensslDigest = toolDigest("openssl", {"dgst", "-sha256", file.string()});
    openssl.push_back(since(t));
    t = Clock::now();
    sha256sumDigest = toolDigest("sha256sum", {file.string()});
    sha256sum.push_back(since(t));
  }
  fs::remove(file);
  const double tOurs = median(ours), tOpenssl = median(openssl), tSum = median(sha256sum);
  const bool same = digest == opensslDigest && digest == sha256sumDigest;
  const bool asFast = tOpenssl / tOurs >= 1.0;
  std::printf(
      "sha256 of %zu MiB, median of %d: TavrinUpdate.sha256 %.3f s (%.0f MiB/s), openssl dgst %.3f s "
      "(ratio %.2f), sha256sum %.3f s (ratio %.2f)%s%s\n",
      mib, runs, tOurs, mib / tOurs, tOpenssl, tOpenssl / tOurs, tSum, tSum / tOurs,
      asFast ? "" : "  MISS: slower than openssl", same ? "" : "  DIGESTS DIFFER");
  return same && asFast ? 0 : 1;
}
