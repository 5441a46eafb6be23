// ctest-labels: threaded
#include "Base/PrintLog.h"
#include "Base/SharedBufferRegistry.h"

#include "ConsoleHold.h"
#include "Eventually.h"
#include "LogEntries.h"
#include "TestSupport.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::StdStreamCapture;
using Collector = TestSupport::LogEntries;

namespace {

// Most tests read the coloured console form through a pipe, where the
// default would print the plain one; PlainConsoleHasOneEntryALine reads both.
const bool kColourConsole = (setlogconsolestyle(LogConsoleStyle_Colour), true);

// Calls printer directly with ready-made values, so these tests bypass the packing done by the log
// macros. The function name is the same for every call; tests that check funcName must call
// printer or a macro themselves.
void log(LOG_Level level, const char* file, int line, const char* fmt, const std::vector<Value>& values = {})
{
    printer(level, file, "someFunction", line, fmt, values);
}

// "yyyy-MM-dd HH:mm:ss.SSS": digits where the pattern has letters.
bool isTimeText(const std::string& text)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    // The length check comes first because the loop indexes text by positions of shape. A full
    // time text has 23 characters, a number ConsoleLineIsByteExact relies on as well.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // A 'd' in shape accepts one decimal digit, and other characters must match exactly. The
        // cast is needed because isdigit is undefined for negative char values.
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

TEST(PrintLog, ConsoleLineIsByteExact)
{
    Collector collector;
    StdStreamCapture capture(stdout);
    log(LOG_Level_INFO, "/src/Base/Semaphore.cpp", 148, "ready");
    std::shared_ptr<LogPrintInfo> info = collector.entry("ready");
    const std::string output = capture.finish();

    EXPECT_TRUE(isTimeText(info->timeText)) << info->timeText;
    EXPECT_EQ(info->printText, "INFO - ready  [Semaphore.cpp:148]");
    // The time cannot be known in advance, so the expected line borrows it from the collected
    // entry. That is why the time's shape is checked separately above, and why the line is read
    // once more below without the entry.
    const std::string expected =
        "\33[32;40m" + info->timeText + " [" + std::to_string(getpid()) + "] INFO - ready  [Semaphore.cpp:148]\r\n\33[0m";
    EXPECT_EQ(output, expected);

    // The same line read field by field, independently of the entry.
    const std::string colour = "\x1b[32;40m";
    ASSERT_EQ(output.compare(0, colour.size(), colour), 0);
    EXPECT_TRUE(isTimeText(output.substr(colour.size(), 23)));
    // The colour sequence is 8 bytes and the time 23, so " [" must start at offset 31. With pid
    // 4242 the digits start at 33, pidEnd is 37, and the length taken is 37 - 31 - 2 = 4.
    const size_t pidBegin = colour.size() + 23;
    ASSERT_EQ(output.compare(pidBegin, 2, " ["), 0);
    const size_t pidEnd = output.find("] ", pidBegin);
    // Must be an ASSERT: substr throws when its start is npos, so the test has to stop here if the
    // bracket is absent.
    ASSERT_NE(pidEnd, std::string::npos);
    EXPECT_EQ(output.substr(pidBegin + 2, pidEnd - pidBegin - 2), std::to_string(getpid()));
    EXPECT_EQ(output.substr(pidEnd), "] INFO - ready  [Semaphore.cpp:148]\r\n\x1b[0m");
}

TEST(PrintLog, LevelWordsAndColours)
{
    struct Case {
        int level;
        const char* word;
        int colour;
    };
    // The last two rows are levels below the named ones. They still pass the filter, which only
    // cuts off levels above the print level, and they get an empty word and colour 0.
    const Case cases[] = {{1, "FATAL", 35}, {2, "ERROR", 31}, {3, "WARN", 33}, {4, "INFO", 32},
                          {5, "TRACE", 37}, {6, "DEBUG", 36}, {0, "", 0},      {-3, "", 0}};
    Collector collector;
    StdStreamCapture capture(stdout);
    for (const Case& c : cases) {
        log(static_cast<LOG_Level>(c.level), "a.cpp", 7, "level %d", {Value(c.level)});
    }
    // Above the print level (6): no entry at all.
    log(static_cast<LOG_Level>(7), "a.cpp", 7, "level 7");
    log(static_cast<LOG_Level>(100), "a.cpp", 7, "level 100");
    log(LOG_Level_DEBUG, "a.cpp", 7, "end");
    auto entries = collector.waitFor("end");
    const std::string output = capture.finish();

    // Eight table rows plus "end"; levels 7 and 100 left no entry. The ASSERT also protects the
    // indexing of entries below.
    ASSERT_EQ(entries.size(), 9u);
    std::string expected;
    for (size_t i = 0; i < 8; ++i) {
        const Case& c = cases[i];
        const LogPrintInfo& info = *entries[i];
        const std::string message = "level " + std::to_string(c.level);
        EXPECT_EQ(info.level, c.level);
        EXPECT_EQ(info.levelName, c.word);
        EXPECT_EQ(info.message, message);
        EXPECT_EQ(info.printText, std::string(c.word) + " - " + message + "  [a.cpp:7]");
        // For level 0 this yields the prefix "\33[0;40m" and the text " - level 0  [a.cpp:7]": the
        // separator stays even though the level word is empty.
        expected += "\33[" + std::to_string(c.colour) + ";40m" + info.timeText + " [" + std::to_string(getpid()) +
                    "] " + info.printText + "\r\n\33[0m";
    }
    expected += "\33[36;40m" + entries[8]->timeText + " [" + std::to_string(getpid()) + "] DEBUG - end  [a.cpp:7]\r\n\33[0m";
    EXPECT_EQ(output, expected);
}

// In the plain form a CR LF pair becomes one space, while a lone CR or LF becomes one space each,
// so "a\n\nb" prints with two. The coloured form leaves inner line breaks alone and ends in CR LF
// and a colour reset.
TEST(PrintLog, PlainConsoleHasOneEntryALine)
{
    ASSERT_TRUE(kColourConsole);
    struct Case {
        LogConsoleStyle style;
        const char* fmt;
        const char* printed;  // the console line after "] "
    };
    // Standard output is a pipe here: Auto prints the plain form.
    const Case cases[] = {
        {LogConsoleStyle_Auto, "one\r\ntwo\nthree\rfour", "INFO - one two three four  [p.cpp:3]\n"},
        {LogConsoleStyle_Plain, "a\n\nb", "INFO - a  b  [p.cpp:3]\n"},
        {LogConsoleStyle_Colour, "x\r\ny", "INFO - x\r\ny  [p.cpp:3]\r\n\33[0m"},
    };
    for (const Case& c : cases) {
        setlogconsolestyle(c.style);
        Collector collector;
        StdStreamCapture capture(stdout);
        log(LOG_Level_INFO, "p.cpp", 3, c.fmt);
        log(LOG_Level_DEBUG, "a.cpp", 7, "end");
        auto entries = collector.waitFor("end");
        const std::string output = capture.finish();
        // The colour style is restored before the first ASSERT, since a failing ASSERT leaves the
        // function at once and would pass this case's style on to the following tests.
        setlogconsolestyle(LogConsoleStyle_Colour);
        ASSERT_EQ(entries.size(), 2u);

        const std::string head = entries[0]->timeText + " [" + std::to_string(getpid()) + "] ";
        const std::string colour = c.style == LogConsoleStyle_Colour ? "\33[32;40m" : "";
        ASSERT_EQ(output.compare(0, colour.size() + head.size(), colour + head), 0) << output;
        // Cuts exactly as many bytes as the expected text has, because the line of the "end" entry
        // follows in the same output.
        const std::string first = output.substr(colour.size() + head.size(), std::string(c.printed).size());
        EXPECT_EQ(first, c.printed) << static_cast<int>(c.style);
        if (c.style != LogConsoleStyle_Colour) {
            EXPECT_EQ(output.find('\33'), std::string::npos) << output;
            EXPECT_EQ(output.find('\r'), std::string::npos) << output;
            // Two entries, two lines.
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 2) << output;
        }
    }
}

TEST(PrintLog, EntryFields)
{
    struct Case {
        LOG_Level level;
        const char* file;
        int line;
        const char* fmt;
        std::vector<Value> values;
        const char* fileName;
        const char* message;
        const char* printText;
    };
    // The rows show that CR and LF are stripped from the end in any mix but kept inside the
    // message, that the file name starts after the last slash or backslash and may be empty, and
    // that percent signs arriving through a value are not expanded again when printText is built.
    const Case cases[] = {
        {LOG_Level_WARN, "x.cpp", 1, "\r\n", {}, "x.cpp", "", "WARN -   [x.cpp:1]"},
        {LOG_Level_INFO, "/a/b.cpp", 2, "crlf twice\r\n\r\n", {}, "b.cpp", "crlf twice", "INFO - crlf twice  [b.cpp:2]"},
        {LOG_Level_INFO, "/a/b.cpp", 3, "mixed\n\r\n\r", {}, "b.cpp", "mixed", "INFO - mixed  [b.cpp:3]"},
        {LOG_Level_INFO, "/a/b.cpp", 4, "inner\r\nkept", {}, "b.cpp", "inner\r\nkept", "INFO - inner\r\nkept  [b.cpp:4]"},
        {LOG_Level_ERROR, "C:\\src\\a.cpp", 5, "back", {}, "a.cpp", "back", "ERROR - back  [a.cpp:5]"},
        {LOG_Level_ERROR, "src/dir/", 6, "trailing", {}, "", "trailing", "ERROR - trailing  [:6]"},
        {LOG_Level_DEBUG, "/x/mixed\\sep/f.h", 7, "%s=%d %u%%", {Value("key"), Value(-42), Value(7u)}, "f.h",
         "key=-42 7%", "DEBUG - key=-42 7%  [f.h:7]"},
        {LOG_Level_DEBUG, "f.cpp", -1, "%s", {Value("50% %d %s")}, "f.cpp", "50% %d %s",
         "DEBUG - 50% %d %s  [f.cpp:-1]"},
    };
    Collector collector;
    StdStreamCapture capture(stdout);
    for (const Case& c : cases) printer(c.level, c.file, "fn", c.line, c.fmt, c.values);
    // Logged last as a marker: the queue keeps order, so once "end" has been collected the eight
    // entries before it have been too, and entries[i] belongs to cases[i].
    log(LOG_Level_DEBUG, "a.cpp", 7, "end");
    auto entries = collector.waitFor("end");
    capture.finish();

    ASSERT_EQ(entries.size(), 9u);
    for (size_t i = 0; i < 8; ++i) {
        const Case& c = cases[i];
        const LogPrintInfo& info = *entries[i];
        EXPECT_EQ(info.fileName, c.fileName) << i;
        EXPECT_EQ(info.funcName, "fn") << i;
        EXPECT_EQ(info.line, c.line) << i;
        EXPECT_EQ(info.message, c.message) << i;
        EXPECT_EQ(info.printText, c.printText) << i;
        // The text must come from the entry's own time field, not from a second reading of the
        // clock, which could differ by a millisecond.
        EXPECT_EQ(info.timeText, info.time.format("yyyy-MM-dd HH:mm:ss.SSS")) << i;
    }
}

TEST(PrintLog, OnlyCrLfMessagePrintsBlankMessage)
{
    Collector collector;
    StdStreamCapture capture(stdout);
    log(LOG_Level_WARN, "x.cpp", 1, "\r\n");
    log(LOG_Level_DEBUG, "a.cpp", 7, "end");
    auto entries = collector.waitFor("end");
    const std::string output = capture.finish();
    ASSERT_EQ(entries.size(), 2u);
    // The cut ends just after the first colour reset, whose sequence is 4 bytes long, and so
    // leaves out the "end" line. The empty message shows as three spaces: one from " - " and two
    // before the bracket.
    EXPECT_EQ(output.substr(0, output.find("\33[0m") + 4),
              "\33[33;40m" + entries[0]->timeText + " [" + std::to_string(getpid()) + "] WARN -   [x.cpp:1]\r\n\33[0m");
}

TEST(PrintLog, LongMessagesAreCutByTheFormatEngine)
{
    Collector collector;
    StdStreamCapture capture(stdout, true);
    const std::string longText(20000, 'x');
    log(LOG_Level_INFO, "a.cpp", 1, "%s", {Value(longText)});
    log(LOG_Level_DEBUG, "a.cpp", 7, "end");
    auto entries = collector.waitFor("end");
    capture.finish();

    ASSERT_EQ(entries.size(), 2u);
    const LogPrintInfo& info = *entries[0];
    // The exact cut length is left open: anything from 10201 to 10239 characters passes, provided
    // the message is an unbroken prefix of the 20000 characters logged.
    EXPECT_LT(info.message.size(), 10240u);
    EXPECT_GT(info.message.size(), 10200u);
    EXPECT_EQ(info.message, longText.substr(0, info.message.size()));
    // The head is cut the same way; the tail is still added.
    const std::string head = "INFO - " + info.message;
    const std::string tail = "  [a.cpp:1]";
    // The sizes are unsigned, so the subtractions below would wrap around if printText were
    // shorter than the tail. This ASSERT rules that out.
    ASSERT_GT(info.printText.size(), tail.size());
    EXPECT_EQ(info.printText.substr(info.printText.size() - tail.size()), tail);
    EXPECT_EQ(head.substr(0, info.printText.size() - tail.size()), info.printText.substr(0, info.printText.size() - tail.size()));
    EXPECT_LT(info.printText.size() - tail.size(), 10240u);
}

// The text of one console line, between "] " and the CR LF.
std::string lineText(const std::string& output)
{
    // The first "] " is the one closing the pid, as neither the colour sequence nor the time
    // contains a bracket.
    const size_t begin = output.find("] ");
    const size_t end = output.find("\r\n\33[0m");
    // Output without both markers in this order gives an empty string, so the caller's comparison
    // fails instead of substr throwing or taking a wrong range.
    if (begin == std::string::npos || end == std::string::npos || end < begin) return std::string();
    return output.substr(begin + 2, end - begin - 2);
}

// The entry handed to hooks stays UTF-8 while the console bytes are GBK. The check converts the
// captured bytes back with the iconv tool, so it does not depend on the library's own converter.
TEST(PrintLog, ConsoleTextIsGbk)
{
    TestSupport::TempDir dir;
    Collector collector;
    StdStreamCapture capture(stdout);
    log(LOG_Level_INFO, "/src/中文.cpp", 12, "中文日志 %s，完成", {Value("测试")});
    auto info = collector.entry("中文日志 测试，完成");
    const std::string output = capture.finish();

    EXPECT_EQ(info->printText, "INFO - 中文日志 测试，完成  [中文.cpp:12]");
    const std::string text = lineText(output);
    EXPECT_NE(text, info->printText);  // converted, not UTF-8
    TestSupport::writeFile(dir.file("line.txt"), text);
    // Starts at a failing value, so the check for 0 passes only if runCommand stores a successful
    // status.
    int status = -1;
    const std::string utf8 =
        TestSupport::runCommand("iconv -f CP936 -t UTF-8 " + TestSupport::shellQuote(dir.file("line.txt")), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(utf8, info->printText);
}

// Neither U+1F600 nor U+00C9 can be written in GBK. The line must then come out as the unchanged
// UTF-8 of printText, with no replacement characters and no lost text.
TEST(PrintLog, TextWithoutGbkFormIsPrintedAsUtf8)
{
    Collector collector;
    StdStreamCapture capture(stdout);
    log(LOG_Level_INFO, "a.cpp", 3, "smile \xF0\x9F\x98\x80 and \xC3\x89");
    auto info = collector.entry("smile \xF0\x9F\x98\x80 and \xC3\x89");
    const std::string output = capture.finish();
    EXPECT_EQ(lineText(output), info->printText);
    EXPECT_EQ(info->printText, "INFO - smile \xF0\x9F\x98\x80 and \xC3\x89  [a.cpp:3]");
}

TEST(PrintLog, LevelFilterMakesNoEntryAboveTheLevel)
{
    Collector collector;
    StdStreamCapture capture(stdout);
    setprintloglevel(LOG_Level_WARN);
    for (int level = 1; level <= 6; ++level) log(static_cast<LOG_Level>(level), "a.cpp", level, "filtered %d", {Value(level)});
    log(static_cast<LOG_Level>(0), "a.cpp", 0, "level zero");
    // The marker uses FATAL because the DEBUG level used for it elsewhere would be filtered out
    // here, and waitFor would wait for an entry that was never made.
    log(LOG_Level_FATAL, "a.cpp", 9, "end");
    auto entries = collector.waitFor("end");
    setprintloglevel(LOG_Level_DEBUG);
    const std::string output = capture.finish();

    std::vector<std::string> messages;
    for (auto& entry : entries) messages.push_back(entry->message);
    EXPECT_EQ(messages, (std::vector<std::string>{"filtered 1", "filtered 2", "filtered 3", "level zero", "end"}));
    EXPECT_EQ(output.find("filtered 4"), std::string::npos);
    EXPECT_NE(output.find("filtered 3"), std::string::npos);

    // Level 0 passes every filter from 0 up, as "level zero" did above. Only a negative print
    // level drops it, since 0 is greater than -1.
    setprintloglevel(static_cast<LOG_Level>(-1));
    log(static_cast<LOG_Level>(0), "a.cpp", 0, "dropped zero");
    setprintloglevel(LOG_Level_DEBUG);
    log(LOG_Level_DEBUG, "a.cpp", 9, "end2");
    entries = collector.waitFor("end2");
    EXPECT_EQ(entries.back()->message, "end2");
    // The collector still holds the entries of the first half, so "end" directly before "end2"
    // proves that "dropped zero" made no entry in between.
    EXPECT_EQ(entries[entries.size() - 2]->message, "end");
}

// What named hooks were called with, as "name:message"; shared with the
// hooks, which may run once more after they are removed.
struct HookCalls {
    // Guards calls, which hooks append to on the console thread while the test thread counts or
    // takes them.
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(call);
    }
    size_t countEndingIn(const std::string& end)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Compares only the tail of each call, so ":after" counts that message for every hook
        // name. The size test comes first because the unsigned subtraction would wrap for a call
        // shorter than end.
        return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
            return call.size() >= end.size() && call.compare(call.size() - end.size(), end.size(), end) == 0;
        });
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        // Swapping under the lock hands over what was recorded and leaves calls empty, so a later
        // take returns only newer calls.
        out.swap(calls);
        return out;
    }
    static LogPrinterProc hook(const std::shared_ptr<HookCalls>& calls, const std::string& name)
    {
        // The hook holds its own shared_ptr, so a call that arrives after removal, or after the
        // test body has returned, still writes to a living object.
        return LogPrinterProc([calls, name](const std::shared_ptr<LogPrintInfo>& info) {
            calls->add(name + ":" + info->message);
        });
    }
};

TEST(PrintLog, HooksRunInKeyOrderAndCanBeReplacedAndRemoved)
{
    auto calls = std::make_shared<HookCalls>();
    // Hooks are keyed by address, and elements of one array have ascending addresses. That gives
    // the order a, b, c a fixed meaning even though registration below runs c, a, b.
    char keys[3];
    auto hook = [calls](const std::string& name) { return HookCalls::hook(calls, name); };

    Collector collector;  // registered first, but its key compares by address like the others
    StdStreamCapture capture(stdout, true);
    setlogprinter(&keys[2], hook("c"));
    setlogprinter(&keys[0], hook("a"));
    setlogprinter(&keys[1], hook("b-old"));
    setlogprinter(&keys[1], hook("b"));
    cleanlogprinter(&keys[2] + 1);  // never registered: nothing happens
    log(LOG_Level_INFO, "a.cpp", 1, "one");
    // Each wait comes before the next removal, so the entry is no longer queued when the set of
    // hooks changes.
    collector.waitFor("one");
    cleanlogprinter(&keys[0]);
    log(LOG_Level_INFO, "a.cpp", 1, "two");
    collector.waitFor("two");
    cleanlogprinter(&keys[1]);
    cleanlogprinter(&keys[2]);
    log(LOG_Level_INFO, "a.cpp", 1, "three");
    collector.waitFor("three");
    capture.finish();

    // "b-old" never appears because the second registration under the same key replaced it, and
    // "three" has no calls because all three keys were gone by then.
    EXPECT_EQ(calls->take(), (std::vector<std::string>{"a:one", "b:one", "c:one", "b:two", "c:two"}));
}

// Entries wait while the console thread is held; the hooks change meanwhile.
// A key sees what was queued from its registration on, whatever the hook
// map holds when the entry is handed over.
TEST(PrintLog, HooksSeeTheEntriesQueuedWhileTheyAreRegistered)
{
    auto calls = std::make_shared<HookCalls>();
    char keys[4];
    Collector collector;
    StdStreamCapture capture(stdout, true);
    TestSupport::ConsoleHold console;
    setlogprinter(&keys[0], HookCalls::hook(calls, "kept"));
    setlogprinter(&keys[1], HookCalls::hook(calls, "replaced-old"));
    setlogprinter(&keys[2], HookCalls::hook(calls, "readded-old"));
    // From here on entries only pile up, so the changes below are certain to happen while "before"
    // is still waiting.
    ASSERT_TRUE(console.hold());

    log(LOG_Level_INFO, "a.cpp", 1, "before");
    // Replacing a hook keeps its key's registration, so the new hook also receives "before".
    // Removing a key and adding it again, as done with keys[2] next, starts a new registration
    // that sees only what is queued afterwards.
    setlogprinter(&keys[1], HookCalls::hook(calls, "replaced"));
    cleanlogprinter(&keys[2]);
    setlogprinter(&keys[2], HookCalls::hook(calls, "readded"));
    setlogprinter(&keys[3], HookCalls::hook(calls, "added"));
    log(LOG_Level_INFO, "a.cpp", 2, "after");
    console.open();
    collector.waitFor("after");
    // The collector's hook may come before the others in key order.
    EXPECT_TRUE(TestSupport::eventually([&] { return calls->countEndingIn(":after") >= 4; }));
    capture.finish();
    // The keys are addresses in a local array, so their hooks are removed before the array goes
    // out of scope and its addresses can be reused.
    for (char& key : keys) cleanlogprinter(&key);

    // The entry held in hand was handed the hooks of its time; not the point here.
    std::vector<std::string> got = calls->take();
    got.erase(std::remove_if(got.begin(), got.end(),
                             [](const std::string& call) { return call.find(":hold") != std::string::npos; }),
              got.end());
    // Entries come out in queue order, and within one entry the hooks run in key order. There is
    // no "readded:before" or "added:before", as those registrations came after that entry.
    EXPECT_EQ(got, (std::vector<std::string>{"kept:before", "replaced:before", "kept:after", "replaced:after",
                                             "readded:after", "added:after"}));
}

TEST(PrintLog, EntriesBeyondTheQueueCapAreDropped)
{
    // The console thread is held inside a hook while 10002 entries are
    // queued; the last one finds 10001 waiting and is dropped.
    Collector collector;
    StdStreamCapture capture(stdout, true);
    TestSupport::ConsoleHold console("block");
    ASSERT_TRUE(console.hold());
    for (int i = 0; i < 10002; ++i) log(LOG_Level_DEBUG, "a.cpp", 2, "n%d", {Value(i)});
    console.open();
    // The queue must drain before "after" is logged, or that entry could meet a full queue and be
    // dropped itself. The wait is for n10000 because n10001 never arrives.
    collector.waitFor("n10000");
    log(LOG_Level_INFO, "a.cpp", 3, "after");
    auto entries = collector.waitFor("after");
    capture.finish();

    // "block", n0 to n10000 and "after" make 1 + 10001 + 1 = 10003 entries. The leading "block" is
    // also why message i sits at index i + 1.
    ASSERT_EQ(entries.size(), 10003u);
    EXPECT_EQ(entries.front()->message, "block");
    for (int i = 0; i <= 10000; ++i) ASSERT_EQ(entries[i + 1]->message, "n" + std::to_string(i));
    EXPECT_EQ(entries.back()->message, "after");
}

TEST(PrintLog, PackersMakeOneValuePerArgument)
{
    enum Colour { Red = 3 };
    int object = 0;
    std::vector<Value> values;
    // Covers one argument of each supported kind. The two long long values do not fit in 32 bits,
    // so narrowing on the way would change their text.
    processValues(values, "text", std::string("str"), -5, 7u, (long long)-9000000000LL,
                  (unsigned long long)18000000000ULL, true, 2.5, Red, 'c');
    std::vector<std::string> texts;
    for (auto& value : values) texts.push_back(value.toString());
    // The bool's text is compared with itself, which leaves its wording open; its type and value
    // are checked below instead. The enum appears as its number, and the char as a character
    // rather than a code.
    EXPECT_EQ(texts, (std::vector<std::string>{"text", "str", "-5", "7", "-9000000000", "18000000000",
                                               values[6].toString(), "2.500000", "3", "c"}));
    EXPECT_EQ(values[0].type(), Value::Type_String);
    EXPECT_EQ(values[4].type(), Value::Type_Int64);
    EXPECT_EQ(values[6].type(), Value::Type_Bool);
    EXPECT_TRUE(values[6].toBool());

    std::vector<Value> first;
    // The first argument is the format and makes no value, so three arguments give two values. Its
    // placeholders are not looked at here.
    processFristValues(first, "ignored %p %d", static_cast<const void*>(&object), 4);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].toPointer(), &object);
    EXPECT_EQ(first[1].toInt(), 4);

    std::vector<Value> none;
    processFristValues(none, "no arguments");
    EXPECT_TRUE(none.empty());
}

TEST(PrintLog, LogMacrosCarryTheCallSite)
{
    Collector collector;
    StdStreamCapture capture(stdout, true);
    // The expected number is that of the line directly below, so loginfo must stay there; anything
    // inserted between the two breaks the line check.
    const int line = __LINE__ + 1;
    loginfo("macro %s %d", "call", 42);
    logdebug("macro without arguments");
    auto info = collector.entry("macro call 42");
    auto bare = collector.entry("macro without arguments");
    capture.finish();

    EXPECT_EQ(info->level, LOG_Level_INFO);
    EXPECT_EQ(info->fileName, "PrintLog_test.cpp");
    // TestBody is the method that the TEST macro of GoogleTest defines around this block, so it is
    // the function name seen at the call site.
    EXPECT_EQ(info->funcName, "TestBody");
    EXPECT_EQ(info->line, line);
    EXPECT_EQ(bare->level, LOG_Level_DEBUG);
}

TEST(PrintLog, ConcurrentCallersKeepEachCallersOrder)
{
    Collector collector;
    StdStreamCapture capture(stdout, true);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t] {
            // The caller's number travels in the line field as well as in the message, which lets
            // the check below sort entries by caller without parsing text.
            for (int i = 0; i < 200; ++i) log(LOG_Level_DEBUG, "a.cpp", t, "t%d-%d", {Value(t), Value(i)});
        });
    }
    // Joining first guarantees that "end" is queued after every caller's last entry, which makes
    // it a valid marker for all 800.
    for (auto& caller : callers) caller.join();
    log(LOG_Level_DEBUG, "a.cpp", 9, "end");
    auto entries = collector.waitFor("end");
    capture.finish();

    ASSERT_EQ(entries.size(), 801u);
    int next[4] = {0, 0, 0, 0};
    // The condition skips the final "end" entry; writing it as i + 1 also avoids subtracting from
    // an unsigned size.
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        const int t = entries[i]->line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 4);
        // Each caller has its own counter, so callers may interleave freely: with next[2] at 5,
        // the next entry from caller 2 must be "t2-5", whatever the others logged in between.
        EXPECT_EQ(entries[i]->message, "t" + std::to_string(t) + "-" + std::to_string(next[t]));
        ++next[t];
    }
}

// Atomic because a buffer could be allocated on the console thread as well as on the logging one.
std::atomic<int> gBufferAllocations{0};

void* countingMalloc(size_t size)
{
    ++gBufferAllocations;
    return malloc(size);
}

// The buffer memory report logs while it holds the buffer registry lock, so
// neither a log call nor the console thread may make a SharedBuffer.
TEST(PrintLog, LoggingMakesNoSharedBuffer)
{
    Collector collector;
    StdStreamCapture capture(stdout, true);
    // Installed only after the collector and the capture exist, so whatever their setup allocates
    // is not counted against logging.
    SharedBufferMalloc previous = setSharedBufferMalloc(countingMalloc);
    const SharedBufferRegistrySnapshot before = sharedBufferRegistrySnapshot();
    log(LOG_Level_INFO, "a.cpp", 1, "%s %s %d %f %p 中文", {Value("text"), Value(std::string(5000, 'y')), Value(3),
                                                         Value(1.5), Value(static_cast<const void*>(&collector))});
    log(LOG_Level_INFO, "a.cpp", 1, "end");
    // The console thread must have gone past the first entry before the second snapshot is taken
    // and the allocator is put back, otherwise its share of the work would go unobserved.
    collector.waitFor("end");
    const SharedBufferRegistrySnapshot after = sharedBufferRegistrySnapshot();
    setSharedBufferMalloc(previous);
    capture.finish();

    // The counter also catches a buffer that was made and released again between the two
    // snapshots, which would leave their count and size equal.
    EXPECT_EQ(gBufferAllocations.load(), 0);
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.size, before.size);
}

}  // namespace
