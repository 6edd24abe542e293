// The tolerant JSON-file reader: any bytes yield an object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "guestupdate/TavrinUpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps parallel fuzzing processes off each other's file; within one process
  // every run truncates and refills the same path.
  static const std::string path = "/tmp/tavrin-fuzz-json-" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The scope above has closed the stream, so the file is complete here.
  auto j = tavrin::TavrinUpdate::json(path);
  if (!j.is_object()) std::abort();
  return 0;
}
