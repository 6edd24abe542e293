/*
 * Works out, from text and bytes in memory, which kernel modules go into an initrd and where the
 * kernel sits inside a bzImage. moduleLoadOrder turns modules.dep into an ordered list of paths,
 * moduleList writes that order out with its dependencies, parseModuleList reads it back as entries
 * linked by index, and modulesToLoad uses those links to drop modules. Modules are matched by
 * normalised name when ordering and leaving out, but by exact path inside the list. Separately,
 * bzImagePayload finds the compressed kernel as a view into the caller's bytes, which must outlive
 * it, and inflateXz expands it.
 */
#include "InitrdPlan.h"

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace tavrin::guest::InitrdPlan {

namespace {

// "kernel/net/9p/9pnet_virtio.ko" → "9pnet_virtio"; modprobe treats '-' and '_' alike.
std::string moduleName(std::string_view path) {
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  for (auto suffix : {".ko.xz", ".ko.zst", ".ko.gz", ".ko"}) {
    std::string_view s(suffix);
    // The strict size comparison keeps a name that is nothing but a suffix from becoming empty. A
    // name without a suffix, as in wantedModules, passes through, so both spellings meet at one
    // key.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      name.resize(name.size() - s.size());
      break;
    }
  }
  for (auto& c : name)
    if (c == '-') c = '_';
  return name;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The caller checks that four bytes exist at `at`. The cast stops bytes from 0x80 up being
// sign-extended; bytes 10 02 00 00 are taken from the last to the first and give 0x210.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

const std::vector<std::string>& wantedModules() {
  static const std::vector<std::string> modules = {"virtio_pci",
                                                   "virtio_blk",
                                                   "virtio_console",
                                                   "virtio_net",
                                                   "virtio_rng",
                                                   "vsock",
                                                   "vmw_vsock_virtio_transport_common",
                                                   "vmw_vsock_virtio_transport",
                                                   "9pnet",
                                                   "9pnet_virtio",
                                                   "9p",
                                                   "button",
                                                   "evdev"};
  return modules;
}

Result<std::vector<std::string>> moduleLoadOrder(std::string_view modulesDep,
                                                 const std::vector<std::string>& wanted,
                                                 std::string_view builtin) {
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> byName;  // path, dependencies
  std::istringstream lines{std::string(modulesDep)};
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string path = line.substr(0, colon);
    // Keyed by normalised name, so if two paths share a name the later line wins.
    byName[moduleName(path)] = {path, words(std::string_view(line).substr(colon + 1))};
  }
  std::set<std::string> builtins;
  for (auto& w : words(builtin)) builtins.insert(moduleName(w));

  std::vector<std::string> order;
  std::set<std::string> placed, visiting;
  // Depth-first: a module's path is appended only after all its dependencies, so "9p.ko: 9pnet.ko"
  // gives 9pnet.ko, then 9p.ko. `placed` keeps a shared dependency from appearing twice.
  std::function<Status(const std::string&)> place = [&](const std::string& name) {
    if (placed.count(name)) return Status::OK();
    auto it = byName.find(name);
    if (it == byName.end()) {
      // Looked up only after modules.dep, and it adds nothing to the order, because a built-in
      // module has no file to load.
      if (builtins.count(name)) return Status::OK();
      return Status::error("the kernel has no module " + name);
    }
    // `visiting` holds the names on the current chain of calls. If a needs b and b needs a, the
    // second visit to a fails to insert and ends in the error instead of endless recursion.
    if (!visiting.insert(name).second) return Status::error("modules.dep has a cycle at " + name);
    for (auto& dep : it->second.second)
      if (Status placedDep = place(moduleName(dep)); !placedDep) return placedDep;
    visiting.erase(name);
    placed.insert(name);
    order.push_back(it->second.first);
    return Status::OK();
  };
  for (auto& w : wanted)
    if (Status placedWanted = place(moduleName(w)); !placedWanted) return placedWanted;
  return order;
}

std::string moduleList(std::string_view modulesDep, const std::vector<std::string>& order,
                       const std::string& prefix) {
  std::map<std::string, std::vector<std::string>> needs;
  std::istringstream lines{std::string(modulesDep)};
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos)
      needs[line.substr(0, colon)] = words(std::string_view(line).substr(colon + 1));
  }
  // Dependencies outside `order` are left off the line. The match is on the whole path as
  // modules.dep spells it.
  const std::set<std::string> listed(order.begin(), order.end());
  std::string out;
  for (auto& path : order) {
    out += prefix + "/" + path + ":";
    for (auto& dep : needs[path])
      if (listed.count(dep)) out += " " + prefix + "/" + dep;
    out += "\n";
  }
  return out;
}

std::vector<ListedModule> parseModuleList(std::string_view text) {
  std::vector<ListedModule> out;
  std::map<std::string, size_t> seen;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    ListedModule m;
    if (colon == std::string::npos) {
      auto w = words(line);
      if (w.empty()) continue;
      m.path = w.front();
    } else {
      auto w = words(std::string_view(line).substr(0, colon));
      // With a colon, exactly one word must stand before it; a line with none or several is
      // skipped and takes up no index.
      if (w.size() != 1) continue;
      m.path = w.front();
      for (auto& dep : words(std::string_view(line).substr(colon + 1)))
        if (auto it = seen.find(dep); it != seen.end()) m.needs.push_back(it->second);
    }
    // Recorded only after this line's needs are resolved, so a line naming itself or a later one
    // gets no link. For a repeated path, emplace keeps the first index.
    seen.emplace(m.path, out.size());
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<bool> modulesToLoad(const std::vector<ListedModule>& modules,
                                const std::set<std::string>& leftOut) {
  // Example: 9pnet is entry 0, and 9pnet_virtio (1) and 9p (2) both need it. Leaving out 1 and 2
  // drops 0 as well, since nothing kept needs it. Leaving out only 9p keeps 0, because
  // 9pnet_virtio still needs it.
  std::vector<bool> load(modules.size(), true);
  std::vector<std::vector<size_t>> neededBy(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    if (leftOut.count(moduleName(modules[i].path))) load[i] = false;
    for (size_t n : modules[i].needs) neededBy[n].push_back(i);
  }
  // Needs point to earlier entries only, so one pass from the end settles each module after
  // everything that needs it.
  for (size_t i = modules.size(); i-- > 0;) {
    if (!load[i] || neededBy[i].empty()) continue;
    if (std::none_of(neededBy[i].begin(), neededBy[i].end(), [&](size_t by) { return load[by]; }))
      load[i] = false;
  }
  return load;
}

const std::set<std::string>& shareModules() {
  static const std::set<std::string> modules = {"9pnet", "9pnet_virtio", "9p"};
  return modules;
}

std::vector<std::string> lddFiles(std::string_view lddOutput) {
  std::vector<std::string> files;
  std::istringstream lines{std::string(lddOutput)};
  std::string line;
  while (std::getline(lines, line)) {
    // "\tlibx.so.1 => /lib/.../libx.so.1 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
    auto arrow = line.find("=> ");
    size_t from = arrow == std::string::npos ? line.find_first_not_of(" \t") : arrow + 3;
    // Only absolute paths pass, which skips the kernel's vdso line and a library reported as "not
    // found".
    if (from == std::string::npos || line[from] != '/') continue;
    auto end = line.find(" (", from);
    files.push_back(line.substr(from, end == std::string::npos ? std::string::npos : end - from));
  }
  return files;
}

std::optional<std::string_view> bzImagePayload(std::string_view b) {
  // The x86 boot protocol's setup header: "HdrS" at 0x202; the payload fields since 2.08.
  if (b.size() < 0x250 || b.substr(0x202, 4) != "HdrS") return std::nullopt;
  // Little-endian, major version in the high byte: bytes 0f 02 give 0x20f, version 2.15. The size
  // check above covers the last field read, the four bytes at 0x24c.
  uint16_t version =
      static_cast<uint16_t>(static_cast<uint8_t>(b[0x206]) | static_cast<uint8_t>(b[0x207]) << 8);
  if (version < 0x208) return std::nullopt;
  size_t setupSectors = static_cast<uint8_t>(b[0x1f1]);
  // The boot protocol defines zero here as four sectors.
  if (setupSectors == 0) setupSectors = 4;
  // The boot sector comes before the setup sectors, hence the added one: 4 setup sectors put the
  // protected-mode code at 5 * 512 = 2560. The payload offset counts from there.
  size_t protectedMode = (setupSectors + 1) * 512;
  size_t offset = protectedMode + le32(b, 0x248);
  size_t length = le32(b, 0x24c);
  // The offset is tested first so that the subtraction cannot wrap below zero.
  if (offset > b.size() || length > b.size() - offset || length == 0) return std::nullopt;
  return b.substr(offset, length);
}

std::optional<std::string> inflateXz(std::string_view payload) {
  lzma_stream s = LZMA_STREAM_INIT;
  // UINT64_MAX lifts the decoder's memory limit.
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) return std::nullopt;
  std::string out;
  s.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  s.avail_in = payload.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    size_t had = out.size();
    // Growing may move the buffer, so next_out is set again from out.data() on each round.
    out.resize(had + (8u << 20));
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + had);
    s.avail_out = 8u << 20;
    // The kernel's payload is one stream followed by its size field: stop at the stream's end.
    r = lzma_code(&s, LZMA_FINISH);
    // Cuts off the unused tail: if a round fills 3 MiB of its 8, avail_out is 5 MiB and the size
    // becomes `had` plus 3 MiB.
    out.resize(out.size() - s.avail_out);
  }
  lzma_end(&s);
  // Truncated or damaged input ends the loop with another code, and the partial output is
  // discarded.
  if (r != LZMA_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace tavrin::guest::InitrdPlan
