#ifndef __QKBASE_SQLSTATEMENTACCESS_H__
#define __QKBASE_SQLSTATEMENTACCESS_H__

// Private (exported for the tests): a statement expanded into a buffer of
// the caller's.

#include "Base/SqlDB_Sql.h"
#include "SqlStatementText.h"

#include <list>
#include <string>

namespace Public {
namespace Base {

struct BASE_API SqlStatementAccess {
    // Appends the text expandedSql(formatter) gives to out and the blob
    // values' bytes to blobs. A text the record already keeps is appended as
    // it is; a new expansion is not kept, so the record is left unchanged.
    // scan carries the last template's placeholders from one call to the
    // next, and after the call is the scan of this statement's template.
    static void appendExpanded(const SqlDB_Sql& sql, const SqlDB_Sql::Formatter& formatter, std::string& out,
                               std::list<SharedBuffer>& blobs, SqlStatementText::PlaceholderScan& scan);
    // The template as the caller gave it, without a copy.
    static const std::string& templateOf(const SqlDB_Sql& sql);
    // True when the statement's template ends inside a quote, comment or
    // variable (see PlaceholderScan::open).
    static bool leavesOpen(const SqlDB_Sql& sql);
};

}  // namespace Base
}  // namespace Public

#endif
