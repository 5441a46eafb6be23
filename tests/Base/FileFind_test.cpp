// File search checked against python's own listing (os.listdir keeps the
// folder's readdir order, os.stat follows links like the search does).

#include "Base/FileFind.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// Common form for the results of both searches, so that python's list and ours can be compared
// directly.
struct Match {
    std::string name;
    bool isDirectory = false;
    // Low 32 bits of the size, the same cut that the python script makes with its mask.
    uint32_t size = 0;
    bool operator==(const Match& o) const
    {
        return name == o.name && isDirectory == o.isDirectory && size == o.size;
    }
};

// Lets gtest print readable entries when two lists differ. It has to stay in the namespace of
// Match to be found.
std::ostream& operator<<(std::ostream& out, const Match& m)
{
    return out << "{" << m.name << (m.isDirectory ? " dir " : " file ") << m.size << "}";
}

// What python finds for each pattern: entries of folder, in listing order,
// whose whole name matches the pattern with "*" as the only wildcard, and
// that os.stat can examine. "P" starts each pattern's block; one line per
// match: hex name, 1/0 folder, size mod 2^32.
const char* const kPythonFind = R"(
import os, re, stat, sys
folder = os.fsencode(sys.argv[1])
names = os.listdir(folder)
for pattern in sys.argv[2:]:
    print('P')
    pattern = os.fsencode(pattern)
    rx = re.compile(b'.*'.join(re.escape(p) for p in pattern.split(b'*')), re.S)
    for name in names:
        if not rx.fullmatch(name):
            continue
        try:
            st = os.stat(os.path.join(folder, name))
        except OSError:
            continue
        print(name.hex() or '-', 1 if stat.S_ISDIR(st.st_mode) else 0, st.st_size & 0xffffffff)
)";

// Runs the script once for all patterns and returns one list per pattern, in the order given, so
// index i belongs to patterns[i].
std::vector<std::vector<Match>> pythonFind(const std::string& folder, const std::vector<std::string>& patterns)
{
    std::vector<std::string> args{folder};
    args.insert(args.end(), patterns.begin(), patterns.end());
    std::istringstream lines(TestSupport::runPython(kPythonFind, args));
    std::vector<std::vector<Match>> found;
    std::string hex;
    // Names travel as hex because >> splits at blanks and tabs, which some names contain. The
    // digits are printed in lower case, so a "P" can never be a name.
    while (lines >> hex) {
        if (hex == "P") {
            // The list is opened before any match is seen, so a pattern without matches keeps its
            // place as an empty list.
            found.emplace_back();
            continue;
        }
        Match m;
        int isDirectory = 0;
        lines >> isDirectory >> m.size;
        // Turns two digits into one byte: "6162" becomes "ab". The lone "-" printed for an empty
        // name is too short for a single round and leaves the name empty.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            m.name.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        m.isDirectory = isDirectory != 0;
        if (!found.empty()) found.back().push_back(m);
    }
    return found;
}

// Drains one search and returns its matches in the order they came. The prefix is the folder with
// its closing slash, which each path must start with.
std::vector<Match> ourFind(const std::string& pattern, const std::string& expectedPrefix)
{
    std::vector<Match> found;
    FileFind finder(pattern);
    // A null pointer marks the end of the search.
    while (std::shared_ptr<FileFind::FileFindInfo> info = finder.find()) {
        Match m;
        m.name = info->getFileName();
        m.isDirectory = info->isDirectory();
        m.size = info->getLength();
        EXPECT_EQ(info->getFilePath(), expectedPrefix + m.name);
        EXPECT_EQ(info->isNormal(), !m.isDirectory);
        // Expected false for all entries met here, even for ".hidden.core", whose name starts with
        // a dot.
        EXPECT_FALSE(info->isReadOnly());
        EXPECT_FALSE(info->isHidden());
        found.push_back(m);
    }
    // A search without matches lists the folder again on this call, which still finds nothing as
    // long as the folder has not changed.
    EXPECT_FALSE(finder.find()) << "an exhausted search stays exhausted";
    return found;
}

class FileFindTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Mixes upper and lower case, a leading dot, printf conversions, blanks, shell characters,
        // a tab and non-ASCII bytes, which the search must all take literally.
        const char* files[] = {"a.core", "b.core", "x.CORE", "core", ".hidden.core", "a.core.bak",
                               "100%d%s.core", "we ird & (x).core", "tab\there.core", "ab", "a", "ccore",
                               "\xe4\xb8\xad.core"};
        // Each file contains its own name, so the sizes differ: "ab" has 2 bytes, "a.core" has 6.
        for (const char* name : files) TestSupport::writeFile(dir.file(name), name);
        mkdir(dir.file("folder.core").c_str(), 0755);
        mkdir(dir.file("plain").c_str(), 0755);
        // The search follows links: this one cannot be examined and is left out, the next one
        // reports the 6 bytes of "a.core", and the last one counts as a folder.
        symlink("missing-target", dir.file("dangling.core").c_str());
        symlink("a.core", dir.file("good-link.core").c_str());
        symlink("plain", dir.file("dir-link.core").c_str());
    }
    // gtest builds a new fixture for each test, so files added by one test are not seen by
    // another.
    TestSupport::TempDir dir;
};

}  // namespace

TEST_F(FileFindTest, MatchesEqualPythonsListingForEveryPattern)
{
    // Covers repeated wildcards, wrong case, an empty pattern that matches nothing, and a last
    // pattern that needs backtracking to be decided.
    const std::vector<std::string> patterns = {"*",      "*.core", "a*",   "*c*o*r*e*", "x.CORE", "*.Core",
                                               "a.core", "**",     "*.core*", "core", "*ore",     "a*b",
                                               "",       "nothing*", "*%d*", "tab\t*",  "*a*a*a*a*a*b"};
    const std::vector<std::vector<Match>> expected = pythonFind(dir.path(), patterns);
    // The loop indexes expected by pattern, so a missing block must stop the test here.
    ASSERT_EQ(expected.size(), patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) {
        SCOPED_TRACE("pattern \"" + patterns[i] + "\"");
        // Comparing vectors checks the order too: matches have to come in the folder's listing
        // order.
        EXPECT_EQ(ourFind(dir.path() + "/" + patterns[i], dir.path() + "/"), expected[i]);
    }
    // 13 files, 2 folders and 3 links make the 18 entries.
    const std::vector<Match> everything = ourFind(dir.path() + "/*", dir.path() + "/");
    EXPECT_EQ(everything.size(), 17u) << "18 entries, the dangling link left out";
}

TEST_F(FileFindTest, RootFolderAndPatternsWithoutFolder)
{
    // The slash is folder and separator at once here, so paths must read "/name" with one slash.
    EXPECT_EQ(ourFind("/*", "/"), pythonFind("/", {"*"}).at(0));
    FileFind noFolder("*.core");
    EXPECT_FALSE(noFolder.find()) << "a pattern without \"/\" names no folder";
    // A folder that cannot be listed looks like one without matches: the first call gives null.
    FileFind missing(dir.file("no-such-folder") + "/*");
    EXPECT_FALSE(missing.find());
}

TEST_F(FileFindTest, SizeIsTheLowThirtyTwoBitsAndNamesAreCutAt254Bytes)
{
    const int fd = open(dir.file("big.img").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 4 GiB + 5 is 4294967301, whose low 32 bits are 5. Nothing but the length is set, so hardly
    // any disk space is used.
    ASSERT_EQ(ftruncate(fd, (4LL << 30) + 5), 0);  // sparse
    close(fd);
    FileFind big(dir.file("big.img"));
    std::shared_ptr<FileFind::FileFindInfo> info = big.find();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getLength(), 5u);

    const std::string longName = std::string(250, 'n') + ".core";  // 255 bytes, the longest a name can be
    TestSupport::writeFile(dir.file(longName), "x");
    FileFind cut(dir.path() + "/nnn*");
    info = cut.find();
    ASSERT_TRUE(info);
    // The last byte is cut off, so the reported name ends in ".cor"; the path below is built from
    // the same shortened name.
    EXPECT_EQ(info->getFileName(), longName.substr(0, 254));
    EXPECT_EQ(info->getFilePath(), dir.path() + "/" + longName.substr(0, 254));
}

TEST_F(FileFindTest, ListingIsTakenOnceButAFruitlessSearchListsAgain)
{
    FileFind later(dir.path() + "/*.late");
    EXPECT_FALSE(later.find());
    TestSupport::writeFile(dir.file("one.late"), "1");
    std::shared_ptr<FileFind::FileFindInfo> first = later.find();
    ASSERT_TRUE(first) << "a search that found nothing lists the folder again";
    EXPECT_EQ(first->getFileName(), "one.late");

    TestSupport::writeFile(dir.file("two.late"), "2");
    // The search has handed out a match, so its listing is final and "two.late" stays unseen.
    EXPECT_FALSE(later.find()) << "entries made after the listing are not seen";
    EXPECT_FALSE(later.find());

    // Entries that vanish after the listing are still handed out, and a
    // result outlives its search.
    std::shared_ptr<FileFind::FileFindInfo> kept;
    {
        FileFind both(dir.path() + "/*.late");
        // Listing order decides which of the two files comes first, so the last check of this test
        // looks at the folder part only.
        kept = both.find();
        ASSERT_TRUE(kept);
        unlink(dir.file("one.late").c_str());
        unlink(dir.file("two.late").c_str());
        // Both files are gone by now, so this result has to come from the listing and not from a
        // new look at the disk.
        EXPECT_TRUE(both.find());
        EXPECT_FALSE(both.find());
    }
    EXPECT_EQ(kept->getFilePath().substr(0, dir.path().size() + 1), dir.path() + "/");
}
