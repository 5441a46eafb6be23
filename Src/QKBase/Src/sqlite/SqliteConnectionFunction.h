#ifndef __QKBASE_SQLITECONNECTIONFUNCTION_H__
#define __QKBASE_SQLITECONNECTIONFUNCTION_H__

#include "Base/SQLiteFunction.h"
#include "Base/SafeSharedPtr.h"

#include <sqlite3.h>

namespace Public {
namespace Base {

// One registered SQL function: what SQLite's callback finds in its user data.
class SqliteConnectionFunction {
public:
    explicit SqliteConnectionFunction(const std::shared_ptr<SQLiteFunction>& function) : function(function) {}

    // The scalar callback handed to SQLite.
    static void ConnectionFunction(sqlite3_context* context, int argc, sqlite3_value** argv);

    SafeSharedPtr<SQLiteFunction> function;
};

}  // namespace Base
}  // namespace Public

#endif
