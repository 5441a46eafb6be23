// Version numbers: parsing, comparison and text forms, and the application
// version banner.

#include "Base/AppVersion.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Base/Value.h"
#include "Base/Version.h"

#include <cstddef>
#include <set>
#include <vector>

namespace Public {
namespace Base {

namespace {

// Element indexes of VersionInternal::values (least significant first).
const size_t kBuildIndex = 0;
const size_t kOemIndex = 1;
const size_t kMinorIndex = 2;
const size_t kMajorIndex = 3;

// The set is built on the first call, so a Version made during another file's static
// initialisation can already use it.
const std::set<char>& tokenTrimChars()
{
    static const std::set<char> chars = {' ', '\r', '\n', '\t'};
    return chars;
}

// Unlike isdigit, this takes negative char values and does not depend on the locale.
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// '_' and ' ' separate pieces just like '-'; empty pieces are left out.
std::vector<std::string> splitPieces(const std::string& text)
{
    // Folding both separators into '-' first lets one split do the work: "1.2.3 r100_b2" gives
    // "1.2.3", "r100" and "b2".
    std::string unified = StringEx::replace(text, "_", "-");
    unified = StringEx::replace(unified, " ", "-");
    return StringEx::split(unified, "-");
}

int toInt(const std::string& text) { return Value(text).toInt(); }

}  // namespace

// One revision token such as "r100": the letters before the first digit and
// the number from there on.
struct SuffixVersion {
    std::string type;
    int value = 0;

    SuffixVersion() {}

    explicit SuffixVersion(const std::string& text)
    {
        const std::string trimmed = StringEx::string2stdstring(StringEx::trim_copy(text, tokenTrimChars()));
        if (trimmed.empty()) return;
        for (size_t i = 0; i < trimmed.size(); ++i) {
            if (isAsciiDigit(trimmed[i])) {
                type = trimmed.substr(0, i);
                value = toInt(trimmed.substr(i));
                return;
            }
        }
        // Without a digit the whole text is the type and the value stays 0.
        type = text;
    }
};

struct Version::VersionInternal {
    std::vector<int> values;  // [0] build, [1] OEM, [2] minor, [3] major, then further numbers
    std::string revision;
    std::string text;         // the parsed text; empty for a version made from numbers

    // Rank of a token type's first character; letters outside the table rank
    // below t.
    static int getVersionTypeVal(char c)
    {
        // Built once, with a slot for each of the 256 byte values, so the lookup below cannot run
        // past the end. 'c' and 'o' share a rank, so "c5" and "o5" compare equal.
        static const std::vector<int> vervalue = [] {
            std::vector<int> ranks(256, 0);
            ranks[static_cast<unsigned char>('t')] = 1;
            ranks[static_cast<unsigned char>('a')] = 2;
            ranks[static_cast<unsigned char>('b')] = 3;
            ranks[static_cast<unsigned char>('c')] = 4;
            ranks[static_cast<unsigned char>('o')] = 4;
            ranks[static_cast<unsigned char>('r')] = 6;
            return ranks;
        }();
        // The cast matters where char is signed: a byte above 127 would otherwise become a
        // negative index.
        return vervalue[static_cast<unsigned char>(c)];
    }

    // Grows the list so that a number can be assigned even if the text had none there. Growing may
    // move the storage, so a reference from Build() can dangle once Major() has been called on a
    // shorter list.
    int& number(size_t index)
    {
        if (values.size() <= index) values.resize(index + 1, 0);
        return values[index];
    }

    // Reading leaves the list as it is; a number that is not there reads 0.
    int number(size_t index) const { return index < values.size() ? values[index] : 0; }

    bool parseString(const std::string& versionText, int mask)
    {
        values.clear();
        revision.clear();
        // The text is kept as given, before the mask is applied.
        text = versionText;

        const std::vector<std::string> pieces = splitPieces(versionText);
        // The numbers are the first piece with a dot in it, so "5-r100" has no numbers at all, and
        // with no such piece the revision stays empty too.
        size_t numeric = 0;
        while (numeric < pieces.size() && pieces[numeric].find('.') == std::string::npos) ++numeric;

        if (numeric < pieces.size()) {
            const std::vector<std::string> numbers = StringEx::split(pieces[numeric], ".");
            // Filled from the right, so the last number is the build: "3.1.0" gives build 0, OEM 1
            // and minor 3, and major reads 0.
            for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) values.push_back(toInt(*it));

            // The + 1 steps over the numbers; pieces in front of them are dropped. The rest is
            // joined again with '-', whichever separator the text used.
            std::vector<std::string> rest(pieces.begin() + static_cast<std::ptrdiff_t>(numeric) + 1, pieces.end());
            revision = StringEx::concat(rest, "-");
        }

        const struct {
            int bit;
            size_t index;
        } numberMasks[] = {{Mask_Major, kMajorIndex}, {Mask_Minor, kMinorIndex}, {Mask_OEM, kOemIndex}, {Mask_Build, kBuildIndex}};
        for (const auto& m : numberMasks) {
            // A masked number is set to 0, not removed, so the others keep their places. One the
            // text lacks is not added, and the list keeps its length.
            if ((mask & m.bit) != 0 && m.index < values.size()) values[m.index] = 0;
        }
        if ((mask & Mask_Revision) != 0) revision.clear();

        return !values.empty();
    }

    // Keeps only pieces shaped like a letter followed by digits ("r100",
    // "b2"); "rc1", "beta" or "100" take no part in comparison.
    static std::vector<SuffixVersion> parseRevisionString(const std::string& revisionText)
    {
        std::vector<SuffixVersion> tokens;
        for (const std::string& piece : splitPieces(revisionText)) {
            const std::string token = StringEx::trim_copy(piece, tokenTrimChars());
            if (token.size() > 1 && !isAsciiDigit(token[0]) && StringEx::isnum(token.substr(1)))
                tokens.push_back(SuffixVersion(token));
        }
        return tokens;
    }

    // Gives -1, 0 or 1. Numbers decide first, and the revision tokens count only when all numbers
    // are equal.
    int compare(const VersionInternal& other) const
    {
        std::vector<int> mine = values;
        std::vector<int> theirs = other.values;
        // Zeros go in front of the shorter list: numbers align on the right.
        if (mine.size() < theirs.size()) mine.resize(theirs.size(), 0);
        if (theirs.size() < mine.size()) theirs.resize(mine.size(), 0);
        // Runs from the most significant number down to index 0. The test comes before the
        // decrement takes effect in the body, so the unsigned index stops at 0 and empty lists are
        // skipped.
        for (size_t i = mine.size(); i-- > 0;) {
            if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
        }

        std::vector<SuffixVersion> myTokens = parseRevisionString(revision);
        std::vector<SuffixVersion> theirTokens = parseRevisionString(other.revision);
        // A missing token reads as r0.
        if (myTokens.size() < theirTokens.size()) myTokens.resize(theirTokens.size(), SuffixVersion(std::string()));
        // Because of this padding, "1.0-b2" is lower than "1.0" (rank 3 against 6), while
        // "1.0-r100" is higher (same rank, 100 against 0).
        if (theirTokens.size() < myTokens.size()) theirTokens.resize(myTokens.size(), SuffixVersion(std::string()));
        for (size_t i = 0; i < myTokens.size(); ++i) {
            // Tokens are compared pair by pair in their order in the text; the value counts only
            // between equal ranks, so "r1" is above "b200".
            const int myRank = tokenRank(myTokens[i]);
            const int theirRank = tokenRank(theirTokens[i]);
            if (myRank != theirRank) return myRank < theirRank ? -1 : 1;
            if (myTokens[i].value != theirTokens[i].value) return myTokens[i].value < theirTokens[i].value ? -1 : 1;
        }
        return 0;
    }

    static int tokenRank(const SuffixVersion& token)
    {
        const std::string type = StringEx::tolower(token.type);
        // Lower case makes "R100" equal to "r100". The empty type of a padding token ranks as 'r'.
        return getVersionTypeVal(type.empty() ? 'r' : type[0]);
    }

    std::string numbersText() const
    {
        std::vector<std::string> parts;
        for (auto it = values.rbegin(); it != values.rend(); ++it) parts.push_back(Value(*it).toString());
        return StringEx::concat(parts, ".");
    }
};

Version::Version() : internal(new VersionInternal) {}

Version::Version(int major, int minor, int oem, int build, const std::string& revision) : internal(new VersionInternal)
{
    // Must follow the index constants, least significant first. The text stays empty, so toString
    // builds its result from these numbers.
    internal->values = {build, oem, minor, major};
    internal->revision = revision;
}

Version::Version(const std::string& text, int mask) : internal(new VersionInternal)
{
    // A text without numbers is still a version: all numbers read 0.
    internal->parseString(text, mask);
}

// Each Version owns its VersionInternal and deletes it in the destructor, so a copy needs an
// object of its own; sharing the pointer would delete it twice.
Version::Version(const Version& other) : internal(new VersionInternal(*other.internal)) {}

Version::~Version() { delete internal; }

Version& Version::operator=(const Version& other)
{
    // Copies the contents and keeps this object's own allocation.
    if (this != &other) *internal = *other.internal;
    return *this;
}

void Version::clear()
{
    internal->values.clear();
    internal->revision.clear();
    // The text has to go as well, or toString would still return the old version.
    internal->text.clear();
}

int& Version::Major() { return internal->number(kMajorIndex); }
int& Version::Minor() { return internal->number(kMinorIndex); }
int& Version::OEM() { return internal->number(kOemIndex); }
int& Version::Build() { return internal->number(kBuildIndex); }

// In a const method the pointer is const but what it points to is not. Without the cast the
// growing number() would be picked, and a mere read would change the list.
int Version::Major() const { return static_cast<const VersionInternal*>(internal)->number(kMajorIndex); }
int Version::Minor() const { return static_cast<const VersionInternal*>(internal)->number(kMinorIndex); }
int Version::OEM() const { return static_cast<const VersionInternal*>(internal)->number(kOemIndex); }
int Version::Build() const { return static_cast<const VersionInternal*>(internal)->number(kBuildIndex); }

std::string& Version::Revision() { return internal->revision; }
const std::string& Version::Revision() const { return internal->revision; }

std::string Version::toString() const
{
    // A parsed version gives back its own text, so masked numbers and later changes through
    // Major() and the like show in toSimpleString, not here.
    if (!internal->text.empty()) return internal->text;
    std::string result = internal->numbersText();
    if (!internal->revision.empty()) result += "-" + internal->revision;
    return result;
}

std::string Version::toSimpleString() const { return internal->numbersText(); }

// Judges only the tokens parseRevisionString keeps: "r100" or no such token gives true, "b2" or
// "r100-b2" gives false.
bool Version::isOfficia() const
{
    for (const SuffixVersion& token : VersionInternal::parseRevisionString(internal->revision)) {
        const std::string type = StringEx::tolower(token.type);
        if (!type.empty() && type != "r") return false;
    }
    return true;
}

bool Version::operator<(const Version& other) const { return internal->compare(*other.internal) < 0; }
bool Version::operator<=(const Version& other) const { return internal->compare(*other.internal) <= 0; }
bool Version::operator>(const Version& other) const { return internal->compare(*other.internal) > 0; }
bool Version::operator>=(const Version& other) const { return internal->compare(*other.internal) >= 0; }
// Equal means equal in order, not the same text: "2.1" and "0.2.1-r0" are equal, since missing
// numbers read 0 and a missing token reads r0.
bool Version::operator==(const Version& other) const { return internal->compare(*other.internal) == 0; }
bool Version::operator!=(const Version& other) const { return internal->compare(*other.internal) != 0; }

namespace {

// Reads "yyyy-MM-dd" (also with '/' or '.') or __DATE__'s "Mmm dd yyyy" into
// year, month and day; false for anything else.
bool parseBuildDate(const std::string& text, int& year, int& month, int& day)
{
    std::string clean = StringEx::trim_copy(text, tokenTrimChars());

    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        // Month names must match in case. Text shorter than three characters simply fails to
        // match.
        if (clean.compare(0, 3, kMonths[m]) != 0) continue;
        // __DATE__ pads a one-digit day with a second space, as in "Jan  5 2024"; split leaves out
        // the empty piece, so two parts remain.
        const std::vector<std::string> parts = StringEx::split(clean.substr(3), " ");
        if (parts.size() != 2 || !StringEx::isnum(parts[0]) || !StringEx::isnum(parts[1]) || parts[1].size() != 4)
            return false;
        year = toInt(parts[1]);
        month = m + 1;
        day = toInt(parts[0]);
        // The outputs are already written when this range check fails, so callers may use them
        // only after true.
        return day >= 1 && day <= 31;
    }

    clean = StringEx::replace(clean, "/", "-");
    clean = StringEx::replace(clean, ".", "-");
    const std::vector<std::string> parts = StringEx::split(clean, "-");
    // The year has to come first with four digits: "2024/5/6" is read, "05-06-2024" is not.
    if (parts.size() != 3 || parts[0].size() != 4) return false;
    for (const std::string& part : parts) {
        if (!StringEx::isnum(part)) return false;
    }
    year = toInt(parts[0]);
    month = toInt(parts[1]);
    day = toInt(parts[2]);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

AppVersion::AppVersion(const std::string& appName, int major, int minor, int oem, int build,
                       const std::string& revision, const std::string& buildDate)
    : Version(major, minor, oem, build, revision), name(appName)
{
    // Parsed into locals first, so a text that is refused leaves date untouched.
    int year = 0, month = 0, day = 0;
    if (parseBuildDate(buildDate, year, month, day)) {
        date.year = year;
        date.month = month;
        date.day = day;
    }
}

AppVersion::AppVersion(const std::string& appName, const std::string& versionText)
    : Version(versionText, 0), name(appName)
{
}

AppVersion::~AppVersion() {}

void AppVersion::print() const
{
    // The banner's source lines are part of its log output and stay fixed
    // whatever this file's layout.
    static const int kBannerLine = 431;
    static const char* const kStars = "*************************************************\r\n";
    static const char* const kStarsEnd = "*************************************************\r\n\r\n";

    printer(LOG_Level_INFO, __FILE__, __FUNCTION__, kBannerLine, kStars, std::vector<Value>());

    std::vector<Value> values;
    // The order must match the placeholders of the format below. The casts give each %d a 32-bit
    // integer, whatever type the date fields have.
    processValues(values, name, toString(), static_cast<int32_t>(date.year), static_cast<int32_t>(date.month),
                  static_cast<int32_t>(date.day));
    printer(LOG_Level_INFO, __FILE__, __FUNCTION__, kBannerLine + 1, "%s Version:%s Built in %d/%02d/%02d\r\n", values);

    printer(LOG_Level_INFO, __FILE__, __FUNCTION__, kBannerLine + 2, kStarsEnd, std::vector<Value>());
}

}  // namespace Base
}  // namespace Public
