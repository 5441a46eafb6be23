// Differential test against python3's json module. Generated documents
// (nesting, white space, escapes, unicode with surrogate pairs, numbers at the
// edges) must parse to the value python reads; our compact and indented
// output must read back in python to that same value; python's own output
// must parse to it too; and without doubles our compact text must equal
// python's sorted compact dump.
#include "Base/JsonFastWriter.h"
#include "Base/JsonReader.h"
#include "Base/JsonValue.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using Public::Base::JsonReader;
using Public::Base::JsonValue;
using TestSupport::fromHex;
using TestSupport::hexOf;

namespace {

// A value as a string both sides can build: n, t, f, i<int>, d<bits in hex>,
// s<utf-8 in hex>; [..] and {key value ..} with keys sorted byte-wise
// (the empty key included, as the reader keeps it). Numbers that our
// reader keeps as ints are i, every other number is the double it reads as.
const char* const kPythonProgram = R"PY(
import json, struct, sys
sys.setrecursionlimit(100000)

def canon(o):
    if o is None: return 'n'
    if o is True: return 't'
    if o is False: return 'f'
    if isinstance(o, int):
        if -2147483639 <= o <= 4294967289: return 'i%d' % o
        return 'd' + struct.pack('>d', float(o)).hex()
    if isinstance(o, float): return 'd' + struct.pack('>d', o).hex()
    if isinstance(o, str): return 's' + o.encode('utf-8').hex() + ';'
    if isinstance(o, list): return '[' + ''.join(canon(x) for x in o) + ']'
    keys = sorted(o, key=lambda k: k.encode('utf-8'))
    return '{' + ''.join('s' + k.encode('utf-8').hex() + ';' + canon(o[k]) for k in keys) + '}'

def plain(o):
    # No float, and every int inside the reader's int range.
    if isinstance(o, bool) or o is None or isinstance(o, str): return True
    if isinstance(o, int): return -2147483639 <= o <= 4294967289
    if isinstance(o, float): return False
    if isinstance(o, list): return all(plain(x) for x in o)
    return all(plain(v) for v in o.values())

def upper_u(s):
    # \u escapes with upper-case hex, as the compact writer writes them.
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == '\\':
            if s[i + 1] == 'u':
                out.append(s[i:i + 2] + s[i + 2:i + 6].upper()); i += 6; continue
            out.append(s[i:i + 2]); i += 2; continue
        out.append(c); i += 1
    return ''.join(out)

data = open(sys.argv[1], 'rb').read()
pos = 0
def field():
    global pos
    nl = data.index(b'\n', pos)
    n = int(data[pos:nl]); pos = nl + 1
    b = data[pos:pos + n]; pos += n
    return b.decode('utf-8')

out = []
index = 0
while pos < len(data):
    source, fast, fastBlank, styled = field(), field(), field(), field()
    o = json.loads(source)
    row = [canon(o), canon(json.loads(fast)), canon(json.loads(fastBlank)), canon(json.loads(styled))]
    if plain(o):
        mine = upper_u(json.dumps(o, sort_keys=True, separators=(',', ':'), ensure_ascii=False))
        row.append('=' if mine == fast else '!')
    else:
        row.append('-')
    theirs = json.dumps(o, ensure_ascii=True, indent=(None if index % 2 else index % 5))
    row.append(theirs.encode('utf-8').hex())
    out.append('\t'.join(row))
    index += 1
sys.stdout.write('\n'.join(out) + '\n')
)PY";

// The C++ twin of canon in the python program. The two must produce identical strings, so a change
// to the notation has to be made in both. It appends to one shared string, so deep nesting does
// not copy partial results at every level.
void canon(const JsonValue& v, std::string& out)
{
    switch (v.type()) {
        case JsonValue::nullValue: out += 'n'; return;
        case JsonValue::booleanValue: out += v->toBool() ? 't' : 'f'; return;
        // Python decides by value where our reader decides by its own type: 4294967289 must arrive
        // here as an int, and 4294967290 as a double.
        case JsonValue::intValue: out += 'i' + v->toString(); return;
        case JsonValue::realValue: {
            // Comparing the bits instead of printed digits catches an error in the last place and
            // tells -0.0 from 0.0. For example 1.0 becomes d3ff0000000000000, the same big-endian
            // hex that struct.pack('>d') gives.
            const double d = static_cast<double>(*v);
            uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof(bits));
            char buf[24];
            std::snprintf(buf, sizeof(buf), "d%016" PRIx64, bits);
            out += buf;
            return;
        }
        // The ";" is needed because the hex has no fixed length, and the marks d and f are hex
        // digits themselves. Without it the key "a" followed by false would read s61f.
        case JsonValue::stringValue: out += 's' + hexOf(v->toString()) + ';'; return;
        case JsonValue::arrayValue:
            out += '[';
            for (const JsonValue& e : v.array()) canon(e, out);
            out += ']';
            return;
        case JsonValue::objectValue:
            out += '{';
            // Nothing is sorted here: the members must already come out of object() in byte order,
            // since python sorts its keys by their UTF-8 bytes.
            for (const auto& m : v.object()) {
                out += 's' + hexOf(m.first) + ';';
                canon(m.second, out);
            }
            out += '}';
            return;
    }
}

std::string canon(const JsonValue& v)
{
    std::string out;
    canon(v, out);
    return out;
}

// Random JSON text, written by hand (not by the writers under test).
class DocumentGenerator {
public:
    // The seed fixes the whole series of documents, so a failing one comes up again on the next
    // run.
    explicit DocumentGenerator(uint64_t seed) : rng(seed) {}

    // Resets the text and the limits, then writes either a deep chain of containers or an ordinary
    // random value. Only the generator state and the document count carry over from one call to
    // the next.
    std::string document()
    {
        text.clear();
        // Values per document: mostly small, sometimes a few hundred.
        budget = 1 + static_cast<int>(pick(pick(8) == 0 ? 400 : 40));
        // True for documents 0, 500, 1000 and so on, which makes 20 in a run of 10000.
        const bool nearLimit = count++ % 500 == 0;
        if (nearLimit || pick(25) == 0) {
            // Deep nesting; now and then just below the reader's limit (the
            // indented text grows with the square of the depth).
            const int depth = nearLimit ? 970 + static_cast<int>(pick(25)) : 20 + static_cast<int>(pick(200));
            // The calls to value(6) below can open at most two more levels before depth 8 forces a
            // scalar. The deepest document is therefore 994 + 2 = 996 levels.
            maxDepth = 8;
            for (int i = 0; i < depth; ++i) {
                if (pick(2)) {
                    text += '[';
                    // One level in three gets a sibling in front of the nested container. The
                    // comma after it is always valid because the next level or the final value
                    // follows.
                    if (pick(3) == 0) {
                        value(6);
                        text += ',';
                    }
                    opened.push_back(']');
                } else {
                    text += '{';
                    if (pick(3) == 0) {
                        string();
                        text += ':';
                        value(6);
                        text += ',';
                    }
                    text += "\"k\":";
                    opened.push_back('}');
                }
            }
            value(6);
            // Closers come off in reverse order of opening, so every bracket meets its partner and
            // opened is empty for the next document.
            while (!opened.empty()) {
                text += opened.back();
                opened.pop_back();
            }
        } else {
            maxDepth = 1 + static_cast<int>(pick(7));
            value(0);
        }
        space();
        return text;
    }

private:
    // Takes the remainder of the raw engine output, whose sequence the standard fixes; the
    // standard distributions may give different numbers in different libraries. n must not be
    // zero.
    uint64_t pick(uint64_t n) { return rng() % n; }

    void space()
    {
        if (pick(3) != 0) return;
        const int n = 1 + static_cast<int>(pick(3));
        // Indexes a literal holding the four characters JSON accepts as white space.
        for (int i = 0; i < n; ++i) text += " \t\n\r"[pick(4)];
    }

    // Writes one value with optional blanks around it and charges it to the budget, containers
    // included. array and object call back into it one level deeper.
    void value(int depth)
    {
        space();
        --budget;
        // The whole "or" is the condition. Once depth or budget runs out only kinds 0 to 4 remain,
        // all scalars, which is what ends the recursion; otherwise four kinds in nine are
        // containers.
        const uint64_t kind = depth >= maxDepth || budget <= 0 ? pick(5) : pick(9);
        switch (kind) {
            case 0: text += "null"; break;
            case 1: text += pick(2) ? "true" : "false"; break;
            case 2:
            case 3: number(); break;
            case 4: string(); break;
            case 5:
            case 6: array(depth); break;
            default: object(depth); break;
        }
        space();
    }

    void array(int depth)
    {
        text += '[';
        const int n = static_cast<int>(pick(pick(5) == 0 ? 40 : 6));
        if (n == 0) space();
        // The budget is checked before the comma is written, so stopping early never leaves a
        // trailing comma.
        for (int i = 0; i < n && budget > 0; ++i) {
            if (i > 0) text += ',';
            value(depth + 1);
        }
        text += ']';
    }

    void object(int depth)
    {
        text += '{';
        const int n = static_cast<int>(pick(pick(5) == 0 ? 30 : 6));
        if (n == 0) space();
        // Holds the raw key text with its quotes and escapes, so a repeat is spelled exactly as
        // before. The starting value serves when a repeat is drawn before any other key.
        std::string last = "\"a\"";
        for (int i = 0; i < n && budget > 0; ++i) {
            if (i > 0) text += ',';
            space();
            // One key in twenty is empty and one repeats an earlier key; the rest are new random
            // strings.
            const uint64_t k = pick(20);
            if (k == 0) {
                text += "\"\"";
            } else if (k == 1) {
                text += last;  // a repeated key: the last one wins
            } else {
                // string() writes straight into text, so the key is recovered by cutting from the
                // size noted before the call.
                const size_t at = text.size();
                string();
                last = text.substr(at);
            }
            space();
            text += ':';
            value(depth + 1);
        }
        text += '}';
    }

    // Three draws in ten take an entry from the table, four make a plain integer of up to 20
    // digits, and three make a number that may have a fraction, an exponent or both.
    void number()
    {
        // The entries sit on both sides of a change in behaviour. -2147483639 and 4294967289 are
        // the last values kept as ints, and their neighbours -2147483640 and 4294967290 become
        // doubles. 9007199254740993 is 2^53 + 1, which no double holds exactly, and 2e-324 is
        // small enough to round to zero. "-0" reads as the int 0, but "-0.0" is a double that
        // keeps its sign.
        static const char* const edges[] = {
            "0", "-0", "1", "-1", "2147483647", "2147483648", "-2147483639", "-2147483640", "-2147483648",
            "4294967289", "4294967290", "4294967295", "4294967296", "9007199254740993", "18446744073709551615",
            "18446744073709551616", "-9223372036854775808", "123456789012345678901234567890", "0.1", "-0.0",
            "1e308", "1.7976931348623157e308", "-1.7976931348623157E+308", "2.2250738585072014e-308",
            "2.2250738585072011e-308", "4.9e-324", "5e-324", "2e-324", "1e-400", "-1e-400", "1e22", "1e23",
            "1E+23", "9.999999999999999e22", "0.30000000000000004", "1.5e-7", "100e-2", "0e0", "-0e-0",
            "1.0000000000000002", "123.456e-10", "1e+0", "0.000001", "0.0000005", "999999.9999995",
            "4294967289.5", "3.14159265358979323846264338327950288",
        };
        const uint64_t how = pick(10);
        if (how < 3) {
            text += edges[pick(sizeof(edges) / sizeof(edges[0]))];
            return;
        }
        if (pick(2)) text += '-';
        const int intDigits = 1 + static_cast<int>(pick(how < 7 ? 20 : 6));
        digits(intDigits, true);
        if (how < 7) return;  // an integer
        if (pick(3) != 0) {
            text += '.';
            digits(1 + static_cast<int>(pick(18)), false);
        }
        if (pick(2)) {
            text += pick(2) ? 'e' : 'E';
            const uint64_t sign = pick(3);
            if (sign == 1) text += '+';
            const bool negative = sign == 2;
            if (negative) text += '-';
            // Keep the value finite: the writers turn infinities into null.
            const int limit = negative ? 340 : 300 - intDigits;
            // JSON forbids a leading zero in the integer part but allows one in the exponent, as
            // in 1e05.
            if (pick(4) == 0) text += '0';
            text += std::to_string(pick(static_cast<uint64_t>(limit)));
        }
    }

    void digits(int n, bool noLeadingZero)
    {
        for (int i = 0; i < n; ++i) {
            char c = static_cast<char>('0' + pick(10));
            // A multi-digit integer may not start with 0, though a single 0 is fine. Fraction
            // digits pass false and may start with any digit.
            if (i == 0 && noLeadingZero && n > 1 && c == '0') c = '1';
            text += c;
        }
    }

    // Appends the code point as UTF-8 in one to four bytes. U+00E9 takes the second branch: 0xC0 |
    // 3 gives C3 and 0x80 | 0x29 gives A9. Surrogates must not be passed, since python's strict
    // decoding would reject the document.
    void utf8(uint32_t cp)
    {
        if (cp < 0x80) {
            text += static_cast<char>(cp);
        } else if (cp < 0x800) {
            text += static_cast<char>(0xC0 | (cp >> 6));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            text += static_cast<char>(0xE0 | (cp >> 12));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (cp >> 18));
            text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    void escape(uint32_t unit)
    {
        const std::string lower = "0123456789abcdef";
        const std::string upper = "0123456789ABCDEF";
        char digitsOut[4];
        for (int i = 3; i >= 0; --i) {
            const size_t d = unit & 0xF;
            unit >>= 4;
            digitsOut[i] = pick(2) ? lower[d] : upper[d];
        }
        text += "\\u";
        text.append(digitsOut, 4);
    }

    // Draws from an inclusive range and draws again on a surrogate, because a lone one is not a
    // character and has no UTF-8 form. The range must contain something else, or the loop would
    // not end.
    uint32_t scalar(uint32_t from, uint32_t to)
    {
        for (;;) {
            const uint32_t cp = from + static_cast<uint32_t>(pick(to - from + 1));
            if (cp < 0xD800 || cp > 0xDFFF) return cp;
        }
    }

    void string()
    {
        text += '"';
        const int n = static_cast<int>(pick(pick(6) == 0 ? 80 : 10));
        for (int i = 0; i < n; ++i) {
            switch (pick(11)) {
                case 0: {
                    static const char* const shortEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f",
                                                               "\\n", "\\r", "\\t"};
                    text += shortEscapes[pick(8)];
                    break;
                }
                case 1: escape(scalar(0, 0xFFFF)); break;
                case 2: escape(static_cast<uint32_t>(pick(0x20))); break;
                case 3: {
                    // Splits the code point into a surrogate pair. U+1F600 less 0x10000 is 0xF600;
                    // its upper bits give D83D and its lower ten bits DE00.
                    const uint32_t cp = scalar(0x10000, 0x10FFFF) - 0x10000;
                    escape(0xD800 + (cp >> 10));
                    escape(0xDC00 + (cp & 0x3FF));
                    break;
                }
                case 4: utf8(scalar(0x80, 0x7FF)); break;
                case 5: utf8(scalar(0x800, 0xFFFF)); break;
                case 6: utf8(scalar(0x10000, 0x10FFFF)); break;
                case 7: text += '\x7F'; break;
                default: {
                    char c = static_cast<char>(0x20 + pick(0x5F));
                    // A bare quote would end the string and a bare backslash would start an
                    // escape, so both are replaced.
                    if (c == '"' || c == '\\') c = 'u';
                    text += c;
                    break;
                }
            }
        }
        text += '"';
    }

    std::mt19937_64 rng;
    std::string text;
    // Closing brackets still owed by the deep chain, innermost last.
    std::vector<char> opened;
    int maxDepth = 4;
    // Values the current document may still write. It can fall below zero, because the deep chain
    // writes its values without asking first.
    int budget = 0;
    int count = 0;
};

// Prefixes the bytes with their count and a newline, so [1] becomes 3, a newline and [1].
// Documents contain newlines and tabs themselves, so no separator could mark their ends. The count
// is in bytes, as python slices before it decodes.
void addField(std::string& out, const std::string& bytes)
{
    out += std::to_string(bytes.size());
    out += '\n';
    out += bytes;
}

// getline would drop an empty last field, but the last column is the hex of a JSON text and is
// never empty.
std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) fields.push_back(f);
    return fields;
}

}  // namespace

TEST(JsonPython, GeneratedDocumentsAgreeWithPython)
{
    const int kBatches = 10;
    const int kPerBatch = 1000;
    DocumentGenerator gen(20240611);
    TestSupport::TempDir dir;
    const std::string input = dir.file("documents.bin");
    int checked = 0;
    // Counts the documents that took part in the text comparison, so that check cannot pass merely
    // because nearly all documents were left out.
    int exact = 0;

    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<std::string> sources;
        std::vector<std::string> ours;
        std::string records;
        for (int i = 0; i < kPerBatch; ++i) {
            const std::string source = gen.document();
            JsonValue root;
            JsonReader reader;
            ASSERT_TRUE(reader.parse(source.data(), source.data() + source.size(), root, false))
                << source << "\n" << reader.getFormatedErrorMessages();
            sources.push_back(source);
            ours.push_back(canon(root));
            // The order of these four fields is the contract with python, which reads source,
            // fast, fastBlank and styled in turn.
            addField(records, source);
            addField(records, root.toStyledString(JsonValue::WriteStyle_Fast).toStdString());
            addField(records, Public::Base::JsonFastWriter(root, true).str());
            addField(records, root.toStyledString(JsonValue::WriteStyle_Styled).toStdString());
        }
        TestSupport::writeFile(input, records);
        // One python process answers for a whole batch of 1000, with one line per document in the
        // order they were written.
        const std::string answer = TestSupport::runPython(kPythonProgram, {input});

        std::stringstream lines(answer);
        std::string line;
        int i = 0;
        for (; std::getline(lines, line) && i < kPerBatch; ++i) {
            SCOPED_TRACE("document: " + sources[static_cast<size_t>(i)]);
            const std::vector<std::string> f = splitTabs(line);
            // The columns are four canonical values, for the source and our three outputs, then
            // the mark for the text comparison and python's own dump in hex.
            ASSERT_EQ(f.size(), 6u) << line;
            EXPECT_EQ(ours[static_cast<size_t>(i)], f[0]) << "parsed value differs from python's";
            EXPECT_EQ(f[1], f[0]) << "compact output reads back differently";
            EXPECT_EQ(f[2], f[0]) << "compact output with blanks reads back differently";
            EXPECT_EQ(f[3], f[0]) << "indented output reads back differently";
            // "-" passes as well: it marks documents with a double or an int outside the reader's
            // range, whose text is not compared.
            EXPECT_NE(f[4], "!") << "compact output differs from python's sorted dump";
            if (f[4] == "=") ++exact;

            // Python's own text (\u escapes for everything beyond ASCII,
            // surrogate pairs, its number forms) parses to the same value.
            const std::string theirs = fromHex(f[5]);
            JsonValue again;
            // read gives a false value on success, the opposite of parse above.
            ASSERT_FALSE(again.read(theirs.data(), theirs.size())) << theirs;
            EXPECT_EQ(canon(again), f[0]) << "python's dump parses differently: " << theirs;
            ++checked;
            // A failed EXPECT does not leave the test, so this stops at the first bad document
            // instead of reporting thousands.
            if (HasFailure()) return;
        }
        // Without this check a short answer from python would end the loop early and leave
        // documents unchecked.
        ASSERT_EQ(i, kPerBatch) << "python answered for fewer documents";
    }
    EXPECT_EQ(checked, kBatches * kPerBatch);
    // Enough documents without doubles took part in the exact comparison.
    EXPECT_GT(exact, kBatches * kPerBatch / 10);
}
