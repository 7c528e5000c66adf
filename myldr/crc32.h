// CRC-32 as in ZIP and zlib (CRC-32/ISO-HDLC).
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t crc32_of(const void *data, size_t n);
