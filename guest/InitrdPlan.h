#pragma once
// What goes into the real guest's boot files, worked out from text and bytes only: the
// kernel modules in load order, the shared libraries a program needs, the kernel inside a
// bzImage. No I/O, so the image maker and its tests use the same rules.
// Any thread.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"

namespace tavrin::guest::InitrdPlan {

// The modules the guest loads: virtio, its block device, console and network, vsock, 9p,
// the ACPI power button and evdev.
const std::vector<std::string>& wantedModules();

// Paths of modules.dep (relative to the kernel's module folder) to load so that every
// wanted module is in, each once and after everything it depends on. A wanted module that
// modules.dep lacks is fine when `builtin` (modules.builtin) names it. An error naming a
// module found in neither, or the module where modules.dep goes round in a circle.
Result<std::vector<std::string>> moduleLoadOrder(std::string_view modulesDep,
                                                 const std::vector<std::string>& wanted,
                                                 std::string_view builtin = {});

// The initrd's module list: one line per module of `order` (from moduleLoadOrder), in that
// order, "<prefix>/<path>:" followed by the listed modules it needs (modules.dep's), each
// with the prefix, separated by spaces.
std::string moduleList(std::string_view modulesDep, const std::vector<std::string>& order,
                       const std::string& prefix);

struct ListedModule {
  std::string path;
  std::vector<size_t> needs;  // indexes of earlier entries, loaded before this one
};

// The list read back. Needs name earlier lines only (others are ignored, so the list cannot
// wait on itself). A line without ':', as an older image's list has, names no needs: its
// order alone is the load order, and leaving a module out takes nothing else with it.
std::vector<ListedModule> parseModuleList(std::string_view text);

// Which entries to load when the modules named in `leftOut` (modprobe's names, e.g. "9p") are
// not wanted: those, and what only they need. A module nothing needs stays in.
std::vector<bool> modulesToLoad(const std::vector<ListedModule>& modules,
                                const std::set<std::string>& leftOut);

// The modules only a shared folder needs (9p over virtio).
const std::set<std::string>& shareModules();

// The files `ldd` names (libraries and the dynamic loader), absolute paths, in its order.
std::vector<std::string> lddFiles(std::string_view lddOutput);

// The compressed kernel inside a bzImage: its bytes (offset and length from the setup
// header). Absent when the file is no bzImage or the payload lies outside it.
std::optional<std::string_view> bzImagePayload(std::string_view bzImage);

// The uncompressed kernel of an XZ payload; absent when it does not inflate.
std::optional<std::string> inflateXz(std::string_view payload);

}  // namespace tavrin::guest::InitrdPlan
