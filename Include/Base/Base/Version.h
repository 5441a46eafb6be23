#ifndef __QKBASE_VERSION_H__
#define __QKBASE_VERSION_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {

// A version number: up to four numbers (major, minor, OEM, build; more are
// kept in front of the major one) and a free revision text such as "r100".
//
// Numbers are aligned on the right: the last number of a text is the build,
// so "2.1" is OEM 2, build 1, and equals "0.0.2.1". Comparison takes the
// numbers first, then the revision's tokens of one letter plus digits, ranked
// t < a < b < c = o < r (other letters below t); a missing token counts as r0.
// Parsing never fails: malformed text gives zeros and an empty revision.
// No lock: a Version changed by one thread must not be read by another.
class BASE_API Version {
public:
    // Bits of the parsing constructor's mask: each zeroes that part after
    // parsing (a number only when the text had it).
    enum Mask : int {
        Mask_Major = 1,
        Mask_Minor = 2,
        Mask_OEM = 4,
        Mask_Build = 8,
        Mask_Revision = 16,
    };

    // No numbers, no revision.
    Version();
    Version(int major, int minor, int oem, int build, const std::string& revision = std::string());
    // Parses text such as "1.2.3.4-r100" or "V_1.0.2 beta": '_' and ' '
    // separate like '-', the first piece holding a '.' gives the numbers and
    // the pieces after it the revision. toString() keeps returning text as it
    // was given, even when the mask or the accessors change the numbers.
    explicit Version(const std::string& text, int mask = 0);
    Version(const Version& other);
    virtual ~Version();
    Version& operator=(const Version& other);

    void clear();

    // Writable forms first grow the numbers with zeros up to that one.
    int& Major();
    int& Minor();
    int& OEM();
    int& Build();
    // 0 when the version has no such number.
    int Major() const;
    int Minor() const;
    int OEM() const;
    int Build() const;

    std::string& Revision();
    const std::string& Revision() const;

    // The parsed text unchanged; otherwise the numbers, most significant
    // first, joined by '.', then '-' and the revision when there is one.
    std::string toString() const;
    // The numbers only, joined by '.'; empty when there are none.
    std::string toSimpleString() const;
    // True when every token of the revision is an r token (or there is none).
    bool isOfficia() const;

    bool operator<(const Version& other) const;
    bool operator<=(const Version& other) const;
    bool operator>(const Version& other) const;
    bool operator>=(const Version& other) const;
    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const;

private:
    struct VersionInternal;
    VersionInternal* internal;
};

}  // namespace Base
}  // namespace Public

#endif
