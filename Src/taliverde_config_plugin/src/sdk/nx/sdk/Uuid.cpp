#include "nx/sdk/Uuid.h"

#include <cstdio>
#include <mutex>
#include <random>

namespace nx {
namespace sdk {

std::string Uuid::toString() const
{
    char text[37];
    char* out = text;
    for (int i = 0; i < kSize; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        std::snprintf(out, 3, "%02x", m_bytes[i]);
        out += 2;
    }
    return std::string(text, 36);
}

namespace UuidHelper {

Uuid randomUuid()
{
    // One engine for the process, seeded once from the system's entropy;
    // std::random_device per call would be slow on some systems.
    static std::mutex engineMutex;
    static std::mt19937_64 engine{std::random_device{}()};

    std::array<uint8_t, Uuid::kSize> bytes;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        for (int i = 0; i < Uuid::kSize; i += 8) {
            uint64_t word = engine();
            for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

}  // namespace UuidHelper

}  // namespace sdk
}  // namespace nx
