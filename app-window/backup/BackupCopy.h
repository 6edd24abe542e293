#pragma once
// The copy of the OS folder (the data home's os/) into a new dated folder: every file but the
// disk lock, disk.img with its holes kept or as a clone where the volume can, each file's size
// and SHA-256 digest checked against its source, all of it synced. The copy is written under
// a hidden partial name and gets its final name only once it is whole and checked; any
// failure removes it. No window and no thread of its own: the caller runs it where it likes.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::backup {

struct CopyFailure {
  enum class Kind {
    cancelled,    // the progress report answered false
    noSpace,      // the destination's volume is full (or its quota)
    cannotWrite,  // the destination refused a write, a folder or a name
    cannotRead,   // a file of the OS folder could not be read
    mismatch,     // a copied file's size or digest differs from its source
    inDataHome,   // the destination lies in the data home, which only the host writes
  };
  Kind kind = Kind::cannotWrite;
  int error = 0;     // errno, 0 for a mismatch or a cancel
  std::string file;  // the OS folder's file concerned, relative ("disk.img"), may be empty
};

struct CopyProgress {
  uint64_t done = 0, total = 0;
  bool checking = false;  // false while copying, true while the digests are compared
};
// False cancels the copy.
using ReportProgress = std::function<bool(const CopyProgress&)>;

struct CopyPlan {
  std::filesystem::path osDir;    // the source
  std::filesystem::path partial;  // the hidden folder the copy is written into
  std::filesystem::path final;    // the name it gets once whole
};

class OsCopy {
 public:
  // The folder name of a copy made at `when` (local time): "TavrinOS Backup 2027-01-02 14.30".
  static std::string folderName(std::time_t when);
  // The names left out of a copy (the host's disk lock).
  static bool leftOut(const std::filesystem::path& relative);

  // Checks what can be checked before TavrinOS is stopped: the OS folder can be listed, the
  // destination lies outside the data home (the OS folder's parent), takes a new folder (made
  // now, at the partial name) and, on another volume, has room for the files' blocks. The
  // final name is free of earlier copies.
  static std::optional<CopyFailure> prepare(const std::filesystem::path& osDir,
                                            const std::filesystem::path& into, std::time_t when,
                                            CopyPlan& plan);
  // Copies, checks, syncs and renames to plan.final; on failure removes the partial copy.
  static std::optional<CopyFailure> run(const CopyPlan& plan, const ReportProgress& report);
  // Removes a prepared copy that will not be run.
  static void discard(const CopyPlan& plan);
};

// The SHA-256 of a file as 64 lowercase hex digits (OpenSSL, which uses the processor's SHA
// instructions), read in bounded chunks; absent with the errno in `error` when it cannot be
// read. `read` is told each chunk's size; false stops.
std::optional<std::string> fileDigest(const std::filesystem::path& file, int& error,
                                      const std::function<bool(uint64_t)>& read = {});

}  // namespace tavrin::backup
