#ifndef __QKBASE_SQLDB_SQL_H__
#define __QKBASE_SQLDB_SQL_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/SQLValue.h"
#include "Base/SharedBuffer.h"
#include "Base/Value.h"

#include <list>
#include <memory>
#include <string>

namespace Public {
namespace Base {

// Opaque to the library: a statement only keeps it alive.
class SqlDB_Sql_Exist;

// SQL text with ? placeholders and the values bound to them, in order.
// Copies share one record (values, flag and the expanded text), which has no
// lock: bind and expand on one thread, and do not change a statement once it
// is handed to a connection.
//
// The expanded text replaces each placeholder the SQL lexer would see (not
// inside '...', "...", [...], `...` or a comment) by its value: strings and
// chars quoted with every ' doubled, numbers in their decimal form (a double
// with six decimals when that reads back exactly, otherwise with 17
// significant digits; NaN as NULL, infinities as 9e999), bools as 1 or 0, an empty value as '', a null value as
// NULL. A blob keeps its ? and its bytes go to getBolbValue(). Missing values
// leave nothing; a statement without values keeps its text as it is.
class BASE_API SqlDB_Sql {
public:
    struct SqlDB_Info;
    typedef Function<std::string(const std::string&)> Formatter;

    SqlDB_Sql();
    SqlDB_Sql(const std::string& sql, const std::string& flag = std::string(),
              const std::shared_ptr<SqlDB_Sql_Exist>& exist = std::shared_ptr<SqlDB_Sql_Exist>());
    SqlDB_Sql(const char* sql, const std::string& flag = std::string(),
              const std::shared_ptr<SqlDB_Sql_Exist>& exist = std::shared_ptr<SqlDB_Sql_Exist>());
    SqlDB_Sql(const SqlDB_Sql& other);
    virtual ~SqlDB_Sql();
    SqlDB_Sql& operator=(const SqlDB_Sql& other);

    SqlDB_Sql& operator<<(const Value& value);
    SqlDB_Sql& operator<<(const SQLValue& value);

    void setSqlFlag(const std::string& flag);
    std::string sqlFlag() const;

    // Expands once and keeps the text; later calls return it unchanged. The
    // formatter rewrites string values before they are quoted; whatever it
    // gives, a quote it leaves single is doubled.
    std::string sql(const Formatter& formatter = Formatter());
    // sql() without a copy: the text kept in the record the copies share,
    // valid while one of them lives.
    const std::string& expandedSql(const Formatter& formatter = Formatter()) const;
    // The blob bytes of the expansion, in placeholder order.
    std::list<SharedBuffer> getBolbValue() const;

    // The text as the caller gave it, placeholders included.
    std::string templateText() const;
    // Index of the first value that statement text cannot carry (text with a
    // NUL byte; with gbkText, for a GBK connection, also text that is not
    // valid UTF-8 or has a character with no GBK form), or -1.
    int findUnsafeValue(bool gbkText) const;

private:
    // Expands into a caller's buffer, leaving the record as it is.
    friend struct SqlStatementAccess;

    std::shared_ptr<SqlDB_Info> info;
};

}  // namespace Base
}  // namespace Public

#endif
