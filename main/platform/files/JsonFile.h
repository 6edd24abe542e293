#pragma once
// JSON files shared with other programs: read tolerantly and within a size limit, written whole.
// Any thread.
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/Status.h"

namespace tavrin::JsonFile {

// State, request and settings files hold a few hundred bytes; one past this is not read at all.
// A file of this size costs a few milliseconds and under a megabyte to parse, whatever its shape
// (1 MiB of small keys would cost 30 ms and 13 MB).
inline constexpr size_t smallFileLimit = 64 << 10;

// What a file gave the tolerant reader.
struct Reading {
  // The file's JSON object; the empty object when there is none.
  nlohmann::json object = nlohmann::json::object();
  // Why a file that is there gave no object, as the end of a sentence that names the file
  // ("it is larger than 1 MiB", "it is not JSON"); empty when it read, or is missing.
  std::string problem;
};

// Any problem (missing, over limit, not a regular file, unreadable, not UTF-8, not JSON, not an
// object) yields the empty object. The size is checked before anything is read. Any thread.
Reading read(const std::filesystem::path& url, size_t limit = smallFileLimit);
// The same for bytes already read.
Reading parse(std::string_view bytes);
// The phrase for a failed Files::readSmall, as Reading::problem words it; empty for a missing file.
std::string problemOf(const Status& failedRead, size_t limit);
// Pretty-printed with sorted keys, replaced atomically, mode 0600. The folder must exist.
Status write(const nlohmann::json& dictionary, const std::filesystem::path& url);

}  // namespace tavrin::JsonFile
