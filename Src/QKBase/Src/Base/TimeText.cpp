// Time as text: the pattern language of format/parse, and the ISO 8601 UTC
// stamp.

#include "Base/StringEx.h"
#include "Base/Time.h"
#include "Base/Value.h"

#include "TimeInternal.h"

#include <time.h>

#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

namespace Public {
namespace Base {

namespace {

// Plain arrays: constant-initialised, so usable from any static constructor.
const char* const s_week_simp[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by wday with Sunday at 0. The short and full tables must keep the same order, because
// format picks an entry by index and parse stores the matching index back as wday.
const char* const s_week_full[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Index 0 is January, while month counts from 1, so monthIndex subtracts one when formatting and
// parse adds one to the matching index.
const char* const s_mon_simp[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const s_mon_full[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};

// Format and parse treat a character outside this list as literal text. A letter added here also
// needs a case in both switches, because their default branches skip the run with no output and no
// mismatch.
const char kPatternLetters[] = "yMdHhmsSWAtEeLlZz";

// The test for '\0' is needed because strchr also finds the terminating zero of the list, which
// would turn a NUL inside a pattern into a letter.
bool isPatternLetter(char c) { return c != '\0' && std::strchr(kPatternLetters, c) != nullptr; }

// Length of the run of one pattern letter starting at i; 0 when pattern[i]
// is not a pattern letter.
size_t runLength(const char* pattern, size_t size, size_t i) {
    // Reads pattern[i] before comparing with size, so the caller must ensure that i < size.
    if (!isPatternLetter(pattern[i])) return 0;
    size_t end = i + 1;
    while (end < size && pattern[end] == pattern[i]) ++end;
    return end - i;
}

// Decimal text of v, filled with leading zeros up to width; never cut.
void appendPadded(std::string& out, int32_t v, size_t width) {
    const std::string digits = Value(static_cast<int>(v)).toString();
    // The comparison guards the unsigned subtraction, which would wrap for text longer than width.
    // With width 2, 7 becomes "07" and 123 stays "123".
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

// Reduces whatever wday holds to 0..6, so the name tables are never read outside their bounds; 8
// gives 1.
size_t weekIndex(int32_t wday) { return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(wday)) % 7); }

// Wraps a month outside 1..12 around the year: 13 gives index 0 (January) and 0 gives 11
// (December). The subtraction is done in 64 bits so that the lowest int32_t value cannot overflow,
// and the negative remainder C++ can yield is lifted by 12.
size_t monthIndex(int32_t month) {
    int64_t m = (static_cast<int64_t>(month) - 1) % 12;
    if (m < 0) m += 12;
    return static_cast<size_t>(m);
}

// Writes a zone held in minutes; the run length selects the form. For -330, one letter gives "-5",
// two give "-05", three or more give "-0530" with Z and "-05:30" with z.
void appendZone(std::string& out, int32_t zone, char letter, size_t len) {
    // Widened before negation, since the lowest int32_t value has no positive counterpart in 32
    // bits.
    const int64_t minutes = zone < 0 ? -static_cast<int64_t>(zone) : zone;
    const int hours = static_cast<int>(minutes / 60);
    const int rest = static_cast<int>(minutes % 60);
    out += zone < 0 ? '-' : '+';
    if (len == 1) {
        out += Value(hours).toString();
        return;
    }
    out += Value(hours).toString("%02d");
    if (len == 2) return;
    if (letter == 'z') out += ':';
    out += Value(rest).toString("%02d");
}

// The characters [p, p + n) of text that lie inside it.
std::string take(const std::string& text, int64_t p, size_t n) {
    // substr throws when the start lies beyond the end, so such positions yield an empty string,
    // which callers then see as a mismatch. Near the end the result may be shorter than n.
    if (p < 0 || static_cast<uint64_t>(p) >= text.size()) return std::string();
    return text.substr(static_cast<size_t>(p), n);
}

// True when the whole piece is what toInt read: blanks, a sign, at least one
// digit and nothing else, within 32 bits (toInt gives 0 beyond them).
bool isWholeNumber(const std::string& piece, int value) {
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) ++i;
    const size_t firstDigit = i;
    bool nonZero = false;
    while (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') {
        if (piece[i] != '0') nonZero = true;
        ++i;
    }
    // A value of 0 counts only if every digit was zero: "00" passes, while a non-zero digit beside
    // a value of 0 means the conversion failed.
    return i > firstDigit && i == piece.size() && (value != 0 || !nonZero);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Appends to runs without clearing it and skips literal characters. "yyyy-MM" adds a run of length
// 4 at position 0 and one of length 2 at position 5.
void parseTimeFmtStr(const std::vector<char>& pattern, std::vector<std::shared_ptr<TimeFmtInfo>>& runs) {
    size_t i = 0;
    while (i < pattern.size()) {
        const size_t len = runLength(pattern.data(), pattern.size(), i);
        if (len == 0) {
            ++i;
            continue;
        }
        auto run = std::make_shared<TimeFmtInfo>();
        run->text.assign(pattern.data() + i, len);
        run->pos = i;
        runs.push_back(run);
        i += len;
    }
}

// Walks the pattern once, run by run, copying literals as they stand. Width is a minimum for
// numeric fields, so the output can be longer than the pattern.
std::string Time::format(const std::string& pattern) const {
    std::string out;
    out.reserve(pattern.size() + 16);
    size_t i = 0;
    while (i < pattern.size()) {
        const size_t len = runLength(pattern.data(), pattern.size(), i);
        if (len == 0) {
            out += pattern[i++];
            continue;
        }
        const char letter = pattern[i];
        switch (letter) {
            // Fewer than four letters count years from 2000, so 2024 gives "24" for yy; parse adds
            // the 2000 back for up to three letters.
            case 'y': appendPadded(out, len >= 4 ? year : static_cast<int32_t>(static_cast<int64_t>(year) - 2000), len); break;
            case 'M': appendPadded(out, month, len); break;
            case 'd': appendPadded(out, day, len); break;
            case 'H': appendPadded(out, hour, len); break;
            // Both midnight and noon come out as 0 here; only a t field tells them apart.
            case 'h': appendPadded(out, hour % 12, len); break;
            case 'm': appendPadded(out, minute, len); break;
            case 's': appendPadded(out, second, len); break;
            case 'S': appendPadded(out, millisecond, len); break;
            case 'W': appendPadded(out, wday, len); break;
            case 'A': appendPadded(out, isdst, len); break;
            // Two characters are written whatever the run length, which is why parse has to adjust
            // its shift for this field.
            case 't': out += static_cast<uint32_t>(hour) > 11 ? "PM" : "AM"; break;
            case 'E':
                // Only the exact length names a day; another length is copied as literal text, and
                // parse expects that same text back.
                if (len == 3) out += s_week_simp[weekIndex(wday)];
                else out.append(pattern, i, len);
                break;
            case 'e':
                if (len == 4) out += s_week_full[weekIndex(wday)];
                else out.append(pattern, i, len);
                break;
            case 'L':
                if (len == 3) out += s_mon_simp[monthIndex(month)];
                else out.append(pattern, i, len);
                break;
            case 'l':
                if (len == 4) out += s_mon_full[monthIndex(month)];
                else out.append(pattern, i, len);
                break;
            case 'Z':
            case 'z': appendZone(out, zone, letter, len); break;
            default: break;
        }
        i += len;
    }
    return out;
}

// Goes through the whole pattern even after a mismatch, so on false the object has still been
// reset and holds whatever fields were read. Text left over once the pattern is used up does not
// affect the result.
bool Time::parse(const std::string& text, const std::string& pattern) {
    // Saved ahead of the reset below, so that a pattern without a zone field leaves the object's
    // zone as it was.
    const int32_t keptZone = zone;
    const int32_t keptDst = isdst != 0 ? 1 : 0;
    static_cast<SystemTime&>(*this) = SystemTime();
    zone = keptZone;
    isdst = keptDst;

    // Each field sits at its pattern position plus the shift that the
    // variable-width fields before it have built up.
    int64_t shift = 0;
    // Only noted during the loop and applied after it, because the t field may stand before the
    // hour in the pattern.
    bool pm = false;
    bool twelveHour = false;
    bool matched = true;

    size_t i = 0;
    while (i < pattern.size()) {
        int64_t p = static_cast<int64_t>(i) + shift;
        const size_t len = runLength(pattern.data(), pattern.size(), i);
        if (len == 0) {
            // Past the end of text take returns an empty string, so a text that is too short fails
            // here without an out-of-range read.
            if (take(text, p, 1) != std::string(1, pattern[i])) matched = false;
            ++i;
            continue;
        }
        const char letter = pattern[i];
        switch (letter) {
            case 'y':
            case 'M':
            case 'd':
            case 'H':
            case 'h':
            case 'm':
            case 's':
            case 'S':
            case 'W':
            case 'A': {
                // Numeric fields take exactly as many characters as there are letters, so they
                // leave shift unchanged.
                const std::string piece = take(text, p, len);
                const int v = Value(piece).toInt();
                if (!isWholeNumber(piece, v)) matched = false;
                // Numbers too large for their field are folded, not reported: minute 75 is stored
                // as 15 and matched stays as it was.
                switch (letter) {
                    case 'y': year = len <= 3 ? static_cast<int32_t>(static_cast<int64_t>(v) + 2000) : v; break;
                    case 'M': month = v % 13; break;
                    case 'd': day = v % 32; break;
                    case 'H': hour = v % 24; break;
                    // 12 o'clock is hour 0 on the 12-hour dial; PM adds 12 below.
                    case 'h': hour = v % 12; twelveHour = true; break;
                    case 'm': minute = v % 60; break;
                    case 's': second = v % 60; break;
                    case 'S': millisecond = v % 1000; break;
                    case 'W': wday = v % 7; break;
                    default: break;  // A: read, not stored
                }
                break;
            }
            case 't': {
                std::string word;
                if (p >= 0 && static_cast<uint64_t>(p) < text.size()) {
                    // The word reaches to the next space or the end of text, whatever the run
                    // length, so anything that follows this field must be set off by a space.
                    const size_t end = text.find(' ', static_cast<size_t>(p));
                    word = text.substr(static_cast<size_t>(p), end == std::string::npos ? std::string::npos : end - p);
                }
                // For a single t and the word "PM" this adds 2 - 1 = 1, keeping later fields
                // aligned.
                shift += static_cast<int64_t>(word.size()) - static_cast<int64_t>(len);
                if (StringEx::iequals(word, "pm", 2))
                    pm = true;
                else if (!StringEx::iequals(word, "am", 2))
                    matched = false;
                break;
            }
            case 'E':
            case 'L': {
                if (len != 3) {
                    if (take(text, p, len) != pattern.substr(i, len)) matched = false;
                    break;
                }
                const std::string piece = take(text, p, 3);
                const char* const* names = letter == 'E' ? s_week_simp : s_mon_simp;
                const size_t count = letter == 'E' ? 7 : 12;
                size_t k = 0;
                while (k < count && !StringEx::iequals(piece, names[k], std::strlen(names[k]))) ++k;
                if (k == count) {
                    matched = false;
                } else if (letter == 'E') {
                    wday = static_cast<int32_t>(k);
                } else {
                    month = static_cast<int32_t>(k) + 1;
                }
                break;
            }
            case 'e':
            case 'l': {
                if (len != 4) {
                    if (take(text, p, len) != pattern.substr(i, len)) matched = false;
                    break;
                }
                const char* const* names = letter == 'e' ? s_week_full : s_mon_full;
                const size_t count = letter == 'e' ? 7 : 12;
                size_t k = 0;
                // No full name is the beginning of another, so the first hit is the only possible
                // one. The length test must come first, as the comparison works on a raw pointer
                // into text.
                for (; k < count; ++k) {
                    const size_t nameLen = std::strlen(names[k]);
                    if (p >= 0 && text.size() >= static_cast<uint64_t>(p) + nameLen &&
                        StringEx::iequals(text.data() + p, nameLen, names[k], nameLen)) {
                        // The pattern spends four letters on the name: "September" shifts later
                        // fields by +5, "May" by -1.
                        shift += static_cast<int64_t>(nameLen) - 4;
                        break;
                    }
                }
                if (k == count) {
                    matched = false;
                } else if (letter == 'e') {
                    wday = static_cast<int32_t>(k);
                } else {
                    month = static_cast<int32_t>(k) + 1;
                }
                break;
            }
            case 'Z':
            case 'z': {
                // A zone at the very start of the pattern takes a sign as well,
                // so that format's output always reads back.
                int sign = 1;
                const std::string signChar = take(text, p, 1);
                // The sign has no letter of its own in the pattern, so shift grows for the later
                // fields and p moves for the digits read next. Without a sign the zone is taken as
                // positive.
                if (signChar == "+" || signChar == "-") {
                    sign = signChar == "-" ? -1 : 1;
                    ++shift;
                    ++p;
                }
                int hours = 0;
                int minutes = 0;
                if (len <= 2) {
                    std::string piece = take(text, p, 2);
                    int v = Value(piece).toInt();
                    if (len == 1) {
                        // One letter: one or two digits. A second character that
                        // is no digit, or a value above 12, belongs to what follows.
                        if (v > 12 || piece.size() < 2 || !isDigit(piece[1])) {
                            piece = take(text, p, 1);
                            v = Value(piece).toInt();
                        } else {
                            ++shift;
                        }
                    }
                    if (!isWholeNumber(piece, v)) matched = false;
                    hours = v;
                } else if (letter == 'Z') {
                    const std::string piece = take(text, p, 4);
                    const int v = Value(piece).toInt();
                    // "0530" converts to 530, which splits into 530 / 100 = 5 hours and 530 % 100
                    // = 30 minutes. The size test rejects a text that ends early.
                    if (piece.size() != 4 || !isWholeNumber(piece, v) || v % 100 >= 60) matched = false;
                    hours = v / 100;
                    minutes = (v % 100) % 60;
                    shift += 4 - static_cast<int64_t>(len);
                } else {
                    const std::string piece = take(text, p, 5);
                    const std::vector<std::string> parts = StringEx::split(piece, ":");
                    const int h = parts.empty() ? 0 : Value(parts[0]).toInt();
                    const int m = parts.size() < 2 ? 0 : Value(parts[1]).toInt();
                    // The count is tested first, so parts[0] and parts[1] are touched only when
                    // both exist.
                    if (parts.size() != 2 || !isWholeNumber(parts[0], h) || !isWholeNumber(parts[1], m) || m >= 60)
                        matched = false;
                    hours = h;
                    minutes = m % 60;
                    // Five characters were read for len letters. With zzz and "+05:30" this adds 2
                    // to the 1 for the sign, so three letters cover six characters.
                    shift += 5 - static_cast<int64_t>(len);
                }
                // Hours are read modulo 13; a zone beyond 12 hours does not read.
                if (hours > 12 || hours < -12) matched = false;
                // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) =
                // -330.
                zone = sign * ((hours % 13) * 60 + minutes);
                break;
            }
            default: break;
        }
        i += len;
    }

    // PM matters only to an hour read with h; one read with H is already on the 24-hour clock. "03
    // PM" gives 15, and "12 PM" gives 0 + 12 = 12.
    if (pm && twelveHour) hour += 12;
    normalize_time(*this);
    return matched;
}

// Converts the wall clock to UTC and drops the fraction of a second, giving text such as
// "2024-03-05T07:08:09Z".
std::string Time::getUtcTimeString() {
    struct timeval tv = {0, 0};
    TimeInternal::wallClock(&tv, nullptr);
    const time_t seconds = tv.tv_sec;
    struct tm broken;
    // Keeps the fields defined even if gmtime_r fails and does not fill them.
    std::memset(&broken, 0, sizeof(broken));
    gmtime_r(&seconds, &broken);
    std::ostringstream out;
    // A new stream takes on the global locale; the classic one keeps the stamp independent of what
    // the program has set.
    out.imbue(std::locale::classic());
    out << std::put_time(&broken, "%Y-%m-%dT%H:%M:%SZ");
    return out.str();
}

}  // namespace Base
}  // namespace Public
