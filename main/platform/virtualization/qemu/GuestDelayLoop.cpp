/*
 * Works out the delay-loop count for a guest kernel from two figures: the counter rate the caller
 * passes in, which hostTscHz() can measure, and the tick rate in the kernel's configuration.
 * guestLoopsPerJiffy() reads the release from the kernel image, opens the configuration file named
 * after it and divides the one rate by the other. Whatever cannot be determined ends as an absent
 * value or 0 rather than a guess.
 */
#include "platform/virtualization/qemu/GuestDelayLoop.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "base/UniqueFd.h"

namespace tavrin::Qemu {

namespace {

constexpr std::string_view kBanner = "Linux version ";

#if defined(__x86_64__) || defined(__i386__)
double monotonicSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One reading of both clocks, taken where the two counter reads around the clock's are closest.
struct ClockPair {
  double seconds;
  uint64_t ticks;
};

// A thread interrupted between the two counter reads shows a wide gap, so the narrowest of 16
// tries wins. Its ticks are the midpoint: reads of 1000 and 1060 give 1030, off from the clock's
// moment by at most 30.
ClockPair readBoth() {
  ClockPair best{0, 0};
  uint64_t narrowest = UINT64_MAX;
  for (int i = 0; i < 16; ++i) {
    uint64_t before = __rdtsc();
    double seconds = monotonicSeconds();
    uint64_t after = __rdtsc();
    if (after - before < narrowest) {
      narrowest = after - before;
      best = {seconds, before + (after - before) / 2};
    }
  }
  return best;
}

std::optional<double> measureTsc() {
  // Two spans that must agree: a thread moved or stopped in between shows as a difference.
  std::optional<double> previous;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ClockPair start = readBoth();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ClockPair end = readBoth();
    const double seconds = end.seconds - start.seconds;
    if (seconds <= 0 || end.ticks <= start.ticks) return std::nullopt;
    const double rate = static_cast<double>(end.ticks - start.ticks) / seconds;
    // Neighbouring spans have to agree within 0.02 percent, which is 600 kHz at 3 GHz. Otherwise
    // the newer rate becomes the one to compare with, for at most four spans in all.
    if (previous && std::fabs(rate - *previous) < *previous * 2e-4) return (rate + *previous) / 2;
    previous = rate;
  }
  return std::nullopt;
}
#else
std::optional<double> measureTsc() {
  return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> kernelRelease(std::string_view image) {
  // The words can occur more than once in an image, so a match that fails the checks below only
  // moves the search on by one character.
  for (size_t at = image.find(kBanner); at != std::string_view::npos; at = image.find(kBanner, at + 1)) {
    size_t from = at + kBanner.size();
    size_t end = from;
    while (end < image.size() && end - from < 64 && std::isgraph(static_cast<unsigned char>(image[end])))
      ++end;
    // The banner's release is followed by " (" and the builder; a bare format string is not.
    if (end > from && image.substr(end, 2) == " (" && image[from] != '%')
      return std::string(image.substr(from, end - from));
  }
  return std::nullopt;
}

std::optional<unsigned> configuredTickRate(std::string_view config) {
  std::istringstream in{std::string(config)};
  std::string line;
  while (std::getline(in, line)) {
    // The equals sign is part of the match, so a line such as "CONFIG_HZ_250=y" is passed over and
    // "CONFIG_HZ=250" gives 250.
    if (line.rfind("CONFIG_HZ=", 0) != 0) continue;
    std::string value = line.substr(10);
    // Five digits at most also keep stoul below from overflowing.
    if (value.empty() || value.size() > 5 || !std::all_of(value.begin(), value.end(), ::isdigit))
      return std::nullopt;
    unsigned hz = static_cast<unsigned>(std::stoul(value));
    return hz > 0 ? std::optional<unsigned>(hz) : std::nullopt;
  }
  return std::nullopt;
}

uint64_t loopsPerJiffy(double tscHz, unsigned tickRate) {
  if (tscHz <= 0 || tickRate == 0) return 0;
  // For example, 2,500,000,100 Hz at 250 ticks is 10,000,000.4, which becomes 10,000,001.
  return static_cast<uint64_t>(std::ceil(tscHz / tickRate));
}

std::optional<double> hostTscHz() {
  // A fact of this machine: measured at the first use, constant after.
  static const std::optional<double> rate = measureTsc();
  return rate;
}

uint64_t guestLoopsPerJiffy(const std::filesystem::path& kernel, double tscHz,
                            const std::filesystem::path& boot) {
  UniqueFd fd(::open(kernel.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return 0;
  const size_t size = static_cast<size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) return 0;
  auto release = kernelRelease(std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  // The release comes out of the image's bytes and becomes part of a file name, so one with a
  // slash is refused: it could lead out of the boot folder.
  if (!release || release->find('/') != std::string::npos) return 0;
  std::ifstream in(boot / ("config-" + *release), std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  auto hz = configuredTickRate(text.str());
  return hz ? loopsPerJiffy(tscHz, *hz) : 0;
}

}  // namespace tavrin::Qemu
