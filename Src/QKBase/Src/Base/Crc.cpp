/*
 * Computes 16-bit and 32-bit checksums of a buffer. The 16-bit form works bit by bit, while the
 * 32-bit form takes eight bytes per step through tables built at compile time and finishes the
 * rest singly. No state survives a call, so the whole data must be passed at once.
 */
#include "Base/Crc.h"

#include <array>
#include <cstring>

namespace Public {
namespace Base {
namespace {

// Slicing-by-8 tables for the reflected polynomial 0xEDB88320: row 0 is the
// standard byte table; row k advances a byte that sits k places further
// back, so eight bytes take eight independent look-ups.
using Crc32Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Crc32Tables makeCrc32Tables()
{
    Crc32Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        // One step per bit, low bit first; entry 1 ends up as 0x77073096.
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[0][i] = r;
    }
    // Each row pushes the previous row's value through one more zero byte, so rows must be filled
    // in ascending order.
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Crc32Tables s_crc32 = makeCrc32Tables();

// Reverses the bit order: 0x0001 becomes 0x8000.
uint16_t reflect16(uint16_t v)
{
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i, v >>= 1) r = static_cast<uint16_t>((r << 1) | (v & 1));
    return r;
}

uint8_t reflect8(uint8_t v)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i, v >>= 1) r = static_cast<uint8_t>((r << 1) | (v & 1));
    return r;
}

}  // namespace

constexpr const std::array<uint32_t, 256>& crc32_table = s_crc32[0];

uint16_t Crc::to16bit(const char* data, size_t len)
{
    if (data == nullptr || len == 0) return 0;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    uint16_t reg = 0;
    for (size_t i = 0; i < len; ++i) {
        // The register shifts left, so each byte is reversed on the way in and the register on the
        // way out. Byte 0x01 becomes 0x80 and enters as 0x8000.
        reg ^= static_cast<uint16_t>(reflect8(p[i]) << 8);
        for (int k = 0; k < 8; ++k) reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x8005) : static_cast<uint16_t>(reg << 1);
    }
    return reflect16(reg);
}

uint32_t Crc::to32bit(const char* data, size_t len)
{
    if (data == nullptr || len == 0) return 0;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    uint32_t reg = 0xFFFFFFFFu;
    for (; len >= 8; len -= 8, p += 8) {
        // Little-endian load: the first byte meets the register's low byte.
        uint32_t lo = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        lo ^= reg;
        // The first byte has seven more behind it in the block and so uses row 7; the last uses
        // row 0.
        reg = s_crc32[7][lo & 0xFF] ^ s_crc32[6][(lo >> 8) & 0xFF] ^ s_crc32[5][(lo >> 16) & 0xFF] ^
              s_crc32[4][lo >> 24] ^ s_crc32[3][hi & 0xFF] ^ s_crc32[2][(hi >> 8) & 0xFF] ^
              s_crc32[1][(hi >> 16) & 0xFF] ^ s_crc32[0][hi >> 24];
    }
    // Handles the last 0 to 7 bytes: 13 bytes take one block and five of these steps.
    for (; len > 0; --len, ++p) reg = (reg >> 8) ^ crc32_table[(reg ^ *p) & 0xFF];
    return reg ^ 0xFFFFFFFFu;
}

}  // namespace Base
}  // namespace Public
