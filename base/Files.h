#pragma once
// Small file helpers shared by every writer of state files.
// Any thread.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/Status.h"

namespace tavrin::Files {

// Writes data to a temporary file in the same folder, fsyncs it, sets mode and
// renames it over path, so a reader sees the old or the new file whole. A failure reads as
// std::system_error would put it ("<path>: <reason>"), with the errno as its code.
Status writeAtomically(const std::filesystem::path& path, const std::string& data, mode_t mode);
// writeAtomically, then an fsync of the folder, so that after a power loss the path
// holds the new file, never the old one.
Status writeDurably(const std::filesystem::path& path, const std::string& data, mode_t mode);
// fsync of a folder, which makes renames and creations in it durable; false on failure.
bool syncFolder(const std::filesystem::path& folder);
// The whole file, or why it cannot be read, in writeAtomically's words.
Result<std::string> readWhole(const std::filesystem::path& path);
// The whole of a small file that another program may have written: its size is checked on the
// opened descriptor before a byte is read, so a huge file costs nothing. A file over limit
// fails with EFBIG, one that is not a regular file (a FIFO, a folder) with EINVAL, a missing
// one with ENOENT; the message is in writeAtomically's words.
Result<std::string> readSmall(const std::filesystem::path& path, size_t limit);

}  // namespace tavrin::Files
