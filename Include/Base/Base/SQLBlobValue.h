#ifndef __QKBASE_SQLBLOBVALUE_H__
#define __QKBASE_SQLBLOBVALUE_H__

#include "Base/SQLValue.h"

namespace Public {
namespace Base {

// A value bound to the engine as bytes (its text form); its placeholder stays
// in the statement text.
class BASE_API SQLBlobValue : public SQLValue {
public:
    SQLBlobValue(const Value& val);
    virtual ~SQLBlobValue();
};

}  // namespace Base
}  // namespace Public

#endif
