#ifndef __QKBASE_SQLIDENTIFIER_H__
#define __QKBASE_SQLIDENTIFIER_H__

// Private: table and column names written into statement text.

#include "Base/Defs.h"

#include <string>
#include <vector>

namespace Public {
namespace Base {
namespace SqlIdentifier {

// The name in double quotes with its quotes doubled: a keyword (order,
// group) stays a name, and a name read from a foreign file cannot change
// the statement.
BASE_HIDDEN std::string quoted(const std::string& name);

// "REPLACE INTO table (a,b) VALUES (?,?);", names quoted as above: the
// statement a table's rows are exported and dumped with.
BASE_HIDDEN std::string exportStatement(const std::string& table, const std::vector<std::string>& columns);

}  // namespace SqlIdentifier
}  // namespace Base
}  // namespace Public

#endif
