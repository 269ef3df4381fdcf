// Numbers appended to a byte buffer little-endian, as WKB and GeoPackage
// blobs carry them, whatever the machine's own order.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kep_host {

// The low `bytes` bytes of value, least significant first.
inline void put_le(std::vector<unsigned char>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The IEEE 754 bits of value, least significant first.
inline void put_le(std::vector<unsigned char>& out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  put_le(out, bits, 8);
}

// The low `bytes` bytes of value, least significant first, at out.
inline void put_le(unsigned char* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The IEEE 754 bits of value, least significant first, at out.
inline void put_le(unsigned char* out, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  put_le(out, bits, 8);
}

}  // namespace kep_host
