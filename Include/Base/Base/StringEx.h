#ifndef __QKBASE_STRINGEX_H__
#define __QKBASE_STRINGEX_H__

#include "Base/Defs.h"

#include <string>
#include <vector>

namespace Public {
namespace Base {

// Static helpers over byte strings (std::string holds any byte, 0 included).
class BASE_API StringEx {
public:
    // ---- classification, case, search, split, replace, trim ----

    // ---- code-page conversion (UTF-8, GBK / CP936, wide forms) ----

    // ---- printf-style formatting over Value lists ----
};

}  // namespace Base
}  // namespace Public

#endif
