#ifndef __QKBASE_APPVERSION_H__
#define __QKBASE_APPVERSION_H__

#include "Base/Defs.h"
#include "Base/Time.h"
#include "Base/Version.h"

#include <string>

namespace Public {
namespace Base {

// An application's version with its name and build date, able to log the
// start-up banner.
class BASE_API AppVersion : public Version {
public:
    // date is the build date as "yyyy-MM-dd", "yyyy/MM/dd", "yyyy.MM.dd" or
    // the compiler's __DATE__ form "Mmm dd yyyy"; any other text (the empty
    // one included) leaves the date at 0/00/00.
    AppVersion(const std::string& name, int major, int minor, int oem, int build, const std::string& revision,
               const std::string& date);
    // The version is parsed from versionText; the date stays 0/00/00.
    AppVersion(const std::string& name, const std::string& versionText);
    virtual ~AppVersion();

    // Logs the three-line banner at INFO:
    //   *************************************************
    //   <name> Version:<toString()> Built in <year>/<MM>/<dd>
    //   *************************************************
    void print() const;

    std::string name;
    Time date;  // only year, month and day are used
};

}  // namespace Base
}  // namespace Public

#endif
