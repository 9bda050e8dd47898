// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and final xor all ones): the
// only checksum of the file format. The SSE4.2 crc32 instruction is used when the processor has it
// (decided once at run time); otherwise a slicing-by-8 table. Both give identical results.
#pragma once

#include <cstdint>

#include "zarnith/bytes.hpp"

namespace zarnith {

std::uint32_t crc32c(ByteView data);

// Continues a previous result: crc32c_append(crc32c(a), b) == crc32c(a followed by b).
std::uint32_t crc32c_append(std::uint32_t crc, ByteView data);

// The portable path, exposed so tests and benchmarks can compare it with the dispatched one.
std::uint32_t crc32c_append_portable(std::uint32_t crc, ByteView data);

bool crc32c_has_hardware();

}  // namespace zarnith
