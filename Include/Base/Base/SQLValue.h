#ifndef __QKBASE_SQLVALUE_H__
#define __QKBASE_SQLVALUE_H__

#include "Base/Defs.h"
#include "Base/Value.h"

namespace Public {
namespace Base {

// One value bound to a statement: written into its text (quoted and escaped
// for strings), or bound to the engine as bytes when blob is set.
class BASE_API SQLValue {
public:
    SQLValue();
    SQLValue(const Value& val);
    virtual ~SQLValue();

    bool blob;
    Value value;
    // Written as NULL whatever value holds; set by SQLNullValue.
    bool null;
};

}  // namespace Base
}  // namespace Public

#endif
