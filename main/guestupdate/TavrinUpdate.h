#pragma once
// The files shared with the main app in supportDir/updates, and the helpers every
// such file goes through: the tolerant reader, the atomic private writer, the digest.
// Any thread.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/Status.h"
#include "basics/UpdateFiles.h"

namespace tavrin {

namespace TavrinUpdate {

std::filesystem::path dir();
std::filesystem::path request();
std::filesystem::path response();
std::filesystem::path journal();

// Any problem yields the empty object; a file that is there but does not read is logged once
// (StateFiles::read).
nlohmann::json json(const std::filesystem::path& url);
// Creates dir() (0700) when missing, an existing one keeping its mode, then writes
// pretty-printed JSON with sorted keys atomically, mode 0600.
Status write(const nlohmann::json& dictionary, const std::filesystem::path& url,
             UpdateFiles::ReportedFolders& reported);
// 64 lowercase hex digits. Files under "/Contents/MacOS/" are digested over their
// native code only. A file that cannot be read fails with its errno as the code.
Result<std::string> sha256(const std::filesystem::path& url);
// The native-code digest over bytes already in memory (the file's whole content).
Result<std::string> nativeCodeDigest(const std::string& bytes);
// SHA-256 of a byte string as 64 lowercase hex digits.
Result<std::string> sha256Hex(const void* data, size_t size);

}  // namespace TavrinUpdate
}  // namespace tavrin
