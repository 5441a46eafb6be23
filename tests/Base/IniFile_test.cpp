/*
 * Drives IniFile through memory and through files, and judges most results by the saved text. That
 * text is one canonical form, with sections and keys in byte order, CRLF line ends and no blanks
 * around keys or values, so comparing two tables comes down to comparing two strings. Table-driven
 * cases fix the parsing rules first, then come the get and set calls, then files. At the end
 * random texts go through both IniFile and python's configparser, which must arrive at the same
 * saved text.
 */
#include "Base/File.h"
#include "Base/IniFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// The length comes from size(), not from a terminator, so a zero byte inside the buffer would not
// cut the text short. A null buf() is swapped for "" to give the string constructor a real
// pointer.
std::string text(const SharedBuffer& buffer)
{
    return std::string(buffer.buf() == nullptr ? "" : buffer.buf(), buffer.size());
}

std::string savedText(const IniFile& ini)
{
    return text(ini.saveMem());
}

// ---- reading single lines ----

struct LineCase {
    const char* input;
    const char* expected;  // the saved text of what was read
};

TEST(IniFile, ReadsKeyLines)
{
    // Rows start from [s] when the section is not the point. Without any header, a=1 lands in the
    // section with the empty name and is saved under "[]". A section name runs to the last "]", so
    // "[a]b]" gives "a]b", and a missing "]" is tolerated. Carriage returns are trimmed like
    // blanks, which is why "a\r=\r1" is read as a=1.
    const LineCase cases[] = {
        {"[s]\nkey = value\n", "[s]\r\nkey=value\r\n"},
        {"[s]\nkey=\n", "[s]\r\nkey=\r\n"},
        {"[s]\nkey\n", "[s]\r\nkey=\r\n"},
        {"[s]\n\t key \t=\t value \t\n", "[s]\r\nkey=value\r\n"},
        {"[s]\ninner key = inner value\n", "[s]\r\ninner key=inner value\r\n"},
        // Only the first "=" separates key from value.
        {"[s]\na=b=c\n", "[s]\r\na=b=c\r\n"},
        {"[s]\nkey==value\n", "[s]\r\nkey==value\r\n"},
        {"[s]\ntoken=QUJD==\n", "[s]\r\ntoken=QUJD==\r\n"},
        {"[s]\nurl = http://h/p?a=1&b=2\n", "[s]\r\nurl=http://h/p?a=1&b=2\r\n"},
        // No key: nothing to store.
        {"[s]\n=value\n", ""},
        {"[s]\n  = value\n", ""},
        {"[s]\n===\n", ""},
        // Comments only at the start of the trimmed line.
        {"[s]\n# a=1\n   # b=2\n\t#c=3\n", ""},
        {"[s]\nkey=1 # note\n", "[s]\r\nkey=1 # note\r\n"},
        {"[s]\nkey=#1\n", "[s]\r\nkey=#1\r\n"},
        // Line ends.
        {"[s]\r\na=1\r\nb=2\r\n", "[s]\r\na=1\r\nb=2\r\n"},
        {"[s]\na=1\nb=2", "[s]\r\na=1\r\nb=2\r\n"},
        {"[s]\na\r=\r1\n", "[s]\r\na=1\r\n"},
        {"\n\n  \n\t\n[s]\n\n a=1 \n\n", "[s]\r\na=1\r\n"},
        // Section lines.
        {"[sec\na=1\n", "[sec]\r\na=1\r\n"},
        {"[ sec ]\na=1\n", "[ sec ]\r\na=1\r\n"},
        {"   [sec]   \na=1\n", "[sec]\r\na=1\r\n"},
        {"[a]b]\nk=v\n", "[a]b]\r\nk=v\r\n"},
        {"[]\nk=v\n", "[]\r\nk=v\r\n"},
        {"a=1\n[s]\nb=2\n", "[]\r\na=1\r\n[s]\r\nb=2\r\n"},
        // A section line alone makes no section.
        {"[empty]\n[s]\na=1\n[tail]\n", "[s]\r\na=1\r\n"},
        // Later keys win; sections merge; output is sorted byte-wise.
        {"[s]\na=1\na=2\n", "[s]\r\na=2\r\n"},
        {"[b]\nx=1\n[a]\ny=2\n[b]\nw=3\nx=4\n", "[a]\r\ny=2\r\n[b]\r\nw=3\r\nx=4\r\n"},
        {"[s]\nb=1\nB=2\n_=3\n\xc3\xa9=4\n", "[s]\r\nB=2\r\n_=3\r\nb=1\r\n\xc3\xa9=4\r\n"},
        {"", ""},
    };
    for (const LineCase& c : cases) {
        IniFile ini;
        EXPECT_TRUE(ini.loadMem(SharedBuffer(c.input)));
        EXPECT_EQ(savedText(ini), c.expected) << "input: " << c.input;
    }
}

TEST(IniFile, ReadValuesAreStrings)
{
    IniFile ini;
    ini.loadMem(SharedBuffer("[s]\nn=42\nx= spaced value \n"));
    Value n = ini.get("s", "n");
    // Loading does not guess types: 42 stays a string, and toInt converts it only when asked.
    EXPECT_EQ(n.type(), Value::Type_String);
    EXPECT_EQ(n.toString(), "42");
    EXPECT_EQ(n.toInt(), 42);
    EXPECT_EQ(ini.get("s", "x").toString(), "spaced value");
    // Names are case-sensitive.
    EXPECT_TRUE(ini.get("S", "n").empty());
    EXPECT_TRUE(ini.get("s", "N").empty());
}

TEST(IniFile, LoadingMergesIntoTheTable)
{
    IniFile ini;
    // Set before any load, so its survival in the saved text shows that loadMem does not clear the
    // table.
    ini.set("keep", "k", Value(std::string("v")));
    ini.loadMem(SharedBuffer("[s]\na=1\nb=2\n"));
    ini.loadMem(SharedBuffer("[s]\nb=3\nc=4\n[t]\nd=5"));
    // Key b goes from 2 to 3 because the second load overwrites it, while a=1 stays although that
    // load never mentions it. The last line, d=5, counts without a line end.
    EXPECT_EQ(savedText(ini), "[keep]\r\nk=v\r\n[s]\r\na=1\r\nb=3\r\nc=4\r\n[t]\r\nd=5\r\n");
    // An empty buffer changes nothing.
    EXPECT_TRUE(ini.loadMem(SharedBuffer()));
    EXPECT_EQ(ini.get("s", "b").toString(), "3");
}

// ---- the table ----

TEST(IniFile, GetSetAndSections)
{
    IniFile ini;
    EXPECT_EQ(ini.get("s", "k", Value(7)).toInt(), 7);
    // The default 7 passed just before was only returned, not stored, so the key is still absent.
    EXPECT_TRUE(ini.get("s", "k").empty());
    EXPECT_TRUE(ini.getSection("s").empty());

    ini.set("b", "k", Value(1));
    ini.set("a", "k", Value(2.5));
    ini.set("a", "flag", Value(true));
    ini.set("b", "k", Value(3));
    EXPECT_EQ(ini.get("b", "k").toInt(), 3);
    EXPECT_EQ(ini.get("b", "k", Value(9)).toInt(), 3);
    // Values are written as their default text; "a" sorts before "b".
    EXPECT_EQ(savedText(ini), "[a]\r\nflag=true\r\nk=2.500000\r\n[b]\r\nk=3\r\n");

    IniFile::Keys more{{"k", Value(std::string("x"))}, {"n", Value(std::string("y"))}};
    // Section b already holds k=3. addSection replaces that value with "x" and adds n, and with
    // old set afterwards the section has three keys.
    EXPECT_TRUE(ini.addSection("b", more));
    EXPECT_TRUE(ini.addSection("c", more));
    ini.set("b", "old", Value(1));
    IniFile::Keys b = ini.getSection("b");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b["k"].toString(), "x");
    EXPECT_EQ(b["n"].toString(), "y");
    EXPECT_EQ(b["old"].toInt(), 1);

    // Unlike addSection, updateSection replaces the whole section: k, n and old are gone and one
    // key is left.
    EXPECT_TRUE(ini.updateSection("b", IniFile::Keys{{"only", Value(5)}}));
    b = ini.getSection("b");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b["only"].toInt(), 5);

    // A section may exist without keys; it is still written.
    EXPECT_TRUE(ini.updateSection("d", IniFile::Keys()));
    EXPECT_TRUE(ini.getSection("d").empty());
    EXPECT_NE(savedText(ini).find("[d]\r\n"), std::string::npos);

    // getSection hands out a copy.
    IniFile::Keys copy = ini.getSection("c");
    copy["k"] = Value(std::string("changed"));
    EXPECT_EQ(ini.get("c", "k").toString(), "x");
}

// ---- files ----

TEST(IniFile, FilesRoundTrip)
{
    TestSupport::TempDir dir;
    IniFile ini;
    ini.set("net", "url", Value(std::string("http://host/?a=1&b=2")));
    // The trailing "==" must come back intact, which works because only the first "=" on a line
    // splits it.
    ini.set("net", "key", Value(std::string("c2VjcmV0==")));
    // The empty section name is written as "[]" and has to load back as the empty name.
    ini.set("", "top", Value(1));
    ASSERT_TRUE(ini.saveFile(dir.file("a.ini")));
    EXPECT_EQ(TestSupport::readFile(dir.file("a.ini")), savedText(ini));

    IniFile back;
    EXPECT_TRUE(back.loadFile(dir.file("a.ini")));
    EXPECT_EQ(savedText(back), savedText(ini));
    EXPECT_EQ(back.get("net", "key").toString(), "c2VjcmV0==");

    // Missing or empty files load as nothing.
    IniFile none;
    // A missing file still returns true, so a caller cannot use the result to learn whether the
    // file was there.
    EXPECT_TRUE(none.loadFile(dir.file("missing.ini")));
    TestSupport::writeFile(dir.file("empty.ini"), "");
    EXPECT_TRUE(none.loadFile(dir.file("empty.ini")));
    EXPECT_EQ(savedText(none), "");

    // saveFile does not create parent folders; it reports the failure instead.
    EXPECT_FALSE(ini.saveFile(dir.file("no/such/folder/a.ini")));
}

// ---- against python's configparser ----
//
// configparser (no interpolation, case kept, "=" as the only delimiter,
// duplicates allowed, keys without "=" allowed) reads the same triples as
// IniFile for texts with every key line under a section header, no indented
// key lines (configparser reads them as continuations), no "[]" or
// "[name] trailing" headers and no ";" comments. Sections are compared
// through the saved text, which python rebuilds in the same form.

class Random {
public:
    // A linear congruential generator whose state wraps modulo 2^32, so one seed gives the same
    // sequence of numbers on every run.
    explicit Random(uint32_t seed) : state(seed) {}
    uint32_t next(uint32_t bound)
    {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after very short cycles, so the lowest eight are
        // dropped. That leaves 24 bits to draw from, and bound must not be zero.
        return (state >> 8) % bound;
    }
    template <typename T, size_t N>
    const T& pick(const T (&items)[N]) { return items[next(N)]; }

private:
    uint32_t state;
};

// Builds one random text that stays inside the common ground of both parsers: it opens with a
// header, key lines are never indented, and nothing but blanks follows a header.
std::string generateIni(Random& random)
{
    static const char* const sections[] = {"main", "a b", " padded ", "x]y", "Net", "net", "\xc3\xa9t\xc3\xa9", "_1"};
    static const char* const keys[] = {"k", "K", "key", "two words", "a.b", "x_1", "\xe6\x97\xa5\xe6\x9c\xac", "Z9"};
    static const char* const values[] = {"", "1", "value", "a=b", "==", "QUJDRA==", "1 # not a comment",
                                         "http://h/p?a=1&b=2", "sp ace", "[x]", "#x", "\xc3\xa9"};
    static const char* const spaces[] = {"", " ", "  ", "\t", " \t"};
    static const char* const ends[] = {"\n", "\r\n"};

    std::string out;
    int lines = 1 + static_cast<int>(random.next(25));
    // configparser raises an error on a key line before any header, so the first line is not left
    // to chance.
    out += "[" + std::string(random.pick(sections)) + "]" + random.pick(ends);
    for (int i = 0; i < lines; ++i) {
        // Headers, comments, blank lines and bare keys get one draw in ten each; the other six
        // make key=value lines.
        switch (random.next(10)) {
        case 0:
            out += std::string("[") + random.pick(sections) + "]" + random.pick(spaces);
            break;
        case 1:
            out += std::string(random.pick(spaces)) + "# comment = ignored";
            break;
        case 2:
            out += random.pick(spaces);
            break;
        case 3:
            // A key without "=": IniFile stores an empty value, while python reads None, which the
            // script writes as an empty string too.
            out += random.pick(keys);
            break;
        default:
            out += std::string(random.pick(keys)) + random.pick(spaces) + "=" + random.pick(spaces) +
                   random.pick(values) + random.pick(spaces);
            break;
        }
        out += random.pick(ends);
    }
    // When the last line ended in CRLF this leaves a lone "\r" at the end of the text, which both
    // readers must trim.
    if (random.next(2) == 0 && !out.empty()) out.pop_back();  // no final line end
    return out;
}

// Writes python's view of each path to path + ".expected". Renaming the default section keeps its
// special meaning away from the generated names, and optionxform = str stops python from lowering
// the keys, since "k" and "K" are different here. Sections without keys are skipped because
// IniFile does not keep them after a load, and sorting by UTF-8 bytes matches the order of the
// saved text.
const char* const kConfigParserToIni = R"PY(
import configparser, sys

def saved_text(path):
    cp = configparser.ConfigParser(interpolation=None, delimiters=('=',), strict=False,
                                   allow_no_value=True, comment_prefixes=('#',),
                                   inline_comment_prefixes=None, empty_lines_in_values=False,
                                   default_section='\x00none')
    cp.optionxform = str
    with open(path, 'rb') as f:
        cp.read_string(f.read().decode('utf-8'))
    out = []
    for section in sorted(cp.sections(), key=lambda s: s.encode('utf-8')):
        items = cp.items(section, raw=True)
        if not items:
            continue
        out.append('[' + section + ']\r\n')
        for key, value in sorted(items, key=lambda kv: kv[0].encode('utf-8')):
            out.append(key + '=' + (value if value is not None else '') + '\r\n')
    return ''.join(out).encode('utf-8')

for path in sys.argv[1:]:
    with open(path + '.expected', 'wb') as f:
        f.write(saved_text(path))
)PY";

TEST(IniFile, AgreesWithConfigParser)
{
    TestSupport::TempDir dir;
    Random random(20240611u);
    std::vector<std::string> paths;
    std::vector<std::string> saved;
    for (int i = 0; i < 150; ++i) {
        std::string path = dir.file("in" + std::to_string(i) + ".ini");
        TestSupport::writeFile(path, generateIni(random));
        IniFile ini;
        ASSERT_TRUE(ini.loadFile(path));
        // One entry per text, while paths gets two, the generated file and our saved copy of it.
        saved.push_back(savedText(ini));
        // Our own output must read back the same, by us and by python.
        ASSERT_TRUE(ini.saveFile(path + ".saved"));
        IniFile back;
        back.loadFile(path + ".saved");
        EXPECT_EQ(savedText(back), saved.back()) << TestSupport::readFile(path);
        paths.push_back(path);
        paths.push_back(path + ".saved");
    }
    // A single python run takes all 300 paths, and it has to come before the loop that reads the
    // .expected files.
    TestSupport::runPython(kConfigParserToIni, paths);
    for (size_t i = 0; i < paths.size(); ++i) {
        // Halving the index maps both files of a pair to their shared text: paths 2 and 3 both
        // belong to saved[1].
        EXPECT_EQ(TestSupport::readFile(paths[i] + ".expected"), saved[i / 2])
            << paths[i] << ":\n" << TestSupport::readFile(paths[i]);
    }
}

}  // namespace
