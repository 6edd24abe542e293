// What the guest puts in the transmit queue, as the device reads it: packets (a header, then the
// payload it announces) fed to the connection table, and whatever it answers drained as the guest
// would receive it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "platform/virtualization/vhostvsock/VsockConnections.h"
#include "platform/virtualization/vhostvsock/VsockPackets.h"
#include "protocol/HybridVsock.h"

using namespace tavrin;

namespace {

constexpr uint64_t kGuestCid = 3;

// A listener at host port 9101, so guest connections there get as far as data and credit.
int listener(const std::filesystem::path& dir) {
  static int fd = [&] {
    auto listening = HybridVsock::listenUnix(HybridVsock::hostSocket(dir, 9101), 4096);
    if (!listening) return -1;
    ::fcntl(listening->get(), F_SETFL, O_NONBLOCK);
    return listening->release();
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    auto d = fuzz::home() / "vsock";
    std::filesystem::create_directories(d);
    return d;
  }();
  const int accepting = listener(dir);
  {
    VsockConnections conns(
        dir, kGuestCid, [](const std::string&) {}, [](int, uint32_t) {},
        [] { return VsockConnections::Clock::time_point{}; });
    size_t at = 0;
    while (at < size) {
      std::span<const uint8_t> rest(data + at, size - at);
      std::optional<vsock::Header> header = vsock::parseHeader(rest);
      if (!header) break;
      if (vsock::encodeHeader(*header) != [&] {
            std::array<uint8_t, vsock::kHeaderSize> a{};
            std::memcpy(a.data(), rest.data(), a.size());
            return a;
          }())
        std::abort();
      // Mostly from the guest's own address to the host's, so the table goes past its first check.
      if (!(header->flags & 0x80000000u)) {
        header->srcCid = kGuestCid;
        header->dstCid = vsock::kHostCid;
      }
      const size_t len = std::min<size_t>(header->len, rest.size() - vsock::kHeaderSize);
      header->len = static_cast<uint32_t>(len);
      const Status taken = conns.fromGuest(*header, rest.subspan(vsock::kHeaderSize, len));
      if (!taken && taken.message().empty()) std::abort();
      at += vsock::kHeaderSize + len;
      for (int i = 0; i < 64 && conns.hasPacketForGuest(); ++i) {
        std::optional<std::vector<uint8_t>> out = conns.nextForGuest(4096);
        if (!out) break;
        std::optional<vsock::Header> sent = vsock::parseHeader(*out);
        if (!sent || sent->len != out->size() - vsock::kHeaderSize || sent->len > 4096 ||
            sent->srcCid != vsock::kHostCid || sent->dstCid != kGuestCid)
          std::abort();
      }
      if (!taken) break;
    }
  }
  // The host side of each connection made, gone again.
  for (int fd; accepting >= 0 && (fd = ::accept(accepting, nullptr, nullptr)) >= 0;) ::close(fd);
  return 0;
}
