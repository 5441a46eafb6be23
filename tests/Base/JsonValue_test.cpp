// The JSON document model: kinds, sharing, accessors, comparison, and the
// read/readFile/toStyledString entry points.
#include "Base/File.h"
#include "Base/JsonValue.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using Public::Base::emptyValue;
using Public::Base::ErrorInfo;
using Public::Base::File;
using Public::Base::JsonValue;
using Public::Base::SharedBuffer;
using Public::Base::Value;

namespace {

// The one-line form lets a test compare the whole document, including member order, with a single
// literal.
std::string compact(const JsonValue& v)
{
    return v.toStyledString(JsonValue::WriteStyle_Fast).toStdString();
}

}  // namespace

// Each C++ type passed to the constructor selects a kind, and the written text shows that the
// content came along with it.
TEST(JsonValue, ConstructorsChooseTheKindAndText)
{
    struct Case {
        const char* what;
        JsonValue value;
        JsonValue::ValueType kind;
        const char* text;
    };
    // long and unsigned long become strings, so 18446744073709551615 keeps all its digits, while
    // int and unsigned int stay numbers. An empty Value is not the same as no value: it gives an
    // empty string, whereas the default constructor gives null.
    const Case cases[] = {
        {"default", JsonValue(), JsonValue::nullValue, "null"},
        {"int", JsonValue(5), JsonValue::intValue, "5"},
        {"negative int", JsonValue(-7), JsonValue::intValue, "-7"},
        {"unsigned", JsonValue(4000000000u), JsonValue::intValue, "4000000000"},
        {"long", JsonValue(5L), JsonValue::stringValue, "\"5\""},
        {"unsigned long", JsonValue(18446744073709551615UL), JsonValue::stringValue, "\"18446744073709551615\""},
        {"double", JsonValue(0.1), JsonValue::realValue, "0.100000"},
        {"bool", JsonValue(true), JsonValue::booleanValue, "true"},
        {"char", JsonValue('x'), JsonValue::stringValue, "\"x\""},
        {"c string", JsonValue("a\"b"), JsonValue::stringValue, "\"a\\\"b\""},
        {"std::string", JsonValue(std::string("é")), JsonValue::stringValue, "\"é\""},
        {"empty Value", JsonValue(Value()), JsonValue::stringValue, "\"\""},
        {"Value int", JsonValue(Value(3)), JsonValue::intValue, "3"},
        {"Value long", JsonValue(Value(3L)), JsonValue::stringValue, "\"3\""},
        {"Value double", JsonValue(Value(2.5)), JsonValue::realValue, "2.500000"},
        {"Value bool", JsonValue(Value(false)), JsonValue::booleanValue, "false"},
        {"array by type", JsonValue(JsonValue::arrayValue), JsonValue::arrayValue, "[]"},
        {"object by type", JsonValue(JsonValue::objectValue), JsonValue::objectValue, "{}"},
        // Typed but empty scalars still write valid JSON.
        {"int by type", JsonValue(JsonValue::intValue), JsonValue::intValue, "0"},
        {"double by type", JsonValue(JsonValue::realValue), JsonValue::realValue, "0.000000"},
        {"bool by type", JsonValue(JsonValue::booleanValue), JsonValue::booleanValue, "false"},
        {"string by type", JsonValue(JsonValue::stringValue), JsonValue::stringValue, "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.value.type(), c.kind);
        EXPECT_EQ(compact(c.value), c.text);
    }
}

// A predicate answers for the kind and not for the content: d holds 1.0, a whole number, and is
// still not an int.
TEST(JsonValue, KindPredicates)
{
    JsonValue i(1), d(1.0), s("s"), b(true), a(JsonValue::arrayValue), o(JsonValue::objectValue), n;
    EXPECT_TRUE(n.isNull() && !n);
    EXPECT_TRUE(i.isInt() && i.isIntegral() && i.isNumeric() && !i.isDouble());
    EXPECT_TRUE(d.isDouble() && d.isNumeric() && !d.isInt());
    EXPECT_TRUE(s.isString() && !s.isNumeric());
    EXPECT_TRUE(b.isBool());
    EXPECT_TRUE(a.isArray() && !a.isObject());
    EXPECT_TRUE(o.isObject() && !o.isArray());
    EXPECT_FALSE(!i);
    // The cast uses the conversion to ValueType, which gives the same answer as type().
    EXPECT_EQ(static_cast<JsonValue::ValueType>(o), JsonValue::objectValue);
}

TEST(JsonValue, HandlesShareData)
{
    // Copying or assigning a JsonValue gives a second handle to the same data, not a second
    // document. The checks write through b and read through a, then the other way round.
    JsonValue a(JsonValue::objectValue);
    JsonValue b;
    b = a;
    b["k"] = 1;
    EXPECT_TRUE(a.isMember("k"));
    a["m"] = "x";
    EXPECT_TRUE(b.isMember("m"));

    // A handle appended to an array is the element.
    JsonValue list(JsonValue::arrayValue);
    JsonValue item(JsonValue::objectValue);
    // The array keeps a handle to item, so the member added afterwards is visible in list[0].
    list.append(item);
    item["late"] = true;
    EXPECT_TRUE(list[0].isMember("late"));

    // Writing the scalar shows through every handle, the kind stays.
    JsonValue n(5);
    JsonValue m = n;
    *m = Value(7);
    EXPECT_EQ(n->toInt(), 7);
    EXPECT_TRUE(n.isInt());

    // Self-assignment changes nothing.
    JsonValue& self = a;
    // An assignment that let go of its own data before taking over the other side's would lose the
    // object here.
    a = self;
    EXPECT_TRUE(a.isMember("k"));

    // A subtree outlives the removal from its parent.
    JsonValue child = a["m"];
    // child is taken before the removal and removed is returned by it; both must still hold "x"
    // once the parent has dropped the member.
    JsonValue removed = a.removeMember("m");
    EXPECT_FALSE(a.isMember("m"));
    EXPECT_EQ(removed->toString(), "x");
    EXPECT_EQ(child->toString(), "x");
    // Removing a name that isn't there returns null and is no error.
    EXPECT_TRUE(a.removeMember("absent").isNull());
}

TEST(JsonValue, ArraysGrowFromNull)
{
    JsonValue v;
    // Indexing a null value turns it into an array and fills the gap, so index 3 creates elements
    // 0 to 3. The result refers to the new element itself, which is why assigning to it changes v.
    JsonValue& fourth = v[3];
    EXPECT_TRUE(v.isArray());
    EXPECT_EQ(v.size(), 4u);
    fourth = 9;
    EXPECT_EQ(compact(v), "[null,null,null,9]");
    // The nulls are distinct values.
    v[0]["a"] = 1;
    EXPECT_TRUE(v[1].isNull());

    EXPECT_TRUE(v.isValidIndex(3));
    EXPECT_FALSE(v.isValidIndex(4));
    // get() answers a miss with the fallback and, unlike operator[] on a non-const value, does not
    // grow the array.
    EXPECT_TRUE(v.get(10, JsonValue("fb"))->toString() == "fb");
    // The const accessor can't create elements, so an index below or beyond the array yields null
    // and the size stays 4.
    const JsonValue& cv = v;
    EXPECT_TRUE(cv[-1].isNull());
    EXPECT_TRUE(cv[100].isNull());
    EXPECT_EQ(v.size(), 4u);

    v.resize(2);
    EXPECT_EQ(compact(v), "[{\"a\":1},null]");
    v.resize(3);
    EXPECT_EQ(compact(v), "[{\"a\":1},null,null]");
    // clear() removes the elements but keeps the kind, so v is an empty array and not null.
    v.clear();
    EXPECT_TRUE(v.isArray());
    EXPECT_TRUE(v.empty());

    // resize() on a null value makes an array, just as indexing does.
    JsonValue r;
    r.resize(2);
    EXPECT_EQ(compact(r), "[null,null]");
}

// Members are written in key order and not in the order they were set. By bytes, B (0x42) comes
// before a (0x61), b (0x62) and the first byte of the last key (0xC3), and "a" comes before the
// longer "ab".
TEST(JsonValue, ObjectsKeepKeysSortedBytewise)
{
    JsonValue v;
    v["b"] = 1;
    v["a"] = "x";
    v["\xc3\xa9"] = 2;  // above every ASCII key
    v["B"] = 3;
    v["ab"] = 4;
    EXPECT_TRUE(v.isObject());
    EXPECT_EQ(compact(v), "{\"B\":3,\"a\":\"x\",\"ab\":4,\"b\":1,\"\xc3\xa9\":2}");
    // size() and empty() look at array elements only, so an object with five members reports 0 and
    // true. Use object().size() to count members.
    EXPECT_EQ(v.size(), 0u);
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(v.has("ab"));
    EXPECT_FALSE(v.has("zz"));
    EXPECT_EQ(v.get("zz", JsonValue(8))->toInt(), 8);
    EXPECT_EQ(v.object().size(), 5u);

    JsonValue a(JsonValue::arrayValue);
    EXPECT_FALSE(a.has("x"));
}

TEST(JsonValue, WritesThatDoNotApplyChangeNothing)
{
    // A scalar is never turned into a container: indexing, naming, appending and resizing leave
    // the text as it was.
    JsonValue s("text");
    s[3] = 1;
    s["k"] = 2;
    s.append(3);
    s.resize(4);
    EXPECT_TRUE(s.isString());
    EXPECT_EQ(compact(s), "\"text\"");

    // A valid name would turn this null value into an object. An empty name, a null pointer and a
    // negative index must not, so it has to be null after all three.
    JsonValue o;
    o[""] = 5;
    o[static_cast<const char*>(nullptr)] = 6;
    o[-1] = 7;
    EXPECT_TRUE(o.isNull());

    // A name does not apply to an array, so the write is dropped and the array stays empty.
    JsonValue arr(JsonValue::arrayValue);
    arr["k"] = 1;
    EXPECT_EQ(compact(arr), "[]");
}

TEST(JsonValue, MissesNeverChangeTheSharedNull)
{
    // Writing into the answers of misses, of every accessor, must never reach
    // emptyValue or a later miss.
    JsonValue s("text");
    // s is a string, so s["k"] is a miss. The write goes into the answer to that miss and must be
    // gone at the next lookup.
    s["k"]["deep"] = 1;
    s[2].append(5);
    s.append(1)["x"] = 2;
    // Copies share data, so writing through a copy of a miss would change the common null if the
    // miss had handed that out directly.
    JsonValue fromConst = static_cast<const JsonValue&>(s)["missing"];
    fromConst["built"] = true;
    // emptyValue is passed in as the fallback here, and the append on the result must still not
    // reach it.
    JsonValue viaGet = s.get("missing", emptyValue);
    viaGet.append(1);
    JsonValue viaIndex = static_cast<const JsonValue&>(s)[7];
    viaIndex["z"] = 0;

    EXPECT_TRUE(emptyValue.isNull());
    EXPECT_EQ(compact(emptyValue), "null");
    // A new lookup after all the writes: if a miss had kept any of them, this answer would no
    // longer be null.
    EXPECT_TRUE(s["other"].isNull());
    EXPECT_TRUE(static_cast<const JsonValue&>(s)["missing"].isNull());
    EXPECT_TRUE(s.get(3, emptyValue).isNull());

    // Members with an empty name read from text are kept: the text is valid.
    JsonValue doc;
    ASSERT_FALSE(doc.read(SharedBuffer("{\"\":{\"in\":1},\"a\":2}")));
    EXPECT_EQ(compact(doc), "{\"\":{\"in\":1},\"a\":2}");
    EXPECT_TRUE(emptyValue.isNull());
}

TEST(JsonValue, CompareOrdersByKindThenText)
{
    struct Case {
        JsonValue a, b;
        int sign;
    };
    // arr1 and arr2 are built separately with equal content, as are o1 and o2, so a result of 0
    // means equal content and not a shared handle.
    JsonValue arr1(JsonValue::arrayValue), arr2(JsonValue::arrayValue), arr3(JsonValue::arrayValue);
    arr1.append(1);
    arr2.append(1);
    arr3.append(2);
    arr3.append(0);
    JsonValue o1, o2, o3;
    o1["a"] = 1;
    o2["a"] = 1;
    o3["b"] = 1;
    // Scalars of one kind compare by their written text, so 10 sorts before 9 because "1" is below
    // "9". Code that needs numeric order must compare the numbers themselves.
    const Case cases[] = {
        {JsonValue(10), JsonValue(9), -1},     // text order
        {JsonValue(1), JsonValue(true), -1},   // kind 1 before kind 4
        {JsonValue(1.5), JsonValue(1.50), 0},  // both 1.500000
        {JsonValue(), JsonValue(), 0},
        {JsonValue("b"), JsonValue("a"), 1},
        {arr1, arr2, 0},
        {arr1, arr3, -1},  // fewer elements first
        {o1, o2, 0},
        {o1, o3, -1},
        {JsonValue(), JsonValue(0), -1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        const int r = cases[i].a.compare(cases[i].b);
        // Only the sign of compare() matters. The expression reduces any result to -1, 0 or 1; for
        // example -5 gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), cases[i].sign);
    }
    EXPECT_TRUE(JsonValue(1) < JsonValue(2));
    EXPECT_TRUE(JsonValue(2) >= JsonValue(2));
    EXPECT_TRUE(o1 == o2);
    EXPECT_TRUE(o1 != o3);
    EXPECT_TRUE(arr1 <= arr3);
    EXPECT_TRUE(arr3 > arr1);
}

TEST(JsonValue, Comments)
{
    JsonValue v(1);
    EXPECT_FALSE(v.hasComment(JsonValue::commentBefore));
    v.setComment("// a", JsonValue::commentBefore);
    // A second comment for the same place replaces the first, so two remain after three calls.
    v.setComment("// b", JsonValue::commentBefore);
    v.setComment("/* c */", JsonValue::commentAfterOnSameLine);
    EXPECT_EQ(v.getComment(JsonValue::commentBefore), "// b");
    // A place without a comment yields an empty string.
    EXPECT_EQ(v.getComment(JsonValue::commentAfter), "");
    EXPECT_EQ(v.comments().size(), 2u);
}

TEST(JsonValue, ReadRefusesEmptyInputAndKeepsTheValue)
{
    JsonValue v(5);
    // A null pointer is refused even with a length of 3, and a length of 0 is refused even with a
    // valid pointer. Both return before the old value is touched, so v still holds 5.
    ErrorInfo e = v.read(nullptr, 3);
    EXPECT_TRUE(static_cast<bool>(e));
    EXPECT_EQ(e.errorCode(), Public::Base::Error_Code_Fail);
    EXPECT_FALSE(e.errorMessage().empty());
    e = v.read("1", 0);
    EXPECT_TRUE(static_cast<bool>(e));
    EXPECT_EQ(v->toInt(), 5);

    e = v.read(SharedBuffer("[1,"));
    EXPECT_TRUE(static_cast<bool>(e));
    EXPECT_EQ(e.errorMessage(), "* Line 1, Column 4\n  Syntax error: value, object or array expected.\n");

    e = v.read(SharedBuffer("{\"a\" : [true, null]} trailing"));
    EXPECT_FALSE(static_cast<bool>(e));
    // After a success the message equals that of a default ErrorInfo, so nothing remains of the
    // error before it.
    EXPECT_EQ(e.errorMessage(), ErrorInfo().errorMessage());
    EXPECT_EQ(compact(v), "{\"a\":[true,null]}");
}

// Writes a list of objects to disk and reads it back in both layouts, then checks that a failed
// read leaves the value alone.
TEST(JsonValue, FilesRoundTripThroughFile)
{
    TestSupport::TempDir dir;
    JsonValue list(JsonValue::arrayValue);
    for (int i = 0; i < 3; ++i) {
        JsonValue item;
        item["localPath"] = "/cache/_a_" + std::to_string(i) + ".mkv";
        item["cloudPath"] = "a/" + std::to_string(i) + ".mkv";
        item["bucket"] = "archive";
        list.append(item);
    }
    const std::string path = dir.file("archive_upload.json");
    ASSERT_TRUE(File::save(path, list.toStyledString(1)));
    // Style 1 gives the compact form. bucket comes first although localPath was set first, since
    // members are written in key order.
    EXPECT_EQ(TestSupport::readFile(path).substr(0, 78),
              "[{\"bucket\":\"archive\",\"cloudPath\":\"a/0.mkv\",\"localPath\":\"/cache/_a_0.mkv\"},{\"bu");

    JsonValue back;
    EXPECT_FALSE(back.readFile(path));
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2]["cloudPath"]->toString(), "a/2.mkv");
    // Compares by content: back was built from the file and shares nothing with list.
    EXPECT_TRUE(back == list);

    // The styled text reads back to the same document too.
    const std::string styledPath = dir.file("styled.json");
    ASSERT_TRUE(File::save(styledPath, list.toStyledString(JsonValue::WriteStyle_Styled)));
    JsonValue styled;
    EXPECT_FALSE(styled.readFile(styledPath));
    // The extra spaces and line breaks of the styled layout must not change the document.
    EXPECT_TRUE(styled == list);

    // Missing and empty files fail without touching the value.
    JsonValue untouched(3);
    EXPECT_TRUE(static_cast<bool>(untouched.readFile(dir.file("missing.json"))));
    TestSupport::writeFile(dir.file("empty.json"), "");
    // An empty file is an error just like a missing one, so neither can replace a loaded value
    // with null.
    EXPECT_TRUE(static_cast<bool>(untouched.readFile(dir.file("empty.json"))));
    EXPECT_EQ(untouched->toInt(), 3);
}

// The shapes in which the plug-ins use the class must compile and behave.
TEST(JsonValue, PluginCallSitesCompile)
{
    JsonValue config;
    ASSERT_FALSE(config.read(SharedBuffer("{\"cacheSize\":8,\"archive\":{\"totalSize\":\"2048\"},\"logLevel\":5}")));
    EXPECT_EQ(config["cacheSize"]->toUint64(""), 8u);
    // totalSize is a string in the text, and the conversion reads its digits, so callers get 2048
    // for a quoted number too.
    EXPECT_EQ(config["archive"]["totalSize"]->toUint64(""), 2048u);
    EXPECT_EQ(config["logLevel"]->toInt(""), 5);
    // A missing member can be converted without a check first and yields 0.
    EXPECT_EQ(config["missing"]->toUint32(""), 0u);
    EXPECT_TRUE(config.isMember("archive"));
    // Relies on the implicit conversion from Value, so it must stay possible without a named call.
    unsigned int level = *config["logLevel"];
    EXPECT_EQ(level, 5u);

    // An explicit null behaves like a default value: the first name assigned turns it into an
    // object.
    JsonValue manifest(JsonValue::nullValue);
    manifest["id"] = "plugin";
    manifest["version"] = std::string("1.0.3");
    manifest["count"] = 2;
    JsonValue items(JsonValue::arrayValue);
    items.append(JsonValue("one"));
    manifest["items"] = items;
    EXPECT_EQ(manifest.toStyledString(1).toStdString(),
              "{\"count\":2,\"id\":\"plugin\",\"items\":[\"one\"],\"version\":\"1.0.3\"}");
    // The two loops differ only in the index type. Either one must select the array accessor
    // without an ambiguous overload.
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->toString(), "one");
    for (unsigned long i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->toString(), "one");
}
