#include "guestupdate/ReleaseBundle.h"

#include <elf.h>

#include <cstring>

#include "guestupdate/TavrinUpdate.h"
#include "support/TestEnv.h"

namespace tavrin::test {

namespace fs = std::filesystem;

namespace {
const std::string shstrtab = std::string("\0.text\0.shstrtab\0", 17);
const std::string appCode = std::string("\x55\x48\x89\xe5\x31\xc0\x5d\xc3", 8);
const std::string hostCode = std::string("\x31\xff\xb8\x3c\x00\x00\x00\x0f\x05", 9);
}  // namespace

size_t elfTrailerOffset(const std::string& code) {
  return sizeof(Elf64_Ehdr) + code.size() + shstrtab.size();
}

std::string makeElf(const std::string& code, const std::string& trailer) {
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 2;
  const size_t textOff = sizeof(Elf64_Ehdr);
  const size_t strOff = textOff + code.size();
  eh.e_shoff = elfTrailerOffset(code) + trailer.size();

  Elf64_Shdr sh[3]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_PROGBITS;
  sh[1].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  sh[1].sh_offset = textOff;
  sh[1].sh_size = code.size();
  sh[2].sh_name = 7;
  sh[2].sh_type = SHT_STRTAB;
  sh[2].sh_offset = strOff;
  sh[2].sh_size = shstrtab.size();

  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out += code + shstrtab + trailer;
  out.append(reinterpret_cast<const char*>(sh), sizeof sh);
  return out;
}

std::string plist(const std::string& identifier, const std::string& version) {
  return infoPlist({{"CFBundleIdentifier", identifier}, {"CFBundleVersion", version}});
}

ReleaseBundle::ReleaseBundle(fs::path app, const std::string& build) : app_(std::move(app)) {
  manifest = {{"schema", 1},
              {"releaseID", "tavrin-0.5.0"},
              {"build", build},
              {"arch", "arm64"},
              {"minimumOS", "1.0"},
              {"hostProtocol", 1},
              {"minimumPeer", 1},
              {"files", nlohmann::json::object()},
              {"guestPatch", "mac-stack-v1"}};
  contents["Contents/Info.plist"] = plist("org.quorvantheon.tavrin.mvp", build);
  contents["Contents/Library/LoginItems/Tavrin Host.app/Contents/Info.plist"] =
      plist("org.quorvantheon.tavrin.mvp.host", build);
  addExecutable("Contents/MacOS/Tavrin", appCode, "signature-1");
  addExecutable("Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host", hostCode, "sig");
  add("Contents/Resources/GuestUpdate/source/next/guest/cold-bootstrap.py", "print('cold')\n");
  add("Contents/Resources/GuestUpdate/source/next/guest/upgrade-mvp-stack.py", "print('patch')\n");
}

void ReleaseBundle::add(const std::string& path, const std::string& bytes) {
  contents[path] = bytes;
  manifest["files"][path] = TavrinUpdate::sha256Hex(bytes.data(), bytes.size());
}

void ReleaseBundle::addExecutable(const std::string& path, const std::string& code,
                                  const std::string& trailer) {
  contents[path] = makeElf(code, trailer);
  manifest["files"][path] = TavrinUpdate::sha256Hex(code.data(), code.size());
}

void ReleaseBundle::write() const {
  for (const auto& [path, bytes] : contents) writeFile(app_ / path, bytes);
  writeManifest();
}

void ReleaseBundle::writeManifest() const {
  writeFile(app_ / "Contents/Resources/tavrin-release.json", manifest.dump(2));
}

}  // namespace tavrin::test
