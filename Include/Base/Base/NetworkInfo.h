#ifndef __QKBASE_NETWORKINFO_H__
#define __QKBASE_NETWORKINFO_H__

#include "Base/Defs.h"
#include "Base/IPInfo.h"

#include <cstdint>
#include <map>
#include <string>

namespace Public {
namespace Base {

// One network interface as Host lists it.
struct BASE_API NetworkInfo {
    // Address text -> address, ordered by the text's bytes.
    std::map<std::string, IPInfo> ips;
    // The name the system and its network tools use.
    std::string name;
    // Hardware address text; Host leaves it empty.
    std::string mac;
    // The name the record is listed and looked up under (Host sets name).
    std::string label;
    // Reserved; Host leaves both 0 and nothing reads them.
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    // Interface index; Host leaves it 0.
    uint32_t index = 0;
    // False in a default record, true in every record Host makes.
    bool valid = false;
};

}  // namespace Base
}  // namespace Public

#endif
