#ifndef __QKBASE_SQLITEFUNCTION_H__
#define __QKBASE_SQLITEFUNCTION_H__

#include "Base/Defs.h"
#include "Base/Value.h"

#include <vector>

namespace Public {
namespace Base {

// A scalar SQL function an application adds to a connection
// (SQLiteConnection::createFunction). Called on the thread running the
// statement. Integers come in as 64-bit values, reals as doubles, text and
// blobs as strings, NULL as an empty Value. An int, 64-bit or bool result is
// an SQL integer; anything else goes back as its text (so a double comes
// back as text, and an empty Value as ''). An exception fails the statement
// with its message.
class BASE_API SQLiteFunction {
public:
    virtual ~SQLiteFunction() {}

    // Arguments the function takes; negative: any number.
    virtual int argCount() = 0;
    virtual Value call(const std::vector<Value>& arguments) = 0;
};

}  // namespace Base
}  // namespace Public

#endif
