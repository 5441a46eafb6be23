// SQL functions and collations an application adds to a connection.

#include "SQLiteConnectionInternal.h"
#include "SqliteConnectionCollation.h"
#include "SqliteConnectionFunction.h"

#include <exception>

namespace Public {
namespace Base {

namespace {

// SQLite's user data: a share of the holder, so a handle that outlives its
// connection (statements still open) never calls into a freed one.
template <typename Holder>
void releaseShare(void* share)
{
    // Drops one reference only; the holder lives on while the registry still has its share. Holder
    // must be the type the share was made with, since the void pointer no longer tells.
    delete static_cast<std::shared_ptr<Holder>*>(share);
}

template <typename Holder>
Holder* holderOf(void* share)
{
    return share ? static_cast<std::shared_ptr<Holder>*>(share)->get() : nullptr;
}

// Copies the argument out of SQLite's memory. NULL becomes an empty Value, and a blob arrives as a
// string just as text does.
Value argumentOf(sqlite3_value* value)
{
    switch (sqlite3_value_type(value)) {
        case SQLITE_INTEGER:
            return Value(static_cast<long long>(sqlite3_value_int64(value)));
        case SQLITE_FLOAT:
            return Value(sqlite3_value_double(value));
        case SQLITE_TEXT: {
            const unsigned char* text = sqlite3_value_text(value);
            if (text == nullptr) return Value();
            // The byte count is read after the text, because sqlite3_value_text may convert to
            // UTF-8: "ab" held as UTF-16 shrinks from 4 bytes to 2. Passing the length keeps
            // embedded zeros.
            return Value(std::string(reinterpret_cast<const char*>(text), sqlite3_value_bytes(value)));
        }
        case SQLITE_BLOB: {
            const void* blob = sqlite3_value_blob(value);
            const int bytes = sqlite3_value_bytes(value);
            // SQLite gives a null pointer for an empty blob, so the function sees it as an empty
            // Value, the same as NULL.
            if (blob == nullptr || bytes <= 0) return Value();
            return Value(std::string(static_cast<const char*>(blob), bytes));
        }
        default:
            return Value();
    }
}

void setResult(sqlite3_context* context, const Value& result)
{
    switch (result.type()) {
        case Value::Type_Int:
        case Value::Type_Uint32:
        case Value::Type_Bool:
            sqlite3_result_int(context, result.toInt());
            break;
        case Value::Type_Int64:
        case Value::Type_Uint64:
            sqlite3_result_int64(context, result.toInt64());
            break;
        default: {
            // Types not listed above go out as text. The string dies with this block, so
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            const std::string text = result.toString();
            sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            break;
        }
    }
}

}  // namespace

// Runs for each call of the SQL function: the arguments are turned into Values, the object is
// called and its answer goes through setResult. Returning without setting a result leaves SQLite's
// default, so a missing holder or function makes the call yield NULL.
void SqliteConnectionFunction::ConnectionFunction(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    SqliteConnectionFunction* holder = holderOf<SqliteConnectionFunction>(sqlite3_user_data(context));
    std::shared_ptr<SQLiteFunction> function = holder ? holder->function.getPtr() : nullptr;
    if (!function) return;
    // An exception must not unwind through SQLite: it fails the statement.
    try {
        const int expected = function->argCount();
        // Negative means any number of arguments. SQLite already enforces a fixed count given at
        // registration, so this matters when argCount answers differently later: registered with 2
        // and now answering 3, the call yields NULL.
        if (expected >= 0 && expected != argc) return;
        std::vector<Value> arguments;
        arguments.reserve(argc);
        for (int i = 0; i < argc; ++i) arguments.push_back(argv && argv[i] ? argumentOf(argv[i]) : Value());
        setResult(context, function->call(arguments));
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    } catch (...) {
        sqlite3_result_error(context, "exception in an SQL function", -1);
    }
}

// SQLite orders by the sign of the result, and the lengths are in bytes. A collation callback has
// no context to report an error through, so a missing object or an exception counts as equal.
int SqliteConnectionCollation::CollationFunction(void* userData, int length1, const void* bytes1, int length2,
                                                 const void* bytes2)
{
    SqliteConnectionCollation* holder = holderOf<SqliteConnectionCollation>(userData);
    std::shared_ptr<SQLiteCollation> collation = holder ? holder->collation.getPtr() : nullptr;
    if (!collation) return 0;
    try {
        return collation->compare(static_cast<uint32_t>(length1), bytes1, static_cast<uint32_t>(length2), bytes2);
    } catch (...) {
        return 0;
    }
}

namespace {

// The check-and-register step both kinds share: a name is taken once for the
// connection's life. registerWith hands the holder to SQLite and answers its
// result code.
template <typename Holder, typename Object, typename Register>
bool registerOnce(SQLiteConnection::SQLiteConnectionInternal& internal,
                  std::map<std::string, std::shared_ptr<Holder> >& registry, const std::string& name,
                  const std::shared_ptr<Object>& object, SQLiteConnectionError* error, Register registerWith)
{
    sqlite3* db = internal.db.load();
    if (!object || db == nullptr) {
        internal.fail(1, error);
        return false;
    }
    // Held over the check, the registration and the insert, so two threads adding one name cannot
    // both find it free.
    std::lock_guard<std::mutex> guard(internal.mutex);
    // The name alone is the key: a second function of the same name is refused even with another
    // argument count.
    if (registry.count(name) != 0) {
        internal.fail(1, error);
        return false;
    }
    auto holder = std::make_shared<Holder>(object);
    const int rc = registerWith(db, holder);
    if (rc != SQLITE_OK) {
        internal.fail(rc, error);
        return false;
    }
    // This share is separate from the one SQLite holds; the holder lives until both are gone.
    registry[name] = holder;
    if (error) error->code = 0;
    return true;
}

}  // namespace

bool SQLiteConnection::createFunction(const std::string& name, const std::shared_ptr<SQLiteFunction>& function,
                                      SQLiteConnectionError* error)
{
    const int utf = internal->charset == CharsetEncoding_UTF8 ? SQLITE_UTF8 : SQLITE_ANY;
    return registerOnce(*internal, internal->functions, name, function, error,
                        [&](sqlite3* db, const std::shared_ptr<SqliteConnectionFunction>& holder) {
                            int argCount = -1;
                            try {
                                // Application code running under the connection's mutex: it must
                                // not add a function or collation to this connection, which would
                                // lock the same mutex again.
                                argCount = function->argCount();
                            } catch (...) {
                                // No share has been made yet, so there is nothing to release; a
                                // code other than SQLITE_OK makes registerOnce fail.
                                return 1;
                            }
                            // SQLite releases the share itself, also when it
                            // refuses the function.
                            return sqlite3_create_function_v2(
                                db, name.c_str(), argCount, utf, new std::shared_ptr<SqliteConnectionFunction>(holder),
                                SqliteConnectionFunction::ConnectionFunction, nullptr, nullptr,
                                releaseShare<SqliteConnectionFunction>);
                        });
}

bool SQLiteConnection::createCollation(const std::string& name, const std::shared_ptr<SQLiteCollation>& collation,
                                       SQLiteConnectionError* error)
{
    // Capturing by reference works because registerOnce runs the lambda before it returns.
    // Collations have a registry of their own, so a name taken by a function is still free here.
    return registerOnce(*internal, internal->collations, name, collation, error,
                        [&](sqlite3* db, const std::shared_ptr<SqliteConnectionCollation>& holder) {
                            auto* share = new std::shared_ptr<SqliteConnectionCollation>(holder);
                            // Always UTF-8: the comparison sees the bytes as
                            // stored.
                            const int rc = sqlite3_create_collation_v2(db, name.c_str(), SQLITE_UTF8, share,
                                                                       SqliteConnectionCollation::CollationFunction,
                                                                       releaseShare<SqliteConnectionCollation>);
                            // Unlike a function's, a refused collation's share
                            // stays with the caller.
                            if (rc != SQLITE_OK) delete share;
                            return rc;
                        });
}

}  // namespace Base
}  // namespace Public
