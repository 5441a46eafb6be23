// ctest-timeout: 60
#include "TestSupport.h"

#include "Socket/HTTPMediaType.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Public::Network::HTTPMediaType;

// Checks the two lookups of HTTPMediaType: the type for a file name and the text for a date. The
// type follows the part after the last dot of the last path component in any letter case, so
// "archive.tar.gz" is looked up as "gz", and an unlisted or absent extension gives
// application/octet-stream. Dates are compared with what Python's email.utils prints.
TEST(HTTPMediaType, FileNames)
{
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.HTML", "text/html"},
        {"movie.MP4", "video/mp4"},
        {"/var/www/a.b/clip.ts", "video/mp2t"},
        {"list.m3u8", "application/vnd.apple.mpegurl"},
        {"app.js", "application/x-javascript"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"pack.war", "application/java-archive "},
        {"pack.jar", "application/java-archive"},
        {"song.ogg", "audio/ogg "},
        {"song.m4a", "audio/x-m4"},
        {"photo.JpEg", "image/jpeg"},
        {"x.3gp", "video/3gpp"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.type, HTTPMediaType::getFileMediaType(c.name)) << c.name;
}

TEST(HTTPMediaType, DatesAgreeWithPython)
{
    // Among these are 29 February 2000 (951782400), the last second a signed 32-bit time can hold
    // (2147483647) and the start of 2100, which lies past it.
    const unsigned long times[] = {0, 784111777, 951782400, 1700000000, 2147483647, 4102444800};
    std::string ours;
    std::vector<std::string> args;
    for (unsigned long t : times) {
        // The line feed matches the one Python's print adds, so both outputs compare as whole
        // texts.
        ours += HTTPMediaType::getGMTTimeString(t) + "\n";
        args.push_back(std::to_string(t));
    }
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", HTTPMediaType::getGMTTimeString(0));
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", HTTPMediaType::getGMTTimeString(784111777));
    const std::string python = TestSupport::runPython(
        "import sys, email.utils\n"
        "for t in sys.argv[1:]: print(email.utils.formatdate(int(t), usegmt=True))\n",
        args);
    EXPECT_EQ(python, ours);
}
