/*
 * Computes CRC-32C over byte spans through two inner loops that take and return the raw register
 * value. One is a slicing-by-8 table loop. On x86-64 the other is the SSE4.2 crc32 instruction,
 * and the choice between them is made once during static initialization. The public functions
 * invert on entry and exit, so inverting a finished result gives back the register to continue
 * from. crc32c is crc32c_append starting from 0.
 */
#include "base/checksum.hpp"

#include <array>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zarnith {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;

struct Tables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      // t[s][i] is the register after byte i followed by s zero bytes, so the 8-byte loop below
      // folds each byte in with the table for its distance from the end of the group.
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
};
constexpr Tables kTables;

// Both paths work on the raw (pre-inverted) register value.
std::uint32_t raw_portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    // Only the first four bytes take the register in, since it is 32 bits wide; the byte at offset
    // 0 has seven bytes after it and so uses t[7].
    std::uint32_t lo = load_le<std::uint32_t>(p) ^ crc;
    std::uint32_t hi = load_le<std::uint32_t>(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
          t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t raw_hardware(std::uint32_t crc, const std::uint8_t* p,
                                                              std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 32) {
    c = _mm_crc32_u64(c, load_le<std::uint64_t>(p));
    c = _mm_crc32_u64(c, load_le<std::uint64_t>(p + 8));
    c = _mm_crc32_u64(c, load_le<std::uint64_t>(p + 16));
    c = _mm_crc32_u64(c, load_le<std::uint64_t>(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    c = _mm_crc32_u64(c, load_le<std::uint64_t>(p));
    p += 8;
    n -= 8;
  }
  // The crc32 instruction leaves its 32-bit result in the low half of the 64-bit value, so this
  // truncation loses nothing.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

using RawFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);
const RawFn kRaw = [] {
  __builtin_cpu_init();  // may run before libgcc's own constructor
  return __builtin_cpu_supports("sse4.2") ? raw_hardware : raw_portable;
}();
#endif

}  // namespace

bool crc32c_has_hardware() {
#if defined(__x86_64__)
  return kRaw == raw_hardware;
#else
  return false;
#endif
}

std::uint32_t crc32c_append_portable(std::uint32_t crc, ByteView data) {
  return ~raw_portable(~crc, data.data(), data.size());
}

std::uint32_t crc32c_append(std::uint32_t crc, ByteView data) {
#if defined(__x86_64__)
  return ~kRaw(~crc, data.data(), data.size());
#else
  return crc32c_append_portable(crc, data);
#endif
}

std::uint32_t crc32c(ByteView data) { return crc32c_append(0, data); }

}  // namespace zarnith
