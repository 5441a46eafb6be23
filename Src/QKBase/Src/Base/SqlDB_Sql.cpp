/*
 * Pairs a SQL template with the values streamed into it and hands both to SqlStatementText for the
 * finished text. A SqlDB_Sql is only a handle: its copies share one SqlDB_Info, so a value bound
 * through one is seen by the others. The first non-empty expansion is kept in that record with its
 * blob bytes and served from then on, so bind the values before asking for the text.
 * SqlStatementAccess reads the same record for callers that fill a buffer of their own, and stores
 * nothing in it.
 */
#include "Base/SqlDB_Sql.h"

#include "Base/SQLBlobValue.h"
#include "Base/SQLNullValue.h"
#include "SqlStatementAccess.h"
#include "SqlStatementText.h"
#include "ValueText.h"

#include <vector>

namespace Public {
namespace Base {

SQLValue::SQLValue() : blob(false), null(false) {}
SQLValue::SQLValue(const Value& val) : blob(false), value(val), null(false) {}
SQLValue::~SQLValue() {}

SQLBlobValue::SQLBlobValue(const Value& val) : SQLValue(val)
{
    // The flag lives in the base, so it survives when BoundValues stores the object as a plain
    // SQLValue.
    blob = true;
}
SQLBlobValue::~SQLBlobValue() {}

SQLNullValue::SQLNullValue()
{
    null = true;
}
SQLNullValue::~SQLNullValue() {}

namespace {

// The values bound to a statement, in order. The first few are held in the
// record itself, so most statements allocate nothing for them; past those
// all of them move to a vector.
class BoundValues {
public:
    // Slots are filled once and in order, so the blob and null flags of a fresh slot are still
    // false here.
    void add(const Value& value)
    {
        if (count < kHeld) {
            held[count].value = value;
        } else {
            spill();
            more.emplace_back(value);
        }
        ++count;
    }
    void add(const SQLValue& value)
    {
        if (count < kHeld) {
            held[count] = value;
        } else {
            spill();
            more.push_back(value);
        }
        ++count;
    }
    // The pointer holds only until the next add: the fifth value moves the data from held to more,
    // and later ones may reallocate.
    const SQLValue* data() const { return count <= kHeld ? held : more.data(); }
    size_t size() const { return count; }

private:
    static constexpr size_t kHeld = 4;

    void spill()
    {
        // add raises count after calling this, so count equals kHeld only while the fifth value
        // comes in; later calls find the move already done.
        if (count != kHeld) return;
        more.reserve(2 * kHeld);
        more.assign(held, held + kHeld);
    }

    SQLValue held[kHeld];
    size_t count = 0;
    std::vector<SQLValue> more;
};

}  // namespace

struct SqlDB_Sql::SqlDB_Info {
    std::string sql;
    BoundValues values;
    std::list<SharedBuffer> blobValues;
    std::string flag;
    // Empty means not expanded yet.
    std::string expanded;
    std::shared_ptr<SqlDB_Sql_Exist> exist;
};

SqlDB_Sql::SqlDB_Sql() : info(std::make_shared<SqlDB_Info>()) {}

SqlDB_Sql::SqlDB_Sql(const std::string& sql, const std::string& flag, const std::shared_ptr<SqlDB_Sql_Exist>& exist)
    : info(std::make_shared<SqlDB_Info>())
{
    info->sql = sql;
    info->flag = flag;
    info->exist = exist;
}

// A null sql leaves the template empty.
SqlDB_Sql::SqlDB_Sql(const char* sql, const std::string& flag, const std::shared_ptr<SqlDB_Sql_Exist>& exist)
    : info(std::make_shared<SqlDB_Info>())
{
    // Straight into the record: no string made and copied on the way.
    if (sql != nullptr) info->sql = sql;
    info->flag = flag;
    info->exist = exist;
}

SqlDB_Sql::SqlDB_Sql(const SqlDB_Sql& other) : info(other.info) {}

SqlDB_Sql::~SqlDB_Sql() {}

SqlDB_Sql& SqlDB_Sql::operator=(const SqlDB_Sql& other)
{
    info = other.info;
    return *this;
}

SqlDB_Sql& SqlDB_Sql::operator<<(const Value& value)
{
    info->values.add(value);
    return *this;
}

SqlDB_Sql& SqlDB_Sql::operator<<(const SQLValue& value)
{
    info->values.add(value);
    return *this;
}

void SqlDB_Sql::setSqlFlag(const std::string& flag)
{
    info->flag = flag;
}

std::string SqlDB_Sql::sqlFlag() const
{
    return info->flag;
}

std::string SqlDB_Sql::sql(const Formatter& formatter)
{
    return expandedSql(formatter);
}

// Const, yet it fills the shared record. The reference points into that record. An empty result is
// not recognised as kept and is worked out again on the next call.
const std::string& SqlDB_Sql::expandedSql(const Formatter& formatter) const
{
    if (!info->expanded.empty()) return info->expanded;
    // expand appends to the list, so it has to start empty.
    info->blobValues.clear();
    info->expanded = SqlStatementText::expand(info->sql, info->values.data(), info->values.size(), formatter,
                                              info->blobValues);
    return info->expanded;
}

std::list<SharedBuffer> SqlDB_Sql::getBolbValue() const
{
    // Filled by expandedSql, so it is empty until the text has been asked for.
    return info->blobValues;
}

std::string SqlDB_Sql::templateText() const
{
    return info->sql;
}

void SqlStatementAccess::appendExpanded(const SqlDB_Sql& sql, const SqlDB_Sql::Formatter& formatter, std::string& out,
                                        std::list<SharedBuffer>& blobs, SqlStatementText::PlaceholderScan& scan)
{
    const SqlDB_Sql::SqlDB_Info& info = *sql.info;
    // Scanned in any case: the caller asks whether the template ends open.
    SqlStatementText::scan(info.sql, scan);
    // A kept text is used whatever formatter is passed now.
    if (!info.expanded.empty()) {
        out += info.expanded;
        blobs.insert(blobs.end(), info.blobValues.begin(), info.blobValues.end());
        return;
    }
    SqlStatementText::appendExpansion(out, info.sql, info.values.data(), info.values.size(), formatter, blobs,
                                      &scan);
}

const std::string& SqlStatementAccess::templateOf(const SqlDB_Sql& sql)
{
    return sql.info->sql;
}

bool SqlStatementAccess::leavesOpen(const SqlDB_Sql& sql)
{
    SqlStatementText::PlaceholderScan scanned;
    SqlStatementText::scan(sql.info->sql, scanned);
    return scanned.open;
}

// Gives the zero-based position of the first bound text that fails a check, or -1 when none does.
int SqlDB_Sql::findUnsafeValue(bool gbkText) const
{
    const SQLValue* const values = info->values.data();
    for (size_t i = 0; i < info->values.size(); ++i) {
        const SQLValue& bound = values[i];
        // Neither is written as quoted text: a blob leaves a ? and a null becomes NULL.
        if (bound.blob || bound.null) continue;
        const Value::Type type = bound.value.type();
        if (type != Value::Type_String && type != Value::Type_Char) continue;
        // A char is one byte (NUL gives empty text); a string is read in place.
        const std::string charText = type == Value::Type_Char ? bound.value.toString() : std::string();
        const std::string& text = type == Value::Type_Char ? charText : ValueText::held(bound.value);
        if (type == Value::Type_Char && text.empty()) return static_cast<int>(i);
        // SQLite reads statement text only up to the first NUL, so one inside a literal would cut
        // the statement there.
        if (text.find('\0') != std::string::npos) return static_cast<int>(i);
        if (gbkText && !SqlStatementText::hasGbkForm(text)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace Base
}  // namespace Public
