/*
 * Checks a database's integrity and its expected tables on an in-memory copy, and collects table
 * names from SQL text by a plain text scan.
 */
#include "Base/StringEx.h"
#include "SQLiteConnectionInternal.h"

#include <set>

namespace Public {
namespace Base {

ErrorInfo SQLiteConnection::checkDBPragmaCheck(const std::shared_ptr<SQLiteConnection>& db,
                                               const std::list<std::string>& tables)
{
    if (!db) return ErrorInfo(Error_Code_Fail);
    std::shared_ptr<SQLiteConnection> snapshot = std::make_shared<SQLiteConnection>(CharsetEncoding_UTF8);
    if (!snapshot->connect() || !db->backup(std::static_pointer_cast<SqlDB_Connection>(snapshot)) ||
        !snapshot->pragmaCheck(PragmaCheckMode_Quick)) {
        return ErrorInfo(Error_Code_Fail);
    }
    std::set<std::string> present;
    for (const std::string& name : snapshot->queryTableNames()) present.insert(StringEx::tolower(name));
    for (const std::string& name : tables) {
        // Both sides are lowercased, so case does not matter; an empty list passes once the quick
        // check does.
        if (present.count(StringEx::tolower(name)) == 0) return ErrorInfo(Error_Code_Fail);
    }
    return ErrorInfo(Error_Code_Success);
}

ErrorInfo SQLiteConnection::getAllTablesFromSql(const std::string& sqlText, std::list<std::string>& tables)
{
    const std::string create = "create";
    const std::string table = "table";
    size_t pos = 0;
    for (;;) {
        const int64_t found = StringEx::indexOfByCase(sqlText.data() + pos, sqlText.size() - pos, create);
        if (found < 0) break;
        pos += static_cast<size_t>(found) + create.size();
        while (pos < sqlText.size() && sqlText[pos] == ' ') ++pos;
        // pos never exceeds the size, so the subtraction cannot wrap; the check keeps the
        // comparison below inside the text.
        if (sqlText.size() - pos < table.size()) break;
        // pos already lies past "create", so a statement such as "create index" is skipped and the
        // search moves on.
        if (StringEx::strncasecmp(sqlText.data() + pos, table.size(), table, table.size()) != 0) continue;
        pos += table.size();
        const size_t open = sqlText.find('(', pos);
        if (open == std::string::npos) break;
        // For "CREATE TABLE a(x)" pos is 12 and open is 14, so " a" is cut out and trimmed to "a".
        tables.push_back(StringEx::trim_copy(sqlText.substr(pos, open - pos), {' ', '\r', '\n', '\t'}));
        pos = open + 1;
    }
    return ErrorInfo(Error_Code_Success);
}

}  // namespace Base
}  // namespace Public
