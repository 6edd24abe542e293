#pragma once
// Small file helpers shared by every writer of state files.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::Files {

// Writes data to a temporary file in the same folder, fsyncs it, sets mode and
// renames it over path, so a reader sees the old or the new file whole. Throws
// std::system_error on failure.
void writeAtomically(const std::filesystem::path& path, const std::string& data, mode_t mode);
// writeAtomically, then an fsync of the folder, so that after a power loss the path
// holds the new file, never the old one. Throws std::system_error on failure.
void writeDurably(const std::filesystem::path& path, const std::string& data, mode_t mode);
// fsync of a folder, which makes renames and creations in it durable; false on failure.
bool syncFolder(const std::filesystem::path& folder);
// The whole file, or absent when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);
// Whole file or throws std::system_error.
std::string readOrThrow(const std::filesystem::path& path);

}  // namespace tavrin::Files
