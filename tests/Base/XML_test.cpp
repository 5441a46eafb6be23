// ctest-labels: threaded
#include "Base/File.h"
#include "Base/XML.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Public::Base::CharsetEncoding;
using Public::Base::CharsetEncoding_Default;
using Public::Base::CharsetEncoding_GBK;
using Public::Base::CharsetEncoding_Unicode;
using Public::Base::CharsetEncoding_UTF8;
using Public::Base::converToString;
using Public::Base::File;
using Public::Base::parseKey;
using Public::Base::SharedBuffer;
using Public::Base::Value;
using Public::Base::XML;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::runPython;
using TestSupport::shellQuote;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// name[attr=value ...]{data}(child,child); the document's top-level
// elements joined by "|".
std::string dump(const XML::Child& element)
{
    // Gives a tree as one line that tests can compare, children in document order. An element e
    // with id 2, data t and a child y reads e[id=2]{t}(y).
    std::string out = element.name();
    if (element.attributeCount() > 0) {
        out += '[';
        bool first = true;
        for (XML::AttributeIterator it = element.firstAttribute(); it; it++) {
            if (!first) out += ' ';
            first = false;
            out += it->name() + "=" + it->value().toString();
        }
        out += ']';
    }
    // Empty data leaves no braces, so missing and empty text look the same here. An empty
    // attribute value still shows, as in a[v=].
    if (!element.data().empty()) out += "{" + element.data().toString() + "}";
    if (element.childCount() > 0) {
        out += '(';
        bool first = true;
        for (XML::ChildIterator it = element.firstChild(); it; it++) {
            if (!first) out += ',';
            first = false;
            // Recurses once for each level of nesting.
            out += dump(*it);
        }
        out += ')';
    }
    return out;
}

std::string dump(const XML& doc)
{
    // The body is an unnamed holder whose children are the top-level elements, so an empty
    // document gives an empty string. An unnamed top-level element adds nothing but the separator,
    // as in "|a".
    std::string out;
    bool first = true;
    for (XML::ChildIterator it = doc.body().firstChild(); it; it++) {
        if (!first) out += '|';
        first = false;
        out += dump(*it);
    }
    return out;
}

// What iconv makes of the bytes.
std::string iconvBytes(const std::string& from, const std::string& to, const std::string& bytes, const TempDir& dir)
{
    // The bytes go through a file, so they may hold anything. Each call overwrites the same name
    // in the directory.
    const std::string path = dir.file("iconv.in");
    writeFile(path, bytes);
    // Starts as a failure, so that a status that is not filled in does not look like success.
    int status = -1;
    std::string out = runCommand("iconv -f " + from + " -t " + to + " " + shellQuote(path), &status);
    EXPECT_EQ(status, 0);
    return out;
}

std::string xmllint(const std::string& args, const std::string& path, int* status = nullptr)
{
    // Error output is merged into the result, so a failed check can print the reason. The
    // arguments go to the shell as they are; a caller with an XPath expression has to quote it
    // itself.
    return runCommand("xmllint " + args + " " + shellQuote(path) + " 2>&1", status);
}

// What a document that was never filled writes. It is the yardstick for a failed parse, which must
// leave nothing behind, the version included.
const std::string kFreshText = XML().toString();

void expectFailedParse(const XML& doc, const std::string& text)
{
    // Three separate checks: the emptiness test, the number of children, and the written text. The
    // last one also catches a version left over from an earlier parse.
    EXPECT_TRUE(doc.isEmpty()) << text;
    EXPECT_EQ(doc.body().childCount(), 0u) << text;
    EXPECT_EQ(doc.toString(), kFreshText) << text;
}

// --- document model ------------------------------------------------------

TEST(XMLModel, MissesAnswerOneEmptyItemThatWritesCannotReach)
{
    XML::Child element("e");
    element.addChild("y");
    // Through a const reference the calls pick the const overloads, whose misses answer with a
    // shared read-only item.
    const XML::Child& constElement = element;

    const XML::Child& miss = constElement.child("x", 0);
    EXPECT_TRUE(miss.isEmpty());
    EXPECT_EQ(miss.childCount(), 0u);
    // The address is compared, not the content: different keys and indexes miss into the same
    // object, and so does an iterator that points nowhere.
    EXPECT_EQ(&miss, &constElement.child("x", 0));
    EXPECT_EQ(&miss, &constElement.child("y", 1));
    EXPECT_EQ(&miss, &*XML::ChildIterator());

    const Value& missValue = constElement.attribute("id");
    EXPECT_TRUE(missValue.empty());
    EXPECT_EQ(&missValue, &constElement.attribute(""));

    // Writing into what a non-const miss returned reaches neither a later
    // miss nor the shared read-only items.
    XML::Child& written = element.child("x");
    // A non-const miss hands out an item that can be written to. The writes compile and run, but
    // they land outside the element.
    written.name("leak");
    written.addChild("inner").addAttribute("a", "1");
    written.data("text");
    element.attribute("nothing") = Value("leaked");

    // This second miss wipes the item and returns it again, so a reference obtained from a miss is
    // good only until the next one. The tree still holds just the child y, as the dump at the end
    // shows.
    XML::Child& again = element.child("x");
    EXPECT_EQ(&written, &again);
    EXPECT_TRUE(again.isEmpty());
    EXPECT_TRUE(again.data().empty());
    EXPECT_TRUE(element.attribute("nothing").empty());
    EXPECT_TRUE(constElement.child("x").isEmpty());
    EXPECT_TRUE(constElement.child("x").data().empty());
    EXPECT_TRUE(constElement.attribute("nothing").empty());
    EXPECT_EQ(dump(element), "e(y)");
}

TEST(XMLModel, NameLookupIsPrefixAware)
{
    XML::Child element("e");
    // The data of each child repeats its name.
    for (const char* name : {"a:item", "item", "b:item", "x:"}) element.addChild(name, Value(name));
    const XML::Child& c = element;

    struct Case {
        const char* key;
        int index;
        const char* expected;  // nullptr: miss
    };
    // A key without a prefix matches the local name under any prefix. A key with a prefix matches
    // that prefix or a child without one: "a:item" finds a:item and then item, "c:item" finds item
    // alone. An empty key matches by position, so index 3 is the child named "x:". A part of a
    // name does not match, and a negative index is a miss.
    const Case cases[] = {
        {"item", 0, "a:item"}, {"item", 1, "item"},   {"item", 2, "b:item"}, {"item", 3, nullptr},
        {"a:item", 0, "a:item"}, {"a:item", 1, "item"}, {"a:item", 2, nullptr}, {"b:item", 0, "item"},
        {"b:item", 1, "b:item"}, {"c:item", 0, "item"}, {"c:item", 1, nullptr}, {"", 0, "a:item"},
        {"", 3, "x:"},          {"", 4, nullptr},       {"", -1, nullptr},      {":", 0, "x:"},
        {"x:", 0, "x:"},        {"y:", 0, nullptr},     {"ite", 0, nullptr},    {"item:", 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.key) + " #" + std::to_string(k.index));
        const XML::Child& found = c.child(k.key, k.index);
        if (k.expected == nullptr) {
            EXPECT_TRUE(found.isEmpty());
        } else {
            EXPECT_EQ(found.name(), k.expected);
            // A hit is the element's own child and not a copy, so both overloads return the same
            // address.
            EXPECT_EQ(&found, &element.child(k.key, k.index));
        }
    }

    // The iterator filter follows the same rule.
    std::vector<std::string> seen;
    // With the prefix b the filter skips a:item, whose prefix differs, and keeps the child without
    // a prefix.
    for (XML::ChildIterator it = c.firstChild("b:item"); it; it++) seen.push_back(it->name());
    EXPECT_EQ(seen, (std::vector<std::string>{"item", "b:item"}));

    // Attributes follow the lookup rule of children, but with no index the first match wins. "id"
    // therefore finds a:id with value 1, while "b:id" passes it by and finds id with value 2.
    XML::Child attrs("e");
    attrs.addAttribute("a:id", "1");
    attrs.addAttribute("id", "2");
    EXPECT_EQ(attrs.attribute("id").toString(), "1");
    EXPECT_EQ(attrs.attribute("b:id").toString(), "2");
    EXPECT_EQ(attrs.attribute("a:id").toString(), "1");
    EXPECT_EQ(attrs.attribute("").toString(), "1");
    EXPECT_TRUE(attrs.attribute("a:").empty());
}

TEST(XMLModel, ParseKeySplitsAtTheFirstColon)
{
    // A key without a colon leaves the prefix argument as it was, so a caller who reuses the
    // variable has to clear it first.
    std::string prefix = "keep", name;
    parseKey("plain", prefix, name);
    EXPECT_EQ(prefix, "keep");
    EXPECT_EQ(name, "plain");

    prefix.clear();
    parseKey("a:b:c", prefix, name);
    EXPECT_EQ(prefix, "a");
    EXPECT_EQ(name, "b:c");

    // The eight bytes include a NUL, and the name ends there: "lo" and not the rest.
    parseKey(std::string("p:lo\0cal", 8), prefix, name);
    EXPECT_EQ(prefix, "p");
    EXPECT_EQ(name, "lo");
}

TEST(XMLModel, RemoveChildAndRemoveAttribute)
{
    XML::Child element("e");
    for (const char* name : {"item", "a:item", "other", "item"}) element.addChild(name, Value(name));
    // The index counts matches, not children: match 1 of "item" is a:item, because the key has no
    // prefix.
    element.removeChild("item", 1);
    EXPECT_EQ(dump(element), "e(item{item},other{other},item{item})");
    // An empty key is no wildcard here, unlike in a lookup. An index that is too high or negative
    // changes nothing.
    element.removeChild("", 0);  // no child has an empty local name
    element.removeChild("item", 5);
    element.removeChild("item", -1);
    EXPECT_EQ(element.childCount(), 3u);
    // The two children named item match the prefix b because they have none themselves; index 1 is
    // the last of them.
    element.removeChild("b:item", 1);
    EXPECT_EQ(dump(element), "e(item{item},other{other})");

    element.addAttribute("id", "1");
    element.addAttribute("y", "2");
    element.addAttribute("x:id", "3");
    // Removes every match and not just the first: both id and x:id go, and y stays.
    element.removeAttribute("id");
    EXPECT_EQ(dump(element), "e[y=2](item{item},other{other})");
}

TEST(XMLModel, AddAttributeReplacesByWholeNameInPlace)
{
    XML::Child element("e");
    // Adding compares the whole name. The second id takes the place of the first, but x:id is a
    // new entry although a lookup of "id" would match it as well.
    element.addAttribute("id", Value(1));
    element.addAttribute("id", Value(2));
    EXPECT_EQ(dump(element), "e[id=2]");
    element.addAttribute("x:id", Value(3));
    EXPECT_EQ(dump(element), "e[id=2 x:id=3]");

    // The replaced entry shares the given handle's record.
    XML::Attribute handle("id", Value(4));
    // The returned reference is the entry in the element, which shares its record with the handle.
    // A write through the handle therefore shows up in the element.
    XML::Attribute& stored = element.addAttribute(handle);
    handle.value() = Value(5);
    EXPECT_EQ(stored.value().toString(), "5");
    EXPECT_EQ(dump(element), "e[id=5 x:id=3]");

    // Copying an attribute copies the handle and not the record, so renaming the copy renames the
    // entry in the tree.
    XML::Attribute copy = stored;
    copy.name() = "renamed";
    EXPECT_EQ(dump(element), "e[renamed=5 x:id=3]");
}

TEST(XMLModel, EmptinessIgnoresData)
{
    // A child with data but no name, attributes or children counts as empty. Testing a child for
    // emptiness can therefore miss text, which has to be read through data().
    XML::Child dataOnly("", Value("text"));
    EXPECT_TRUE(dataOnly.isEmpty());
    EXPECT_FALSE(static_cast<bool>(dataOnly));
    EXPECT_EQ(Value(dataOnly).toString(), "text");

    XML::Child named("n");
    EXPECT_FALSE(named.isEmpty());
    XML::Child withAttribute;
    // Even an attribute without a name makes the child non-empty.
    withAttribute.addAttribute("", "v");
    EXPECT_FALSE(withAttribute.isEmpty());

    // An attribute is empty when it has neither a name nor a value; the number 0 is a value.
    EXPECT_TRUE(XML::Attribute().isEmpty());
    EXPECT_FALSE(static_cast<bool>(XML::Attribute()));
    EXPECT_FALSE(XML::Attribute("", Value(0)).isEmpty());
    EXPECT_TRUE(static_cast<bool>(XML::Attribute("n")));

    XML::Child full("n", Value(7));
    full.addChild("c");
    full.addAttribute("a", "b");
    // Clears the data as well as the name, children and attributes, which the emptiness test alone
    // would not show.
    full.clear();
    EXPECT_TRUE(full.isEmpty());
    EXPECT_TRUE(full.data().empty());
}

TEST(XMLModel, CopiesAreDeepButShareAttributeRecords)
{
    XML::Child source("s", Value("d"));
    source.addAttribute("id", "1");
    source.addChild("c").addAttribute("k", "v");

    XML::Child copy(source);
    EXPECT_TRUE(copy == source);
    // Adding or renaming children in the copy leaves the source alone, because the child nodes are
    // duplicated.
    copy.addChild("added");
    copy.child("c").name("renamed");
    EXPECT_EQ(dump(source), "s[id=1]{d}(c[k=v])");

    // Attribute records are shared between the two trees, on nested levels too. Assigning through
    // the copy changes the source: id becomes changed and k becomes w.
    copy.attribute("id") = Value("changed");
    copy.child("renamed").attribute("k") = Value("w");
    EXPECT_EQ(dump(source), "s[id=changed]{d}(c[k=w])");

    // Replacing the attribute in the copy ends the sharing.
    copy.addAttribute("id", "own");
    EXPECT_EQ(source.attribute("id").toString(), "changed");

    XML::Child assigned("other");
    assigned = source;
    EXPECT_TRUE(assigned == source);
    assigned.removeChild("c");
    EXPECT_EQ(source.childCount(), 1u);
}

TEST(XMLModel, AssignmentWithinOneTree)
{
    XML::Child root("root");
    // The reference points into the tree that is about to be assigned, which is what makes the
    // next steps delicate.
    XML::Child& inner = root.addChild("a").addChild("b", Value("x"));
    // Assigning an element to itself must not clear it before it is read.
    inner = inner;
    EXPECT_EQ(dump(root), "root(a(b{x}))");

    // An ancestor assigned into its own descendant.
    inner = root;
    // The innermost b has become a copy of the whole tree as it was before the assignment. Writing
    // while still copying would make the source grow under the copy.
    EXPECT_EQ(dump(root), "root(a(root(a(b{x}))))");

    // A descendant assigned over its ancestor.
    XML::Child top("top");
    top.addChild("mid").addChild("leaf", Value(1));
    // The source is a child of the target. It has to be copied before the target's old children
    // are dropped, or it would be gone before it was read.
    top = top.child("mid");
    EXPECT_EQ(dump(top), "mid(leaf{1})");

    XML doc;
    doc.body().addChild("keep");
    doc = doc;
    // Copying a document gives a body of its own: the child added to the copy does not appear in
    // the original.
    XML other(doc);
    other.body().addChild("more");
    EXPECT_EQ(dump(doc), "keep");
    EXPECT_EQ(dump(other), "keep|more");
}

TEST(XMLModel, IteratorsVisitMatchesInOrder)
{
    XML::Child element("e");
    for (const char* name : {"item", "other", "a:item", "item"}) element.addChild(name, Value(name));

    XML::ChildIterator it = element.firstChild("item");
    std::vector<std::string> seen;
    while (it) {
        seen.push_back((*it).name());
        // The postfix form returns the iterator itself, already advanced, and not a copy of the
        // old position. Code that relies on the old value must not use it.
        XML::ChildIterator& advanced = it++;
        EXPECT_EQ(&advanced, &it);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"item", "a:item", "item"}));
    // At the end the iterator yields the shared empty item, so it can be read without a check.
    // Stepping once more leaves it at the end.
    EXPECT_TRUE((*it).isEmpty());
    EXPECT_EQ(&*it, &static_cast<const XML::Child&>(element).child("none"));
    it++;
    EXPECT_FALSE(static_cast<bool>(it));

    XML::ChildIterator all = element.firstChild();
    EXPECT_EQ(all->name(), "item");
    XML::ChildIterator none = element.firstChild("missing");
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_FALSE(static_cast<bool>(XML::Child("leaf").firstChild()));

    // Adding children, or removing another, leaves an iterator in place.
    XML::ChildIterator second = element.firstChild();
    // Two steps put the iterator on a:item, the third child.
    second++;
    second++;
    ASSERT_EQ(second->name(), "a:item");
    // One child is added at the end and two in front of the iterator are removed. It keeps its
    // element, then goes on to item and to the late arrival. Removing the element it stands on is
    // not covered here.
    element.addChild("a:item", Value("late"));
    element.removeChild("other");
    element.removeChild("item", 0);
    seen.clear();
    for (; second; second++) seen.push_back(second->data().toString());
    EXPECT_EQ(seen, (std::vector<std::string>{"a:item", "item", "late"}));

    XML::Child attrs("e");
    attrs.addAttribute("a", "1");
    attrs.addAttribute("b", "2");
    std::string walked;
    XML::AttributeIterator at = attrs.firstAttribute();
    for (; at; at++) walked += at->name() + "=" + (*at).value().toString() + ";";
    EXPECT_EQ(walked, "a=1;b=2;");
    // An attribute iterator at its end also yields an empty item.
    EXPECT_TRUE(at->isEmpty());
    EXPECT_FALSE(static_cast<bool>(XML::AttributeIterator()));
    EXPECT_TRUE((*XML::AttributeIterator()).isEmpty());

    // A handle taken from the end answer shares nothing with later answers.
    XML::Attribute taken = *at;
    // Attribute handles share records, so a common end item could be filled in by accident. The
    // end answers must still be empty after this one is written to.
    taken.name() = "n";
    taken.value() = Value("v");
    EXPECT_TRUE(at->isEmpty());
    EXPECT_TRUE((*XML::AttributeIterator()).isEmpty());
}

TEST(XMLModel, ReferencesSurviveLaterAdditions)
{
    XML::Child element("e");
    XML::Child& first = element.addChild("first");
    XML::Attribute& attribute = element.addAttribute("a0", "v");
    Value& value = element.attribute("a0");
    // 1999 rounds on top of the first child and attribute make 2000 of each. Storage that moved
    // its elements while growing would leave the three references taken above dangling.
    for (int i = 1; i < 2000; ++i) {
        element.addChild("c" + std::to_string(i));
        element.addAttribute("a" + std::to_string(i), Value(i));
    }
    first.addChild("deep");
    value = Value("changed");
    EXPECT_EQ(element.child("first").child("deep").name(), "deep");
    EXPECT_EQ(attribute.value().toString(), "changed");
    EXPECT_EQ(element.childCount(), 2000u);
    EXPECT_EQ(element.attributeCount(), 2000u);
}

TEST(XMLModel, EqualityComparesTheWholeTree)
{
    // Builds a new tree for each call. Copies of one tree would share attribute records, and the
    // write to k further down would change both sides of the comparison.
    auto make = [] {
        XML::Child e("e", Value("d"));
        e.addAttribute("a", "1");
        e.addAttribute("b", "2");
        e.addChild("c").addAttribute("k", "v");
        return e;
    };
    const XML::Child base = make();
    EXPECT_TRUE(make() == base);

    // The same attributes in another order make a different element.
    XML::Child reordered("e", Value("d"));
    reordered.addAttribute("b", "2");
    reordered.addAttribute("a", "1");
    reordered.addChild("c").addAttribute("k", "v");
    EXPECT_FALSE(reordered == base);

    XML::Child changed = make();
    // A difference one level down must be enough.
    changed.child("c").attribute("k") = Value("w");
    EXPECT_TRUE(changed != make());

    XML::Child otherData = make();
    otherData.data(Value("x"));
    EXPECT_FALSE(otherData == base);

    XML::Child extra = make();
    // The trees differ in nothing but a grandchild.
    extra.child("c").addChild("z");
    EXPECT_FALSE(extra == base);

    // Values compare by their text.
    XML::Child number("e", Value(5));
    EXPECT_TRUE(number == XML::Child("e", Value("5")));
}

// --- parsing -------------------------------------------------------------

struct ParseCase {
    // Given as a string so that a row can hold a NUL byte with an explicit length.
    std::string text;
    bool ok;
    // The tree in the form of dump. Unused when the text is refused.
    std::string tree;
};

TEST(XMLParse, TextsAndTheirTrees)
{
    // References stay as written. Later text replaces earlier, so one<b/>two leaves two, and blank
    // text is dropped. CDATA inside an element leaves no data. A repeated attribute keeps its
    // first place with its last value. A closing tag closes the open element whatever its name, as
    // in <a><b></a></b>. A NUL byte after a complete document ends the text; inside an element it
    // makes the parse fail.
    const ParseCase cases[] = {
        {"<a x=\"1\">t</a>", true, "a[x=1]{t}"},
        {"\xEF\xBB\xBF<a x=\"1\">t</a>", true, "a[x=1]{t}"},
        {" \xEF\xBB\xBF<a/>", false, ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<a>t</a>", false, ""},
        {"\xFF\xFE<a/>", false, ""},
        {"<a v=\"x&amp;y\" w=\"&#65;&lt;\"/>", true, "a[v=x&amp;y w=&#65;&lt;]"},
        {"<a>&lt;&#x41;&unknown;</a>", true, "a{&lt;&#x41;&unknown;}"},
        {"<a>  hi there \n</a>", true, "a{  hi there \n}"},
        {"<a>one<b/>two</a>", true, "a{two}(b)"},
        {"<a>\n  <b/>\n  <c/>\n</a>", true, "a(b,c)"},
        {"<a><![CDATA[x<y]]></a>", true, "a"},
        {"<a>t<![CDATA[c]]></a>", true, "a{t}"},
        {"<![CDATA[zz]]><a/>", true, "|a"},
        {"<a/><b/>", true, "a|b"},
        {"<a/>\n<b/>\n", true, "a|b"},
        {"<a/>junk", false, ""},
        {"<a><b></a></b>", true, "a(b)"},
        {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"v\">]><!-- c --><?pi x?>"
         "<a><!-- in --><?p?>t</a>",
         true, "a{t}"},
        {"<ns:a xmlns:ns=\"u\"><ns:b ns:c=\"1\"/></ns:a>", true, "ns:a[xmlns:ns=u](ns:b[ns:c=1])"},
        {"<a x=\"1\" y=\"2\" x=\"3\"/>", true, "a[x=3 y=2]"},
        {"<a v='say \"hi\"'/>", true, "a[v=say \"hi\"]"},
        {"<a v=\"\"/>", true, "a[v=]"},
        {"<a\n  x = 'q'\t/>", true, "a[x=q]"},
        {"", true, ""},
        {" \r\n\t", true, ""},
        {"<!-- only a comment -->", true, ""},
        {"<?xml version=\"1.0\"?>", true, ""},
        {std::string("<a/>\0junk", 9), true, "a"},
        {std::string("<a>\0</a>", 8), false, ""},
        {"<a>", false, ""},
        {"<a", false, ""},
        {"<a x=1/>", false, ""},
        {"<a x/>", false, ""},
        {"</a>", false, ""},
        {"text", false, ""},
        {"<a></a", false, ""},
        {"<>", false, ""},
        {"<a><!-- </a>", false, ""},
        {"<![CDATA[ x", false, ""},
        {"<?xml version=\"1.0\"", false, ""},
        {"<!DOCTYPE a [ ", false, ""},
        {"<a b='1\"/>", false, ""},
        {"<a/><", false, ""},
        // XML allows no raw "<" in an attribute value.
        {"<a b=\"<\"/>", false, ""},
        {"<a b='x<y'></a>", false, ""},
        {"<r><a c=\"1\" b=\"<b>\"/></r>", false, ""},
        {"<a b=\"&lt;\" c='>'/>", true, "a[b=&lt; c=>]"},
        // Names may hold quotes; they do not open attribute values.
        {"<a\"><b/></a\">", true, "a\"(b)"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        XML doc;
        // Fills the document first, with an unusual version and an element. Whatever a parse fails
        // to reset then shows up as a difference.
        ASSERT_TRUE(doc.parseBuffer("<?xml version=\"9.9\"?><before x=\"1\"/>"));
        EXPECT_EQ(doc.parseBuffer(c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(dump(doc), c.tree);
        } else {
            expectFailedParse(doc, c.text);
        }
    }
}

// An "&" that starts no reference is not well-formed, like a raw "<": read,
// it would be written back escaped and then read as that escape, since
// references stay undecoded. Python's expat refuses the same texts; the
// references that are taken stay as written and the tree reads back equal.
TEST(XMLParse, AmpersandStartingNoReferenceIsRefused)
{
    // Covers bare signs, references without a semicolon, without a name or without digits, and
    // names that start with a digit or a dash. The last two rows hold the closing mark of a CDATA
    // section in plain text, which is refused as well.
    const std::vector<std::string> refused = {
        "<a>&</a>",
        "<a b=\"&\"/>",
        "<a b='x & y'/>",
        "<a>fish & chips</a>",
        "<a>&amp</a>",
        "<a>&amp ;</a>",
        "<a>&#;</a>",
        "<a>&#x;</a>",
        "<a>&#xG1;</a>",
        "<a>&#12</a>",
        "<a>&1x;</a>",
        "<a>&-x;</a>",
        "<a b='&#x41'/>",
        "<r><a>t<b/>&</a></r>",
        "<r><a b=\"1\"/><c d=\"&&amp;\"/></r>",
        "<a>]]></a>",
        "<a>x]]>y<b/></a>",
    };
    // Collects the refused texts first and the taken ones after them. The expected output at the
    // end depends on that order.
    std::vector<std::string> args;
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        XML doc;
        ASSERT_TRUE(doc.parseBuffer("<before x=\"1\"/>"));
        EXPECT_FALSE(doc.parseBuffer(text));
        expectFailedParse(doc, text);
        args.push_back(text);
    }

    // Text and expected tree. The mark that closes a CDATA section is fine inside an attribute
    // value, and a plain "&" is fine inside CDATA, a comment or a processing instruction.
    const std::pair<std::string, std::string> taken[] = {
        {"<a>&amp;</a>", "a{&amp;}"},
        {"<a b=\"&amp;&lt;&#60;&#x3C;&#x3c;\"/>", "a[b=&amp;&lt;&#60;&#x3C;&#x3c;]"},
        {"<a>&quot;x&apos;&gt;</a>", "a{&quot;x&apos;&gt;}"},
        {"<a b=']]>'>]]&gt;</a>", "a[b=]]>]{]]&gt;}"},
        {"<a><![CDATA[& ]]]]><!-- & ]]> --><?p & ?></a>", "a"},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.first);
        XML doc;
        ASSERT_TRUE(doc.parseBuffer(c.first));
        EXPECT_EQ(dump(doc), c.second);
        // Reading the written text again must give an equal tree. An escaped sign that was escaped
        // a second time would break this.
        XML again;
        ASSERT_TRUE(again.parseBuffer(doc.toString())) << doc.toString();
        EXPECT_TRUE(again.body() == doc.body()) << doc.toString();
        args.push_back(c.first);
    }

    // Prints one word for each argument, so that a disagreement with our parser shows at its
    // position.
    const char* const program = R"PY(
import sys
import xml.parsers.expat
for text in sys.argv[1:]:
    try:
        xml.parsers.expat.ParserCreate().Parse(text, True)
        print('taken')
    except xml.parsers.expat.ExpatError:
        print('refused')
)PY";
    std::string expected;
    // Index i tells the two groups apart, because the refused texts were added first.
    for (size_t i = 0; i < args.size(); ++i) expected += i < refused.size() ? "refused\n" : "taken\n";
    EXPECT_EQ(runPython(program, args), expected);
}

// The version of a declaration is written as it was read: nothing in a
// declaration is unescaped.
TEST(XMLWrite, VersionReadsBackAsItWasRead)
{
    for (const std::string version : {"1.0", "1&0", "1&amp;0", "1<0", "1]]>0", "1'0"}) {
        SCOPED_TRACE(version);
        // The declaration is quoted with whichever quote the version does not contain.
        const char quote = version.find('"') == std::string::npos ? '"' : '\'';
        XML doc;
        ASSERT_TRUE(doc.parseBuffer(std::string("<?xml version=") + quote + version + quote + "?><a/>"));
        XML again;
        ASSERT_TRUE(again.parseBuffer(doc.toString())) << doc.toString();
        EXPECT_EQ(again.toString(), doc.toString());
        // The raw version has to appear in the output, so 1&0 must not turn into an escaped form.
        EXPECT_NE(doc.toString().find(version), std::string::npos) << doc.toString();
    }
    XML doc;
    ASSERT_TRUE(doc.parseBuffer("<?xml version='1\"0'?><a/>"));
    // A version that holds a double quote is written between single quotes, as it could not be
    // read back otherwise.
    EXPECT_EQ(doc.toString().find("<?xml version='1\"0'"), 0u) << doc.toString();
}

TEST(XMLParse, TopLevelCdataIsAnUnnamedElement)
{
    XML doc;
    ASSERT_TRUE(doc.parseBuffer("<![CDATA[zz]]><a/>"));
    ASSERT_EQ(doc.body().childCount(), 2u);
    // The empty key matches by position, so this is the first child, the one that stands for the
    // CDATA section. Its content is not kept.
    const XML::Child& unnamed = doc.body().child("", 0);
    EXPECT_EQ(unnamed.name(), "");
    EXPECT_EQ(unnamed.attributeCount(), 0u);
    EXPECT_EQ(unnamed.childCount(), 0u);
    EXPECT_TRUE(unnamed.data().empty());

    // Written back, it reads as the same tree.
    XML again;
    ASSERT_TRUE(again.parseBuffer(doc.toString()));
    // The unnamed element has to survive the writing, or the second document would have one child
    // instead of two.
    EXPECT_TRUE(again.body() == doc.body());
}

TEST(XMLParse, VersionComesFromTheDeclaration)
{
    // The version may stand anywhere in the declaration, behind a byte order mark and blanks too,
    // and is 1.0 when absent. In the last row the quote is not closed before the declaration ends,
    // and the text up to the quote of the next element must not become the version.
    const std::pair<std::string, std::string> cases[] = {
        {"<?xml version=\"1.1\" encoding=\"UTF-8\"?><a/>", "1.1"},
        {"\xEF\xBB\xBF  <?xml encoding='x' version='2.0' ?>\n<a/>", "2.0"},
        {"<a/>", "1.0"},
        {"<?xml encoding=\"UTF-8\"?><a/>", "1.0"},
        // The value is read within the declaration only.
        {"<?xml version=\"1.0?><a b=\"x\"/>", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        XML doc;
        ASSERT_TRUE(doc.parseBuffer(c.first));
        // Looks at position 0, so the declaration has to open the written text, without a byte
        // order mark in front.
        EXPECT_EQ(doc.toString().find("<?xml version=\"" + c.second + "\""), 0u) << doc.toString();
    }

    XML doc;
    ASSERT_TRUE(doc.parseBuffer("<?xml version=\"1.1\"?><a/>"));
    // Clearing drops the version as well as the elements.
    doc.clear();
    EXPECT_EQ(doc.toString(), kFreshText);
}

TEST(XMLParse, NamesAndValuesAreReadByLength)
{
    XML doc;
    ASSERT_TRUE(doc.parseBuffer("<root a=\"1\" bb=\"22\"><child c=\"3\">text</child><x/></root>"));
    // Neighbouring names and values of different length show that each is cut at its own end.
    EXPECT_EQ(dump(doc), "root[a=1 bb=22](child[c=3]{text},x)");
    EXPECT_EQ(doc.body().child("root").attribute("bb").toString(), "22");

    // Unterminated text: ASan reports any read past the given length.
    for (CharsetEncoding enc : {CharsetEncoding_UTF8, CharsetEncoding_GBK, CharsetEncoding_Default}) {
        // Three bytes on the heap without a terminator, so a conversion that looks for one runs
        // out of the block.
        std::unique_ptr<char[]> bytes(new char[3]);
        memcpy(bytes.get(), "abc", 3);
        EXPECT_EQ(converToString(bytes.get(), 2, enc), "ab");
        EXPECT_EQ(converToString(bytes.get(), 0, enc), "");
    }
    // A null pointer gives an empty string, even with a length of 5.
    EXPECT_EQ(converToString(nullptr, CharsetEncoding_UTF8), "");
    EXPECT_EQ(converToString(nullptr, 5, CharsetEncoding_UTF8), "");
    // Without a length the text ends at the first NUL byte.
    EXPECT_EQ(converToString("ab\0cd", CharsetEncoding_UTF8), "ab");
}

TEST(XMLParse, ConversionByEncoding)
{
    const std::string zhong = "\xE4\xB8\xAD";     // U+4E2D in UTF-8
    const std::string zhongGbk = "\xD6\xD0";      // the same in GBK
    // Two units of four bytes each, in the byte order of the machine.
    const char32_t zhongUcs4[] = {U'\u4E2D', U'a'};
    // Eight bytes, among them zeros: the letter a alone has three. That is why this conversion
    // needs its length.
    const std::string ucs4(reinterpret_cast<const char*>(zhongUcs4), sizeof zhongUcs4);

    EXPECT_EQ(converToString(zhong.c_str(), CharsetEncoding_UTF8), zhong);
    EXPECT_EQ(converToString(zhongGbk.c_str(), CharsetEncoding_GBK), zhong);
    // The default encoding reads the bytes as GBK here.
    EXPECT_EQ(converToString(zhongGbk.c_str(), CharsetEncoding_Default), zhong);
    EXPECT_EQ(converToString(ucs4.data(), ucs4.size(), CharsetEncoding_Unicode), zhong + "a");
}

TEST(XMLParse, EveryPrefixOfADocument)
{
    // One document with a mark, a declaration, a document type, a comment, both kinds of quotes,
    // references, an instruction, CDATA and an empty element, so that the cuts below fall inside
    // each of them.
    const std::string text =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE cfg [ <!ELEMENT cfg ANY> ]>\n"
        "<!-- settings -->\n"
        "<cfg xmlns:q=\"urn:q\" q:mode='fast'>\n"
        "  <item id=\"1\" note=\"a &amp; b\">first &lt;one&gt;</item>\n"
        "  <?hint keep?>\n"
        "  <q:item id=\"2\"><![CDATA[raw <data>]]>tail</q:item>\n"
        "  <empty/>\n"
        "</cfg>\n";
    // Reused for all the lengths, so a failed parse must also clear what a shorter prefix left
    // behind.
    XML doc;
    // Runs up to and including the full length. Some prefixes are documents in their own right, so
    // success is not judged; a failure has to leave the document empty.
    for (size_t n = 0; n <= text.size(); ++n) {
        // Exactly n bytes, so that ASan sees any read beyond them.
        std::unique_ptr<char[]> bytes(new char[n == 0 ? 1 : n]);
        // For n = 0 nothing is copied, and the one-byte block just provides a valid pointer.
        memcpy(bytes.get(), text.data(), n);
        const bool ok = doc.parseBuffer(SharedBuffer(bytes.get(), n), CharsetEncoding_UTF8);
        if (!ok) expectFailedParse(doc, text.substr(0, n));
    }
    ASSERT_TRUE(doc.parseBuffer(text));
    // The processing instruction and the CDATA content are gone, while the text behind the CDATA
    // section is kept.
    EXPECT_EQ(dump(doc), "cfg[xmlns:q=urn:q q:mode=fast](item[id=1 note=a &amp; b]{first &lt;one&gt;},"
                         "q:item[id=2]{tail},empty)");
}

TEST(XMLParse, MutatedDocumentsNeverCrash)
{
    const std::string seed =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e 'x'>]><r a=\"1\" b='2'><!-- c -->"
        "<s:x t=\"&amp;\">text<y/>more<![CDATA[d]]></s:x><?pi?><z>&#65;</z></r>";
    // Characters that mean something to the parser. The NUL in the middle is intended: sizeof
    // counts 18 bytes, and taking off one drops just the terminator.
    const char inserts[] = "<>/!?[]-=\"'& \n\0x:";
    // A fixed seed, so that a failing round can be repeated. Changing the number of draws changes
    // all the later rounds.
    std::mt19937 rng(2024);
    XML doc;
    int parsed = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // May equal the size, which lets an insertion append. The other two edits check for
            // that position, where there is nothing to erase or overwrite.
            const size_t pos = rng() % (text.size() + 1);
            switch (rng() % 3) {
                case 0:
                    // Erases one to three characters, fewer when the text ends sooner.
                    if (pos < text.size()) text.erase(pos, 1 + rng() % 3);
                    break;
                case 1:
                    text.insert(pos, 1, inserts[rng() % (sizeof inserts - 1)]);
                    break;
                default:
                    if (pos < text.size()) text[pos] = inserts[rng() % (sizeof inserts - 1)];
                    break;
            }
        }
        std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
        memcpy(bytes.get(), text.data(), text.size());
        // The same document is used for all the rounds, so a refused text also has to wipe the
        // result of the round before.
        if (!doc.parseBuffer(SharedBuffer(bytes.get(), text.size()), CharsetEncoding_UTF8)) {
            expectFailedParse(doc, text);
            continue;
        }
        ++parsed;
        // Whatever was accepted is written as text that reads back.
        XML again;
        // Accepted text must be written in a form that parses again, with the same number of
        // top-level elements. The trees are not compared further.
        EXPECT_TRUE(again.parseBuffer(doc.toString())) << text << "\n" << doc.toString();
        EXPECT_EQ(again.body().childCount(), doc.body().childCount());
    }
    // Keeps the test from passing on refusals alone, in which case the reading back would not be
    // exercised.
    EXPECT_GT(parsed, 100);
}

TEST(XMLParse, NestingDepthIsBounded)
{
    // The attribute value holds a ">", which must not be taken for the end of the tag. Without the
    // closing tags the text is also incomplete.
    auto nested = [](int depth, bool closed) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<a x='>'>";
        if (closed) {
            for (int i = 0; i < depth; ++i) text += "</a>";
        }
        return text;
    };
    XML doc;
    ASSERT_TRUE(doc.parseBuffer(nested(1000, true)));
    int depth = 0;
    // Walks down the first children from the body. The body itself is not a level: the first step
    // reaches the outermost element and counts 1, the last one counts 1000.
    for (const XML::Child* e = &doc.body(); e->childCount() > 0; e = &e->child()) ++depth;
    EXPECT_EQ(depth, 1000);

    // One level more than allowed is refused, and the document is left empty rather than cut off
    // at the limit.
    EXPECT_FALSE(doc.parseBuffer(nested(1001, true)));
    expectFailedParse(doc, "1001 levels");
    // So deep that a parser descending without a limit could exhaust its stack. Closed and
    // unclosed texts have to be stopped alike.
    EXPECT_FALSE(doc.parseBuffer(nested(300000, false)));
    EXPECT_FALSE(doc.parseBuffer(nested(300000, true)));

    // A quote in a name does not hide the levels after it.
    const std::string quoteInName = "<a\">";
    // The name of the outer element holds a quote. Taken for the start of a value, it would
    // swallow the 60000 tags that follow and hide their depth.
    std::string stray = quoteInName;
    for (int i = 0; i < 60000; ++i) stray += "<b>";
    EXPECT_FALSE(doc.parseBuffer(stray));
    // Here the values hold "/>", which must not make the elements count as self-closing.
    std::string strayClosed = "<a\"><b x=\"/>\">";
    for (int i = 0; i < 60000; ++i) strayClosed += "<b y='/>'>";
    EXPECT_FALSE(doc.parseBuffer(strayClosed));
    // The outer element and 999 inner ones make exactly 1000 levels, so the quote in the name does
    // not cost a level either.
    std::string within = "<a\">";
    for (int i = 0; i < 999; ++i) within += "<b>";
    for (int i = 0; i < 999; ++i) within += "</b>";
    EXPECT_TRUE(doc.parseBuffer(within + "</a\">"));

    // A byte order mark is read once, at the start only: a second one does
    // not hide the levels after it.
    const std::string mark = "\xEF\xBB\xBF";
    // The mark leaves the limit where it is: 1000 levels pass and 1001 do not.
    EXPECT_TRUE(doc.parseBuffer(mark + nested(1000, true)));
    EXPECT_FALSE(doc.parseBuffer(mark + nested(1001, true)));
    EXPECT_FALSE(doc.parseBuffer(mark + mark + nested(300000, true)));
    EXPECT_FALSE(doc.parseBuffer(mark + mark + "<a/>"));

    // Comments, CDATA and self-closing elements do not count as levels.
    std::string flat = "<r>";
    // Each round adds one child of r. The tags inside the comment and the CDATA section are plain
    // text.
    for (int i = 0; i < 5000; ++i) flat += "<a/><!-- <b> --><![CDATA[<c>]]>";
    flat += "</r>";
    ASSERT_TRUE(doc.parseBuffer(flat));
    // Neither comments nor CDATA sections become children, so there are exactly 5000.
    EXPECT_EQ(doc.body().child("r").childCount(), 5000u);
}

// A deep document is written in space proportional to its size: the
// indentation stops growing, and the text still reads back as the same tree.
TEST(XMLWrite, DeepDocumentsWriteInBoundedSpace)
{
    XML doc;
    // Moves down one level with each round. It points into the tree, whose elements keep their
    // place.
    XML::Child* element = &doc.body().addChild("r");
    // With the outer r this makes 901 levels, within the 1000 that the parser accepts, so the text
    // can be read back.
    const int depth = 900;
    for (int i = 0; i < depth; ++i) element = &element->addChild("e");
    element->data(Value("leaf"));
    const std::string text = doc.toString();
    // The bound is 180000 characters. Indentation growing by a single character for each level
    // would take about 405000 on the opening side alone.
    EXPECT_LT(text.size(), static_cast<size_t>(depth) * 200);
    XML again;
    ASSERT_TRUE(again.parseBuffer(text));
    EXPECT_EQ(again.toString(), text);
    // The indentation is blank text, which the parser drops, so it does not become data in the
    // second tree.
    EXPECT_TRUE(again.body() == doc.body());
}

TEST(XMLParse, ParseFileReadsTheWholeFile)
{
    TempDir dir;
    XML doc;
    // Gives the document content that the next call has to remove.
    ASSERT_TRUE(doc.parseBuffer("<old/>"));
    // A file that does not exist reads as an empty document and reports success. A caller who
    // needs to know the difference has to test for the file itself.
    EXPECT_TRUE(doc.parseFile(dir.file("missing.xml"), CharsetEncoding_UTF8));
    EXPECT_TRUE(doc.isEmpty());

    writeFile(dir.file("empty.xml"), "");
    EXPECT_TRUE(doc.parseFile(dir.file("empty.xml"), CharsetEncoding_UTF8));
    EXPECT_TRUE(doc.isEmpty());

    std::string big = "<list>";
    // Numbered entries, so that the last one proves that the file was read to its end.
    for (int i = 0; i < 20000; ++i) big += "<i n=\"" + std::to_string(i) + "\"/>";
    big += "</list>";
    writeFile(dir.file("big.xml"), big);
    ASSERT_TRUE(doc.parseFile(dir.file("big.xml"), CharsetEncoding_UTF8));
    EXPECT_EQ(doc.body().child("list").childCount(), 20000u);
    EXPECT_EQ(doc.body().child("list").child("i", 19999).attribute("n").toString(), "19999");

    // The list is not closed. A file with bad content fails, unlike a missing one.
    writeFile(dir.file("bad.xml"), "<list><i/>");
    EXPECT_FALSE(doc.parseFile(dir.file("bad.xml"), CharsetEncoding_UTF8));
    EXPECT_TRUE(doc.isEmpty());
}

// --- writing and reading back --------------------------------------------

TEST(XMLWrite, ChangedDocumentReadsBackInXmllint)
{
    TempDir dir;
    // Mixes both kinds of quotes, escaped signs, padded text and a numeric reference, so that the
    // rewriting below has something to lose.
    const std::string source =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- inventory -->\n"
        "<inv:store xmlns:inv=\"urn:inv\" name='Main &amp; Co'>\n"
        "  <inv:item sku=\"A1\" price=\"1.50\">Widget &lt;large&gt;</inv:item>\n"
        "  <inv:item sku=\"B2\" note='say \"hi\"'>Gadget</inv:item>\n"
        "  <inv:item sku=\"C3\">  padded  </inv:item>\n"
        "  <remark>caf\xC3\xA9 &#x263A;</remark>\n"
        "</inv:store>\n";
    XML doc;
    ASSERT_TRUE(doc.parseBuffer(source));

    // Found by its local name, since a key without a prefix matches any prefix.
    XML::Child& store = doc.body().child("store");
    ASSERT_EQ(store.name(), "inv:store");
    // The order counts: item 1 is changed while the first item is still there. After the removal
    // the same element is item 0.
    store.child("item", 1).attribute("sku") = Value("B2-new");
    store.removeChild("item", 0);
    // Data set by a caller is plain text. The signs in it are escaped on writing, while references
    // that came from parsing go out as they were.
    XML::Child& added = store.addChild("inv:item", Value("Tom & Jerry <3"));
    added.addAttribute("sku", Value(42));
    // Holds both kinds of quotes, so whichever one surrounds the value, the other cannot solve it
    // and an escape is needed.
    added.addAttribute("q", Value("it's \"quoted\""));
    added.addChild("sub").addAttribute("x", "y");
    // The new child comes behind the text that the element already has.
    store.child("remark").addChild("inner", Value("last"));
    store.addAttribute("version", Value(2));

    const std::string saved = dir.file("saved.xml");
    ASSERT_TRUE(doc.saveAs(saved, CharsetEncoding_UTF8));
    // Saving as UTF-8 writes the same bytes that toString gives.
    EXPECT_EQ(readFile(saved), doc.toString());

    writeFile(dir.file("expected.xml"),
              "<inv:store xmlns:inv=\"urn:inv\" name=\"Main &amp; Co\" version=\"2\">"
              "<inv:item sku=\"B2-new\" note='say \"hi\"'>Gadget</inv:item>"
              "<inv:item sku=\"C3\">  padded  </inv:item>"
              "<remark>caf\xC3\xA9 &#x263A;<inner>last</inner></remark>"
              "<inv:item sku=\"42\" q=\"it's &quot;quoted&quot;\">Tom &amp; Jerry &lt;3<sub x=\"y\"/></inv:item>"
              "</inv:store>");
    int status = -1;
    // The canonical form evens out quoting, attribute order and escapes, and dropping blanks
    // removes our indentation. What is left to compare is the content.
    const std::string ours = xmllint("--noblanks --c14n", saved, &status);
    EXPECT_EQ(status, 0) << ours;
    const std::string expected = xmllint("--noblanks --c14n", dir.file("expected.xml"), &status);
    // The expected file is written by hand, so a mistake in it stops the test before the
    // comparison.
    ASSERT_EQ(status, 0) << expected;
    EXPECT_EQ(ours, expected);

    // XPath gives the decoded value. The line break at the end comes from xmllint.
    EXPECT_EQ(xmllint("--xpath 'string(//*[@sku=\"42\"]/@q)'", saved), "it's \"quoted\"\n");
    EXPECT_EQ(xmllint("--xpath 'string(//*[@sku=\"42\"])'", saved), "Tom & Jerry <3\n");

    // Read back by this class: the same tree, values as written.
    XML again;
    ASSERT_TRUE(again.parseFile(saved, CharsetEncoding_UTF8));
    // Three items are left: B2-new, C3 and 42. Item 1 is therefore C3, with the blanks around its
    // text kept.
    EXPECT_EQ(dump(again.body().child("store").child("item", 1)), "inv:item[sku=C3]{  padded  }");
    EXPECT_EQ(again.body().child("store").child("remark").data().toString(), "caf\xC3\xA9 &#x263A;");
    // This class does not decode references, so text that was set with a plain "&" comes back in
    // its escaped form.
    EXPECT_EQ(again.body().child("store").child("item", 2).data().toString(), "Tom &amp; Jerry &lt;3");
}

TEST(XMLWrite, ParsedDocumentsWriteBackUnchanged)
{
    // Covers references in values and text, data in front of children, an unnamed CDATA element, a
    // second top-level element and text made of blanks.
    const std::string texts[] = {
        "<a v=\"x&amp;y\" w='&quot;' z='\"'>&lt;t&#65;&gt;<b/>tail</a>",
        "<r><a>one<b/>two</a><c x=\"]]&gt;\">]]&gt;</c></r><second/>",
        "<![CDATA[x]]><a>  spaced  <b>\n</b></a>",
        "<n:r xmlns:n=\"u\"><n:e n:a=\"1\">\t</n:e></n:r>",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        XML doc;
        ASSERT_TRUE(doc.parseBuffer(text));
        XML again;
        ASSERT_TRUE(again.parseBuffer(doc.toString())) << doc.toString();
        EXPECT_TRUE(again.body() == doc.body()) << dump(doc) << "\n" << dump(again);
        // Writing a second time must give the same text, so a document does not change by being
        // saved repeatedly.
        EXPECT_EQ(again.toString(), doc.toString());
    }
}

// Random documents written by this class and read by Python's ElementTree:
// every name, attribute value and text must come back as given.
TEST(XMLWrite, RandomDocumentsReadByElementTree)
{
    TempDir dir;
    // A fixed seed, so the same 40 documents come up in each run.
    std::mt19937 rng(77);
    // No line breaks or tabs here: an XML reader turns them into blanks inside attribute values,
    // and the comparison would fail. Text may hold them.
    const std::string valueChars = "abcXYZ019 <>&\"'=/!?-]";
    const std::string textChars = valueChars + "\n\t";
    // The length runs from 0 to the maximum, so empty values occur too.
    auto randomText = [&](const std::string& alphabet, size_t maxLength) {
        std::string s(rng() % (maxLength + 1), ' ');
        for (auto& c : s) c = alphabet[rng() % alphabet.size()];
        return s;
    };
    // Starts with a letter, as names must, and holds no colon, since ElementTree would refuse a
    // prefix that is not declared.
    auto randomName = [&] {
        std::string s(1, "abcdefgh"[rng() % 8]);
        s += randomText("abcdefgh0123456789_-.", 6);
        return s;
    };
    // Writes strings as json.dumps does for the characters used here. Other control characters
    // would need more cases.
    auto jsonQuote = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    // [tag,[[name,value],...],text,[children]]
    std::function<std::string(XML::Child&, int)> build = [&](XML::Child& element, int depth) {
        // The function fills the element and builds the expected JSON side by side, so both come
        // from the same random draws.
        const int attributes = static_cast<int>(rng() % 4);
        std::string attrs;
        for (int i = 0; i < attributes; ++i) {
            // The index at the end keeps the names within an element apart. A repeated name would
            // replace the earlier attribute and leave the expected list one entry too long.
            const std::string name = randomName() + std::to_string(i);
            const std::string value = randomText(valueChars, 8);
            element.addAttribute(name, Value(value));
            attrs += std::string(attrs.empty() ? "" : ",") + "[" + jsonQuote(name) + "," + jsonQuote(value) + "]";
        }
        std::string text;
        if (rng() % 2 == 0) {
            text = randomText(textChars, 10);
            // Text of blanks alone reads back as none; ElementTree keeps it.
            if (text.find_first_not_of(" \n\t") == std::string::npos) text.clear();
            // Set after the blank text has been cleared, so the element and the expected JSON
            // agree.
            element.data(Value(text));
        }
        std::string children;
        // Elements at depth 4 get no children, which bounds the recursion and the size of the
        // document.
        const int count = depth < 4 ? static_cast<int>(rng() % 4) : 0;
        for (int i = 0; i < count; ++i) {
            // The reference stays valid while the recursion adds elements below it.
            XML::Child& child = element.addChild(randomName());
            children += std::string(children.empty() ? "" : ",") + build(child, depth + 1);
        }
        return "[" + jsonQuote(element.name()) + ",[" + attrs + "]," + jsonQuote(text) + ",[" + children + "]]";
    };

    // Blank text in front of a first child is our indentation and is dropped, while text in an
    // element without children counts as it is. Text behind an element must be blank, because this
    // class writes data in front of the children.
    const char* program = R"(
import json, sys, xml.etree.ElementTree as ET
def walk(e):
    text = e.text or ''
    if len(e) and not text.strip():
        text = ''
    for c in e:
        assert not (c.tail or '').strip(), repr(c.tail)
    return [e.tag, [[k, v] for k, v in e.attrib.items()], text, [walk(c) for c in e]]
for path in sys.argv[1:]:
    print(json.dumps(walk(ET.parse(path).getroot()), separators=(',', ':'), ensure_ascii=False))
)";
    std::vector<std::string> args;
    std::string expected;
    for (int n = 0; n < 40; ++n) {
        XML doc;
        XML::Child& root = doc.body().addChild("root" + std::to_string(n));
        // One line for each document, in the order in which the paths are handed over.
        expected += build(root, 0) + "\n";
        const std::string path = dir.file("doc" + std::to_string(n) + ".xml");
        ASSERT_TRUE(doc.saveAs(path, CharsetEncoding_UTF8));
        args.push_back(path);

        int status = -1;
        // Checks each file for being well-formed before Python reads it, so a broken one is named
        // on its own.
        const std::string lint = xmllint("--noout", path, &status);
        EXPECT_EQ(status, 0) << lint;
    }
    // One Python run reads all the files; starting one for each would be slower.
    EXPECT_EQ(runPython(program, args), expected);
}

TEST(XMLEncoding, GbkFileConvertsNestedNamesAndAttributes)
{
    TempDir dir;
    // The text is UTF-8 although its declaration says GBK. The conversion below makes the label
    // true for the file.
    const std::string utf8 =
        "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
        "<\xE6\xA0\xB9 \xE5\xB1\x9E\xE6\x80\xA7=\"\xE5\x80\xBC\">"           // <根 属性="值">
        "<\xE5\xAD\x90 \xE5\x90\x8D=\"\xE4\xB8\xAD\xE6\x96\x87\">"          // <子 名="中文">
        "\xE6\x96\x87\xE6\x9C\xAC</\xE5\xAD\x90></\xE6\xA0\xB9>";           // 文本</子></根>
    const std::string gbk = iconvBytes("UTF-8", "GBK", utf8, dir);
    // If the two were equal the rest would prove nothing about conversion.
    ASSERT_NE(gbk, utf8);
    writeFile(dir.file("gbk.xml"), gbk);

    XML doc;
    ASSERT_TRUE(doc.parseFile(dir.file("gbk.xml"), CharsetEncoding_GBK));
    // With GBK given, nested names and all attributes are converted to UTF-8. The name of the
    // top-level element and the text keep their GBK bytes, so a caller has to convert those.
    const XML::Child& top = doc.body().child();
    EXPECT_EQ(top.name(), iconvBytes("UTF-8", "GBK", "\xE6\xA0\xB9", dir));  // kept as written
    EXPECT_EQ(top.attribute("\xE5\xB1\x9E\xE6\x80\xA7").toString(), "\xE5\x80\xBC");
    const XML::Child& nested = top.child("\xE5\xAD\x90");
    EXPECT_EQ(nested.name(), "\xE5\xAD\x90");
    EXPECT_EQ(nested.attribute("\xE5\x90\x8D").toString(), "\xE4\xB8\xAD\xE6\x96\x87");
    // Compared with GBK bytes, since element text is not converted.
    EXPECT_EQ(nested.data().toString(), iconvBytes("UTF-8", "GBK", "\xE6\x96\x87\xE6\x9C\xAC", dir));

    // Parsed as UTF-8 nothing is converted.
    ASSERT_TRUE(doc.parseBuffer(SharedBuffer(gbk), CharsetEncoding_UTF8));
    // The same GBK bytes read as UTF-8: the nested name, converted above, now stays as it was in
    // the file.
    EXPECT_EQ(doc.body().child().child().name(), iconvBytes("UTF-8", "GBK", "\xE5\xAD\x90", dir));

    // UTF-8 input with and without a byte-order mark.
    XML plain, marked;
    // The declaration still says GBK, and yet the text is kept as UTF-8. The argument decides how
    // the bytes are read, not the label.
    ASSERT_TRUE(plain.parseBuffer(utf8));
    ASSERT_TRUE(marked.parseBuffer("\xEF\xBB\xBF" + utf8));
    EXPECT_TRUE(plain.body() == marked.body());
    EXPECT_EQ(plain.body().child().child().data().toString(), "\xE6\x96\x87\xE6\x9C\xAC");
}

TEST(XMLEncoding, SaveAsGbkIsAGbkDocument)
{
    TempDir dir;
    XML doc;
    XML::Child& top = doc.body().addChild("catalog");
    // The data holds an "&", so the saved file shows escaping and conversion together.
    XML::Child& book = top.addChild("\xE4\xB9\xA6", Value("\xE4\xB8\x89\xE5\x9B\xBD & \xE6\xBC\x94\xE4\xB9\x89"));
    book.addAttribute("\xE4\xBD\x9C\xE8\x80\x85", Value("\xE7\xBD\x97\xE8\xB4\xAF\xE4\xB8\xAD"));
    book.addAttribute("year", Value(1522));

    const std::string gbkPath = dir.file("gbk.xml");
    const std::string utf8Path = dir.file("utf8.xml");
    ASSERT_TRUE(doc.saveAs(gbkPath, CharsetEncoding_GBK));
    ASSERT_TRUE(doc.saveAs(utf8Path, CharsetEncoding_UTF8));

    const std::string gbkBytes = readFile(gbkPath);
    std::string relabelled = doc.toString();
    // The replaced part, encoding="UTF-8", is 16 characters long. If it were missing, find would
    // give npos and replace would throw.
    relabelled.replace(relabelled.find("encoding=\"UTF-8\""), 16, "encoding=\"GBK\"");
    // Converted in both directions: the file must be valid GBK, and it must be exactly what iconv
    // makes of the relabelled text.
    EXPECT_EQ(iconvBytes("GBK", "UTF-8", gbkBytes, dir), relabelled);
    EXPECT_EQ(gbkBytes, iconvBytes("UTF-8", "GBK", relabelled, dir));

    int status = -1;
    const std::string fromGbk = xmllint("--noblanks --c14n", gbkPath, &status);
    EXPECT_EQ(status, 0) << fromGbk;
    // Both files have the same canonical form, so the label in the GBK file matches its bytes;
    // xmllint reads the file by that label.
    EXPECT_EQ(fromGbk, xmllint("--noblanks --c14n", utf8Path));

    // Other encodings than UTF-8 save as GBK too.
    ASSERT_TRUE(doc.saveAs(dir.file("default.xml"), CharsetEncoding_Default));
    EXPECT_EQ(readFile(dir.file("default.xml")), gbkBytes);

    XML again;
    ASSERT_TRUE(again.parseFile(gbkPath, CharsetEncoding_GBK));
    // The nested name was converted on reading, so its UTF-8 form finds it.
    const XML::Child& read = again.body().child("catalog").child("\xE4\xB9\xA6");
    EXPECT_EQ(read.attribute("\xE4\xBD\x9C\xE8\x80\x85").toString(), "\xE7\xBD\x97\xE8\xB4\xAF\xE4\xB8\xAD");
    EXPECT_EQ(read.attribute("year").toString(), "1522");
    // The text is still GBK and its sign still escaped, as neither is undone on reading.
    EXPECT_EQ(read.data().toString(),
              iconvBytes("UTF-8", "GBK", "\xE4\xB8\x89\xE5\x9B\xBD &amp; \xE6\xBC\x94\xE4\xB9\x89", dir));
}

TEST(XMLWrite, SaveAsReportsWriteFailure)
{
    TempDir dir;
    XML doc;
    doc.body().addChild("a");
    // One target lies in a folder that does not exist, the other is a directory. Both must be
    // reported by the return value, and saving the same document must work afterwards.
    EXPECT_FALSE(doc.saveAs(dir.file("no/such/folder/a.xml"), CharsetEncoding_UTF8));
    EXPECT_FALSE(doc.saveAs(dir.path(), CharsetEncoding_GBK));
    EXPECT_TRUE(doc.saveAs(dir.file("a.xml"), CharsetEncoding_UTF8));
}

TEST(XMLParse, DocumentsParseInParallel)
{
    // Each thread has its own miss answers; parsing shares nothing.
    std::vector<std::thread> threads;
    // One slot for each thread, written by that thread alone, so no lock is needed. The main
    // thread reads the slots after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value because the loop goes on changing it. The counters are
        // captured by reference and outlive the threads, which are joined before the test ends.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i) {
                XML doc;
                const std::string text = "<r n=\"" + std::to_string(t) + "\"><c>" + std::to_string(i) + "</c></r>";
                if (!doc.parseBuffer(text) || doc.body().child("r").child("c").data().toString() != std::to_string(i))
                    ++failures[t];
                // Writes into the item that a miss returns and then misses again. The second
                // answer must be empty; with an item shared between threads, a name written by
                // another one could show up here.
                XML::Child& miss = doc.body().child("absent");
                miss.name("mine");
                if (!doc.body().child("absent").isEmpty()) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
