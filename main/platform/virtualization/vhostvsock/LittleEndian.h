#pragma once
// Loads and stores of little-endian integers at any alignment: the byte order of virtio and
// vhost-user, whatever the host's.
// Any thread.
#include <cstddef>
#include <cstdint>

namespace tavrin {

template <typename T>
T loadLittle(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

template <typename T>
void storeLittle(uint8_t* p, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace tavrin
