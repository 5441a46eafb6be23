/*
 * Stores an id as 16 raw bytes and converts it to and from hexadecimal text. Text passes through
 * the _GUID record: recordOf() and bytesOf() are inverse mappings that treat the first three
 * groups as little-endian numbers, so printing and parsing must both use them to round-trip.
 * Comparison, copying and the raw accessor work on the bytes directly.
 */
#include "Base/Guid.h"

#include <cstdio>
#include <cstring>
#include <uuid/uuid.h>

namespace {

const char* const kDashedFormat = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
const char* const kShortFormat = "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x";

// The record view of 16 stored bytes: three little-endian groups, then
// eight single bytes.
_GUID recordOf(const uint8_t* b)
{
    _GUID g;
    // Bytes 78 56 34 12 become 0x12345678 and print as "12345678". The casts come first because a
    // byte shifted by 24 as an int could reach the sign bit.
    g.Data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    g.Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
    g.Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
    std::memcpy(g.Data4, b + 8, 8);
    return g;
}

void bytesOf(const _GUID& g, uint8_t* b)
{
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
    b[4] = static_cast<uint8_t>(g.Data2);
    b[5] = static_cast<uint8_t>(g.Data2 >> 8);
    b[6] = static_cast<uint8_t>(g.Data3);
    b[7] = static_cast<uint8_t>(g.Data3 >> 8);
    std::memcpy(b + 8, g.Data4, 8);
}

int formatGuid(char* out, size_t size, const char* format, const uint8_t* bytes)
{
    _GUID g = recordOf(bytes);
    return std::snprintf(out, size, format, static_cast<unsigned int>(g.Data1),
                         static_cast<unsigned int>(g.Data2), static_cast<unsigned int>(g.Data3),
                         g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                         g.Data4[6], g.Data4[7]);
}

}  // namespace

int UuidFromString(const char* text, _GUID* out)
{
    if (text == nullptr || out == nullptr) return 0;
    // %x stores an unsigned int, so the narrower fields are filled from here, and only once all
    // eleven groups were read.
    unsigned int f[11];
    if (std::sscanf(text, kDashedFormat, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7],
                    &f[8], &f[9], &f[10]) != 11)
        return 0;
    out->Data1 = f[0];
    out->Data2 = static_cast<uint16_t>(f[1]);
    out->Data3 = static_cast<uint16_t>(f[2]);
    for (int i = 0; i < 8; ++i) out->Data4[i] = static_cast<uint8_t>(f[3 + i]);
    return 1;
}

namespace Public {
namespace Base {

struct Guid::GuidInternal {
    uint8_t bytes[16] = {};
};

Guid::Guid() : internal(new GuidInternal) {}

Guid::Guid(const Guid& other) : internal(new GuidInternal(*other.internal)) {}

Guid::Guid(const char* data, bool isBytes) : internal(new GuidInternal)
{
    setGuid(data, isBytes);
}

Guid::~Guid()
{
    delete internal;
}

Guid& Guid::operator=(const Guid& other)
{
    std::memcpy(internal->bytes, other.internal->bytes, sizeof(internal->bytes));
    return *this;
}

// With isBytes, data must point to 16 readable bytes, zeros included; otherwise it is dashed text.
// A failure keeps the old value, which in the constructor is all zeros.
bool Guid::setGuid(const char* data, bool isBytes)
{
    if (data == nullptr) return false;
    if (isBytes) {
        std::memcpy(internal->bytes, data, sizeof(internal->bytes));
        return true;
    }
    _GUID g;
    if (UuidFromString(data, &g) == 0) return false;
    bytesOf(g, internal->bytes);
    return true;
}

Guid Guid::createGuid()
{
    uuid_t id;
    uuid_generate(id);
    return Guid(reinterpret_cast<const char*>(id), true);
}

// The caller owns the result and must delete it.
Guid* Guid::createGuidEx()
{
    return new Guid(createGuid());
}

// Points into this object: 16 bytes with no terminator, gone when the Guid is destroyed.
const char* Guid::getBitStream() const
{
    return reinterpret_cast<const char*>(internal->bytes);
}

std::string Guid::getStringStream() const
{
    char buf[37];
    getStringStream(buf);
    return std::string(buf);
}

// buf must have room for 37 bytes: 36 characters and the terminator.
bool Guid::getStringStream(char* buf) const
{
    formatGuid(buf, 37, kDashedFormat, internal->bytes);
    return true;
}

std::string Guid::getShortStringStream() const
{
    char buf[64];
    formatGuid(buf, sizeof(buf), kShortFormat, internal->bytes);
    return std::string(buf);
}

std::string Guid::IntToStringStream(unsigned int n)
{
    char buf[64];
    // The last group is 4 fixed zeros and 8 digits: n = 255 ends in "0000000000ff".
    std::snprintf(buf, sizeof(buf), "00000000-0000-0000-0000-0000%08x", n);
    return std::string(buf);
}

bool Guid::operator==(const Guid& other) const
{
    return std::memcmp(internal->bytes, other.internal->bytes, sizeof(internal->bytes)) == 0;
}

bool Guid::operator!=(const Guid& other) const
{
    return !(*this == other);
}

bool Guid::operator==(const char* bytes) const
{
    return bytes != nullptr && std::memcmp(internal->bytes, bytes, sizeof(internal->bytes)) == 0;
}

bool Guid::operator!=(const char* bytes) const
{
    return !(*this == bytes);
}

// Byte order, not text order: bytes starting 00 00 00 02 sort before 01 00 00 00, though they
// print as "02000000" and "00000001".
bool Guid::operator<(const Guid& other) const
{
    return std::memcmp(internal->bytes, other.internal->bytes, sizeof(internal->bytes)) < 0;
}

// A new Guid is all zeros and fails; an id from createGuid() passes, as the variant bits 10 at the
// top of byte 8 keep that byte from being zero.
bool Guid::valid() const
{
    return internal->bytes[0] != 0 || internal->bytes[8] != 0;
}

}  // namespace Base
}  // namespace Public
