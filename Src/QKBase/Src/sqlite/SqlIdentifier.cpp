/*
 * Builds statement text in which names are quoted and values stay as ? marks for binding.
 */
#include "SqlIdentifier.h"

#include "Base/StringEx.h"

namespace Public {
namespace Base {
namespace SqlIdentifier {

std::string quoted(const std::string& name)
{
    // The name a"b comes out as "a""b".
    return "\"" + StringEx::replace(name, "\"", "\"\"") + "\"";
}

std::string exportStatement(const std::string& table, const std::vector<std::string>& columns)
{
    std::string names;
    std::string marks;
    for (const std::string& column : columns) {
        // Names and marks grow together, one mark per column. At least one column is needed, since
        // SQLite rejects an empty list.
        names += (names.empty() ? "" : ",") + quoted(column);
        marks += marks.empty() ? "?" : ",?";
    }
    return "REPLACE INTO " + quoted(table) + " (" + names + ") VALUES (" + marks + ");";
}

}  // namespace SqlIdentifier
}  // namespace Base
}  // namespace Public
