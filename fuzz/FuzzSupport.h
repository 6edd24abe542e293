#pragma once
// What the targets share: a private home for the files the host reads, the input as a
// file or as records, and a virtual-time main loop.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/VirtualRunLoop.h"

namespace tavrin::fuzz {

namespace fs = std::filesystem;

// The separator of records in one input (ASCII record separator).
inline constexpr char recordSeparator = '\x1e';

// HOME and the XDG folders in a fresh folder of this process (in memory when /dev/shm
// exists, so the host's durable writes cost little), removed at exit.
inline const fs::path& home() {
  static const fs::path dir = [] {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("tavrin-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    for (const char* sub : {"data", "config", "cache", "state", "runtime"}) fs::create_directories(d / sub);
    fs::permissions(d / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", d.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (d / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (d / "runtime").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(std::getenv("HOME")), ec);
    });
    return d;
  }();
  return dir;
}

inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The input cut at each record separator; always at least one record.
inline std::vector<std::string> records(const std::string& input) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = input.find(recordSeparator, start);
    out.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// One loop on virtual time for a whole fuzzing run.
inline std::shared_ptr<VirtualRunLoop> loop() {
  static const std::shared_ptr<VirtualRunLoop> l = std::make_shared<VirtualRunLoop>();
  return l;
}

}  // namespace tavrin::fuzz
