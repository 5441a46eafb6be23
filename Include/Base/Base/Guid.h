#ifndef __QKBASE_GUID_H__
#define __QKBASE_GUID_H__

#include "Base/Defs.h"

#include <cstdint>
#include <string>

// The classic GUID record. Its first three fields are read from the stored
// bytes in little-endian order, so the text of a Guid shows them
// byte-reversed against the RFC 4122 form of the same 16 bytes.
struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (scanf widths are maxima,
// trailing text is ignored). Returns 1 and fills out when all 11 groups were
// read; otherwise 0 and out is left unchanged.
BASE_API int UuidFromString(const char* text, _GUID* out);

namespace Public {
namespace Base {

// A 16-byte globally unique identifier and its text forms.
class BASE_API Guid {
public:
    // 16 zero bytes.
    Guid();
    Guid(const Guid& other);
    // See setGuid.
    Guid(const char* data, bool isBytes);
    virtual ~Guid();

    Guid& operator=(const Guid& other);

    // With isBytes true copies the 16 raw bytes at data. With isBytes false
    // reads data as the dashed text form (the layout of getStringStream).
    // False, and the value unchanged, when data is null or not readable text.
    bool setGuid(const char* data, bool isBytes);

    // A new identifier from uuid_generate.
    static Guid createGuid();
    // The same on the heap; the caller deletes it.
    static Guid* createGuidEx();

    // The 16 stored bytes, valid while this object lives.
    const char* getBitStream() const;

    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    std::string getStringStream() const;
    // The same 36 characters and a NUL into buf, which holds 37 bytes.
    bool getStringStream(char* buf) const;
    // The 32 hex digits without dashes.
    std::string getShortStringStream() const;

    // "00000000-0000-0000-0000-0000%08x" with n in the last eight digits.
    static std::string IntToStringStream(unsigned int n);

    bool operator==(const Guid& other) const;
    bool operator!=(const Guid& other) const;
    // Against 16 raw bytes (not a text form).
    bool operator==(const char* bytes) const;
    bool operator!=(const char* bytes) const;
    // memcmp order of the 16 bytes, for use as a map key.
    bool operator<(const Guid& other) const;

    // True when byte 0 or byte 8 is non-zero.
    bool valid() const;

private:
    struct GuidInternal;
    GuidInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
