/*
 * Builds two small executables as strings: a Mach-O file with one segment command and an ELF file
 * with a .text section. Offsets are computed first and fields are then written into a zero-filled
 * buffer, so those left alone read as 0. The override options change only what a Mach-O header
 * field claims, not the bytes laid down, so a test can make the two disagree.
 */
#include "support/MachOFixture.h"

#include <elf.h>

#include <cstring>

namespace tavrin::test {

namespace {
// Writes little-endian whatever the machine's own order; the buffer must already reach off + 4.
void put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace

std::string machO(const std::string& code, const MachOOptions& o) {
  const uint32_t nsects = o.leadingDataSection ? 2 : 1;
  // One section gives 72 + 80 = 152, so the code starts at 32 + 152 + 16 = 200, which
  // machOCodeOffset must match; a leading data section moves it to 280.
  const uint32_t cmdsize = 72 + 80 * nsects;
  const size_t headerEnd = 32 + cmdsize;
  const size_t padding = 16;
  std::string b(headerEnd + padding, '\0');
  put32(b, 0, 0xFEEDFACF);
  put32(b, 4, 0x0100000C);  // arm64
  put32(b, 16, o.ncmdsOverride.value_or(1));
  put32(b, 20, cmdsize);
  size_t c = 32;
  put32(b, c, 0x19);
  put32(b, c + 4, o.cmdsizeOverride.value_or(cmdsize));
  std::memcpy(&b[c + 8], o.segmentName.data(), std::min<size_t>(16, o.segmentName.size()));
  put32(b, c + 64, o.nsectsOverride.value_or(nsects));
  const uint32_t codeOffset = static_cast<uint32_t>(headerEnd + padding);
  size_t s = c + 72;
  if (o.leadingDataSection) {
    std::memcpy(&b[s], "__data", 6);
    // Claims 4 bytes at offset 32, inside the load command, so the section needs no bytes of its
    // own.
    put64(b, s + 40, 4);
    put32(b, s + 48, 32);
    s += 80;
  }
  std::memcpy(&b[s], o.sectionName.data(), std::min<size_t>(16, o.sectionName.size()));
  put64(b, s + 40, o.sizeOverride.value_or(code.size()));
  put32(b, s + 48, o.offsetOverride.value_or(codeOffset));
  b += code;
  b += std::string(8, '\xee');  // trailing bytes (signature and the like)
  return b;
}

std::string elf(const std::string& code, const std::string& trailer) {
  // Layout: header, code, section names, trailer, three section headers (null, .text, .shstrtab).
  const std::string names = std::string("\0.text\0.shstrtab\0", 17);
  const size_t codeOff = sizeof(Elf64_Ehdr);
  const size_t namesOff = codeOff + code.size();
  const size_t trailerOff = namesOff + names.size();
  // Rounds up to a multiple of 8: with 3 code bytes and no trailer, 64 + 3 + 17 = 84 becomes 88.
  const size_t shOff = (trailerOff + trailer.size() + 7) & ~size_t(7);
  std::string b(shOff + 3 * sizeof(Elf64_Shdr), '\0');
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shoff = shOff;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = 3;
  eh.e_shstrndx = 2;
  std::memcpy(&b[0], &eh, sizeof eh);
  std::memcpy(&b[codeOff], code.data(), code.size());
  std::memcpy(&b[namesOff], names.data(), names.size());
  if (!trailer.empty()) std::memcpy(&b[trailerOff], trailer.data(), trailer.size());
  Elf64_Shdr text{};
  // The name table opens with a NUL, so .text begins at 1 and .shstrtab at 1 + 5 + 1 = 7.
  text.sh_name = 1;
  text.sh_type = SHT_PROGBITS;
  text.sh_offset = codeOff;
  text.sh_size = code.size();
  Elf64_Shdr strtab{};
  strtab.sh_name = 7;
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_offset = namesOff;
  strtab.sh_size = names.size();
  // Entry 0 keeps its zeros as the null section; the names go to entry 2, as e_shstrndx says.
  std::memcpy(&b[shOff + sizeof(Elf64_Shdr)], &text, sizeof text);
  std::memcpy(&b[shOff + 2 * sizeof(Elf64_Shdr)], &strtab, sizeof strtab);
  return b;
}

}  // namespace tavrin::test
