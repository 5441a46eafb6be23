// Header fields: case-blind lookups, one field per name, byte order.
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPHeader.h"

#include <gtest/gtest.h>

using namespace Public::Network;
using Public::Base::Value;

namespace {

// Checks how HTTPHeader keeps its fields and how HTTPBuilder writes them out. Tests fill a head
// through add, push, remove or the index operator of headers, then look at it through fieldOrder,
// which lists the stored names in iteration order, and texts, which turns the values of one field
// into strings. Where the order or an empty value matters, the head is also built into text, since
// the builder writes fields in that same order.
std::vector<std::string> fieldOrder(const HTTPHeader& head)
{
    std::vector<std::string> names;
    for (const auto& field : head.headers) names.push_back(field.second.name);
    return names;
}

std::vector<std::string> texts(const std::vector<Value>& values)
{
    std::vector<std::string> out;
    for (const Value& value : values) out.push_back(value.toString());
    return out;
}

}  // namespace

TEST(HTTPHeader, FreshHeadHasDefaults)
{
    HTTPHeader head;
    EXPECT_EQ(200, head.statuscode);
    EXPECT_EQ("OK", head.statusmsg);
    EXPECT_TRUE(head.method.empty());
    EXPECT_TRUE(head.protocol.empty());
    EXPECT_TRUE(head.version.empty());
    // Either form of an empty address will do: no text from href, or a URL that calls itself
    // empty.
    EXPECT_TRUE(head.url.href(false).empty() || head.url.empty());
    EXPECT_TRUE(head.headers.empty());
}

// A push drops the values collected so far but keeps the spelling first used: "10" gives way to
// "5" under "Content-Length". For an absent name it acts like an add.
TEST(HTTPHeader, PushReplacesKeepingTheFirstName)
{
    HTTPHeader head;
    head.add("Content-Length", 10);
    head.push("content-length", 5);
    EXPECT_EQ(std::vector<std::string>{"Content-Length"}, fieldOrder(head));
    EXPECT_EQ(std::vector<std::string>{"5"}, texts(head._headers("CONTENT-LENGTH")));

    head.push("X-New", "v");
    EXPECT_EQ("v", head.header("x-new").toString());
}

TEST(HTTPHeader, AddCollectsValuesWhateverTheCase)
{
    HTTPHeader head;
    head.add("Cookie", "a");
    head.add("cookie", "b");
    EXPECT_EQ(std::vector<std::string>{"Cookie"}, fieldOrder(head));
    EXPECT_EQ(2u, head.headerSize("COOKIE"));
    EXPECT_EQ("a", head.header("Cookie", 0).toString());
    EXPECT_EQ("b", head.header("Cookie", 1).toString());
    // An index past the last value gives an empty value rather than an error.
    EXPECT_TRUE(head.header("Cookie", 2).empty());
}

TEST(HTTPHeader, AbsentNamesAndRemove)
{
    HTTPHeader head;
    head.add("Host", "x");
    EXPECT_EQ(0u, head.headerSize("Accept"));
    EXPECT_TRUE(head._headers("Accept").empty());
    EXPECT_TRUE(head.header("Accept").empty());

    // Removing an absent name changes nothing, while "host" below removes "Host".
    head.remove("Accept");
    EXPECT_EQ(1u, head.headers.size());
    head.remove("host");
    EXPECT_TRUE(head.headers.empty());
}

TEST(HTTPHeader, IndexOperatorCreatesAnEmptyFieldTheBuilderSkips)
{
    HTTPHeader head;
    Value& created = head.headers["Cache-Control"];
    EXPECT_TRUE(created.empty());
    // The field counts as present with one value although that value is empty, so headerSize alone
    // does not tell whether the builder will write it.
    EXPECT_EQ(1u, head.headerSize("cache-control"));
    EXPECT_EQ(std::string::npos, HTTPBuilder::build(false, head).find("Cache-Control"));

    head.headers["cache-control"] = Value("no-cache");
    EXPECT_EQ(std::vector<std::string>{"Cache-Control"}, fieldOrder(head));
    EXPECT_NE(std::string::npos, HTTPBuilder::build(false, head).find("Cache-Control: no-cache\r\n"));
}

TEST(HTTPHeader, FieldsIterateInByteOrderOfTheirNames)
{
    HTTPHeader head;
    for (const char* name : {"User-Agent", "Accept", "ETag", "accept-ranges"}) head.add(name, "v");
    // Capitals sort before small letters in byte order, so "accept-ranges" comes last, after
    // "User-Agent".
    std::vector<std::string> expected = {"Accept", "ETag", "User-Agent", "accept-ranges"};
    EXPECT_EQ(expected, fieldOrder(head));

    std::string text = HTTPBuilder::build(false, head);
    EXPECT_EQ("HTTP/1.1 200 OK\r\nAccept: v\r\nETag: v\r\nUser-Agent: v\r\naccept-ranges: v\r\n\r\n", text);
}
