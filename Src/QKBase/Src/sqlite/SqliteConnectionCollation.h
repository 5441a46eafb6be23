#ifndef __QKBASE_SQLITECONNECTIONCOLLATION_H__
#define __QKBASE_SQLITECONNECTIONCOLLATION_H__

#include "Base/SQLiteCollation.h"
#include "Base/SafeSharedPtr.h"

namespace Public {
namespace Base {

// One registered collation: what SQLite's callback finds in its user data.
class SqliteConnectionCollation {
public:
    explicit SqliteConnectionCollation(const std::shared_ptr<SQLiteCollation>& collation) : collation(collation) {}

    // The comparison callback handed to SQLite.
    static int CollationFunction(void* userData, int length1, const void* bytes1, int length2, const void* bytes2);

    SafeSharedPtr<SQLiteCollation> collation;
};

}  // namespace Base
}  // namespace Public

#endif
