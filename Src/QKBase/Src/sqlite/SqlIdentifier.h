#ifndef __QKBASE_SQLIDENTIFIER_H__
#define __QKBASE_SQLIDENTIFIER_H__

// Private: table and column names written into statement text.

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Base {
namespace SqlIdentifier {

// A plain name (letters, digits and _, not starting with a digit) as it is;
// any other name in double quotes with its quotes doubled, so a name read
// from a foreign file cannot change the statement.
BASE_HIDDEN std::string quoted(const std::string& name);

}  // namespace SqlIdentifier
}  // namespace Base
}  // namespace Public

#endif
