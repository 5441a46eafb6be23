#ifndef __NX_KIT_JSON_H__
#define __NX_KIT_JSON_H__

// An immutable JSON value with a strict parser and a one-line writer.
//
// The writer's text is what lands in files and manifests, so its form is
// fixed: objects as {"k": v, "k2": v2} with members in ascending byte order of
// key, arrays as [a, b], integers as "%d", other numbers as "%.17g" (null when
// not finite), and strings with \" \\ \b \f \n \r \t, other control bytes as
// \u00xx and U+2028/U+2029 as \u2028/\u2029 escaped; every other byte is
// written as it is.
//
// The parser takes exactly one value surrounded by optional white space;
// anything after it is an error. A number without fraction and exponent and of
// at most 9 characters (sign included) becomes an integer, every other number
// a double. Nesting deeper than 200 levels is refused.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nx {
namespace kit {
namespace detail {
namespace json11 {

class Json {
public:
    enum Type { NUL, NUMBER, BOOL, STRING, ARRAY, OBJECT };

    typedef std::vector<Json> array;
    typedef std::map<std::string, Json> object;

    Json() noexcept;
    Json(std::nullptr_t) noexcept;
    Json(double value);
    Json(int value);
    Json(bool value);
    Json(const std::string& value);
    Json(std::string&& value);
    Json(const char* value);
    Json(const array& values);
    Json(array&& values);
    Json(const object& values);
    Json(object&& values);
    // Would otherwise turn into a bool.
    Json(void*) = delete;

    Type type() const;
    bool is_null() const { return type() == NUL; }
    bool is_number() const { return type() == NUMBER; }
    bool is_bool() const { return type() == BOOL; }
    bool is_string() const { return type() == STRING; }
    bool is_array() const { return type() == ARRAY; }
    bool is_object() const { return type() == OBJECT; }
    // True for numbers parsed or made as integers.
    bool is_int() const;

    // Each answers its default (0, false, empty) for another type.
    double number_value() const;
    int int_value() const;
    bool bool_value() const;
    const std::string& string_value() const;
    const array& array_items() const;
    const object& object_items() const;

    // A null value when out of range, missing, or not an array or object.
    const Json& operator[](size_t i) const;
    const Json& operator[](const std::string& key) const;

    void dump(std::string& out) const;
    std::string dump() const
    {
        std::string out;
        dump(out);
        return out;
    }

    // On an error answers null and sets err; err is cleared on success.
    static Json parse(const std::string& in, std::string& err);
    static Json parse(const char* in, std::string& err);

    bool operator==(const Json& other) const;
    bool operator!=(const Json& other) const { return !(*this == other); }

    struct Node;

private:
    explicit Json(std::shared_ptr<const Node> node);

    std::shared_ptr<const Node> m_node;
};

}  // namespace json11
}  // namespace detail
}  // namespace kit
}  // namespace nx

#endif
