/*
 * Computes SHA-256 digests as lowercase hex for memory, files and native executables. A file whose
 * path contains /Contents/MacOS/ is read whole but digested only over its code section, so a
 * change elsewhere in it, such as a new signature, leaves the digest alone; other files are
 * streamed through the hash in chunks. The helpers throw on failure, and the public functions at
 * the end run them through guarded(), which returns a Status instead.
 */
#include <elf.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/Files.h"
#include "base/UniqueFd.h"
#include "base/Utf8.h"
#include "guestupdate/TavrinUpdate.h"

namespace tavrin::TavrinUpdate {

namespace fs = std::filesystem;

namespace {

// Inside this file a failure throws: the text as std::runtime_error, another module's failure
// as its Status. The public functions below turn either into a Status.
[[noreturn]] void error(const std::string& text) {
  throw std::runtime_error(text);
}

template <typename F>
Result<std::string> guarded(F&& digest) {
  try {
    // A thrown Status is returned as it is, so the error from reading a file keeps its own
    // details; other exceptions are converted.
    return digest();
  } catch (const Status& failed) {
    return failed;
  } catch (const std::exception& e) {
    return statusFrom(e);
  }
}

// Frees the context on every way out, including a throw between newSha256() and finish().
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx newSha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) error("SHA-256 unavailable");
  return ctx;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizing closes the context: it takes no more data until it is initialized again.
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) error("SHA-256 unavailable");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Little-endian reads; callers check bounds first.
uint32_t u32(const std::string& b, uint64_t off) {
  uint32_t v;
  // Copied rather than read through a cast pointer, because off may be unaligned for the type.
  std::memcpy(&v, b.data() + off, 4);
  return le32toh(v);
}
uint64_t u64(const std::string& b, uint64_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return le64toh(v);
}
uint16_t u16(const std::string& b, uint64_t off) {
  uint16_t v;
  std::memcpy(&v, b.data() + off, 2);
  return le16toh(v);
}

std::string sha256HexOrThrow(const void* data, size_t size) {
  auto ctx = newSha256();
  if (EVP_DigestUpdate(ctx.get(), data, size) != 1) error("SHA-256 unavailable");
  return finish(ctx.get());
}

std::string digestRange(const std::string& bytes, uint64_t offset, uint64_t size) {
  return sha256HexOrThrow(bytes.data() + offset, size);
}

// A 64-bit little-endian ELF executable, digested over its .text section. A damaged
// file fails with the text of the Mach-O rule for the same damage: header, table of
// section records (as the load commands), one record, code range.
std::string elfCodeDigest(const std::string& b) {
  const uint64_t n = b.size();
  // This guarantees 64 bytes, enough for the fixed header fields read next.
  if (n < sizeof(Elf64_Ehdr)) error("Expected thin arm64 Mach-O");
  uint64_t shoff = u64(b, 0x28);
  uint16_t shentsize = u16(b, 0x3A);
  uint16_t shnum = u16(b, 0x3C);
  uint16_t shstrndx = u16(b, 0x3E);
  if (shnum == 0) error("Native code section missing");
  if (shentsize < sizeof(Elf64_Shdr)) error("Invalid Mach-O command size");
  // Dividing the remaining bytes avoids a product that could overflow, and testing shoff first
  // keeps the subtraction from wrapping. With n = 1000, shoff = 872 and records of 64 bytes, two
  // fit, so shnum = 3 fails.
  if (shoff > n || (n - shoff) / shentsize < shnum) error("Invalid Mach-O commands");
  if (shstrndx >= shnum) error("Invalid Mach-O section");
  // The stride is the file's own record size, which may be larger than Elf64_Shdr; the fields used
  // sit at the front of each record.
  auto sh = [&](uint64_t k) { return shoff + k * shentsize; };
  uint64_t strOff = u64(b, sh(shstrndx) + 0x18), strSize = u64(b, sh(shstrndx) + 0x20);
  if (strOff > n || n - strOff < strSize) error("Invalid Mach-O section");
  for (uint64_t k = 0; k < shnum; ++k) {
    uint32_t nameOff = u32(b, sh(k));
    // A name offset outside the string table skips that section instead of failing the file.
    if (nameOff >= strSize) continue;
    const char* name = b.data() + strOff + nameOff;
    size_t maxLen = strSize - nameOff;
    // strnlen stops at the end of the table, so an unterminated name is not read beyond it. The
    // length test rules out longer names such as ".text.hot".
    if (strnlen(name, maxLen) != 5 || std::memcmp(name, ".text", 5) != 0) continue;
    uint32_t type = u32(b, sh(k) + 4);
    uint64_t offset = u64(b, sh(k) + 0x18), size = u64(b, sh(k) + 0x20);
    // The first section named .text decides: if its range is bad the digest fails, and no later
    // section is tried. SHT_PROGBITS is required because such a section has its bytes in the file.
    if (type != SHT_PROGBITS || size == 0 || offset > n || n - offset < size)
      error("Invalid Mach-O code range");
    return digestRange(b, offset, size);
  }
  error("Native code section missing");
}

bool isElf64LE(const std::string& b) {
  // The size test comes first, so the identification bytes are present before they are compared.
  return b.size() > EI_DATA && std::memcmp(b.data(), ELFMAG, SELFMAG) == 0 && b[EI_CLASS] == ELFCLASS64 &&
         b[EI_DATA] == ELFDATA2LSB;
}

std::string nativeCodeDigestOrThrow(const std::string& b) {
  const uint64_t n = b.size();
  if (isElf64LE(b)) return elfCodeDigest(b);
  // More than 32 bytes also covers the command count at offset 16. Another magic number, such as
  // that of a universal file, stops here.
  if (n <= 32 || u32(b, 0) != 0xFEEDFACFu) error("Expected thin arm64 Mach-O");
  uint32_t ncmds = u32(b, 16);
  if (ncmds == 0) error("Native code section missing");
  uint64_t c = 32;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (c + 8 > n) error("Invalid Mach-O commands");
    uint32_t cmd = u32(b, c), cmdsize = u32(b, c + 4);
    // A minimum of 8 makes each round move forward, and the upper bound keeps the whole command
    // inside the file.
    if (cmdsize < 8 || c + cmdsize > n) error("Invalid Mach-O command size");
    if (cmd == 0x19 && cmdsize >= 72) {
      uint32_t m = u32(b, c + 64);
      for (uint64_t k = 0; k < m; ++k) {
        // Records of 80 bytes start 72 bytes into the command: with c = 32 and k = 1, s is 184.
        // Checking the end against the command also bounds the reads at s + 40 and s + 48.
        uint64_t s = c + 72 + 80 * k;
        if (s + 80 > c + cmdsize) error("Invalid Mach-O section");
        std::string name(b.data() + s, 16);
        // A name that fills all 16 bytes has no terminator; find then returns npos and substr
        // keeps the whole field.
        name = name.substr(0, name.find('\0'));
        if (Utf8::valid(name) && name == "__text") {
          uint64_t size = u64(b, s + 40);
          uint64_t offset = u32(b, s + 48);
          // Subtracting after the offset test avoids the overflow that offset + size could have.
          if (size == 0 || offset > n || n - offset < size) error("Invalid Mach-O code range");
          return digestRange(b, offset, size);
        }
      }
    }
    c += cmdsize;
  }
  error("Native code section missing");
}

std::string sha256OrThrow(const fs::path& url) {
  if (url.string().find("/Contents/MacOS/") != std::string::npos) {
    auto bytes = Files::readWhole(url);
    if (!bytes) throw bytes.status();
    return nativeCodeDigestOrThrow(*bytes);
  }
  UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), url.string());
  // The kernel reads ahead further; a chunk that stays in the processor's cache between the
  // copy out of the page cache and the hash (1 MiB does not) makes the digest as fast as
  // OpenSSL's own tool.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto ctx = newSha256();
  std::vector<unsigned char> buf(128 << 10);
  for (;;) {
    // A short read is hashed for the bytes it gave, and only 0 means the end. A read interrupted
    // by a signal is repeated without losing data.
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), url.string());
    }
    if (r == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(r)) != 1) error("SHA-256 unavailable");
  }
  return finish(ctx.get());
}

}  // namespace

Result<std::string> sha256Hex(const void* data, size_t size) {
  return guarded([&] { return sha256HexOrThrow(data, size); });
}

Result<std::string> nativeCodeDigest(const std::string& bytes) {
  return guarded([&] { return nativeCodeDigestOrThrow(bytes); });
}

Result<std::string> sha256(const fs::path& url) {
  return guarded([&] { return sha256OrThrow(url); });
}

}  // namespace tavrin::TavrinUpdate
