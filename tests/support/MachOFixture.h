#pragma once
// Hand-made executables for the native-code digest and the release fixtures: a thin
// 64-bit Mach-O file with one segment command, and a minimal 64-bit ELF file with a
// .text section.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::test {

struct MachOOptions {
  std::string sectionName = "__text";
  std::string segmentName = "__TEXT";
  bool leadingDataSection = false;  // a "__data" section before the code section
  std::optional<uint32_t> ncmdsOverride;
  std::optional<uint32_t> cmdsizeOverride;
  std::optional<uint32_t> nsectsOverride;
  std::optional<uint64_t> sizeOverride;
  std::optional<uint32_t> offsetOverride;
};

// Offset of the code bytes in a file made with default options.
inline constexpr size_t machOCodeOffset = 32 + 72 + 80 + 16;

std::string machO(const std::string& code, const MachOOptions& options = {});
// trailer (a signature and the like) follows the section names, before the section headers.
std::string elf(const std::string& code, const std::string& trailer = "");

}  // namespace tavrin::test
