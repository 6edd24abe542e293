// What QEMU writes to the vhost-user socket, as the device decodes it: a header, then the body
// of the request it names.
#include <cstdlib>
#include <variant>

#include "platform/virtualization/vhostvsock/VhostUserMessages.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::optional<vhost::Header> header = vhost::parseHeader(bytes);
  if (!header) return 0;
  if (header->size > vhost::kMaxPayload) std::abort();
  std::span<const uint8_t> payload = bytes.subspan(vhost::kHeaderSize);
  // Bytes past the announced size are not part of this body: with size 8 and 20 bytes left, 8 go
  // on. A shorter rest goes to the decoder as it is, so truncated bodies are tried too.
  if (payload.size() > header->size) payload = payload.first(header->size);
  std::optional<vhost::Body> body = vhost::decodeBody(header->request, payload);
  if (!body) return 0;
  if (const auto* table = std::get_if<vhost::MemoryTable>(&*body)) {
    if (table->empty() || table->size() > vhost::kMaxRegions) std::abort();
  }
  if (const auto* config = std::get_if<vhost::ConfigAccess>(&*body)) {
    if (config->data.size() != config->size || config->offset + config->size > vhost::kMaxConfigSize)
      std::abort();
    // Encoding and decoding under the same request must give the same data back. std::get throws
    // if the body returns as another kind, which also ends the run.
    std::vector<uint8_t> again = vhost::encodeConfig(*config);
    std::optional<vhost::Body> back = vhost::decodeBody(header->request, again);
    if (!back || std::get<vhost::ConfigAccess>(*back).data != config->data) std::abort();
  }
  return 0;
}
