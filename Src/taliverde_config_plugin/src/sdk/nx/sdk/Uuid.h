#ifndef __NX_SDK_UUID_H__
#define __NX_SDK_UUID_H__

#include <array>
#include <cstdint>
#include <string>

namespace nx {
namespace sdk {

// A 16-byte id; all zeros is the null id.
class Uuid {
public:
    static constexpr int kSize = 16;

    Uuid() { m_bytes.fill(0); }
    explicit Uuid(const std::array<uint8_t, kSize>& bytes) : m_bytes(bytes) {}

    const uint8_t* data() const { return m_bytes.data(); }
    bool isNull() const { return *this == Uuid(); }
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    std::string toString() const;

    bool operator==(const Uuid& other) const { return m_bytes == other.m_bytes; }
    bool operator!=(const Uuid& other) const { return m_bytes != other.m_bytes; }
    bool operator<(const Uuid& other) const { return m_bytes < other.m_bytes; }

private:
    std::array<uint8_t, kSize> m_bytes;
};

namespace UuidHelper {
// A random (version 4) id.
Uuid randomUuid();
}  // namespace UuidHelper

}  // namespace sdk
}  // namespace nx

#endif
