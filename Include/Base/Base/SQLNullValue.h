#ifndef __QKBASE_SQLNULLVALUE_H__
#define __QKBASE_SQLNULLVALUE_H__

#include "Base/SQLValue.h"

namespace Public {
namespace Base {

// A value written as SQL NULL (an empty Value is written as '').
class BASE_API SQLNullValue : public SQLValue {
public:
    SQLNullValue();
    virtual ~SQLNullValue();
};

}  // namespace Base
}  // namespace Public

#endif
