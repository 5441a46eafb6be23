// ctest-timeout: 180
//
// tools/install-deps.sh run twice at once on a machine that misses a
// package, as ./run.sh beside ./test.sh does. apt-get and dpkg-query are
// stand-ins (first in PATH) that act as apt does: a second apt-get update
// while one runs fails at once with apt's lists-lock message and exit 100.
// The scripts run in a mount namespace of their own with an empty
// /usr/sbin, so the policy-rc.d file they write touches nothing outside.

#include "Eventually.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using TestSupport::eventually;
using TestSupport::kHangMs;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {

const std::string kInstallDeps = std::string(QK_SOURCE_DIR) + "/tools/install-deps.sh";

// dpkg-query: a package is installed once apt-get has installed it (it is
// in "installed"), so every package is missing at first. apt-get: update
// holds the lists until the test lets it go (a file "go"; ten minutes at
// most, should the test be gone), and a second one meanwhile fails as apt's
// does; install logs its packages.
const char* kDpkgQuery = R"SH(#!/bin/sh
root=$(dirname "$0")
for p; do :; done
grep -qx "$p" "$root/installed" 2>/dev/null || exit 1
printf 'install ok installed'
)SH";

const char* kAptGet = R"SH(#!/bin/sh
root=$(dirname "$0")
case "$1" in
update)
  if ! mkdir "$root/lists.lock" 2>/dev/null; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
    exit 100
  fi
  echo update >> "$root/calls"
  end=$(($(date +%s) + 600))
  while [ ! -e "$root/go" ] && [ "$(date +%s)" -lt "$end" ]; do sleep 0.1; done
  rmdir "$root/lists.lock" ;;
install)
  echo install >> "$root/calls"
  shift
  while [ $# -gt 0 ]; do
    case "$1" in -o) shift ;; -*) ;; *) echo "$1" >> "$root/installed" ;; esac
    shift
  done ;;
esac
)SH";

// True while another process holds the lock (flock) on path. A lock taken
// here to find out goes again at once.
bool heldElsewhere(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool canRun()
{
    return ::geteuid() == 0 && runCommand("unshare -m true 2>&1") == "";
}

class InstallDeps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!canRun()) GTEST_SKIP() << "needs root and mount namespaces";
        bin = dir.file("bin");
        ::mkdir(bin.c_str(), 0755);
        TestSupport::writeFile(bin + "/dpkg-query", kDpkgQuery);
        TestSupport::writeFile(bin + "/apt-get", kAptGet);
        ::chmod((bin + "/dpkg-query").c_str(), 0755);
        ::chmod((bin + "/apt-get").c_str(), 0755);
        lock = dir.file("deps.lock");
    }

    // The script in a private mount namespace; its output into outFile.
    std::string scriptCommand(const std::string& outFile, const std::string& env = "") const
    {
        std::string inner = "mount -t tmpfs tmpfs /usr/sbin && PATH=" + shellQuote(bin) + ":$PATH QK_DEPS_LOCK=" +
                            shellQuote(lock) + " " + env + " " + shellQuote(kInstallDeps);
        return "unshare -m --propagation private sh -c " + shellQuote(inner) + " >" + shellQuote(outFile) + " 2>&1";
    }

    std::string read(const std::string& name) const { return runCommand("cat " + shellQuote(bin + "/" + name) + " 2>/dev/null"); }

    TestSupport::TempDir dir;
    std::string bin;
    std::string lock;
};

// Both runs succeed; the packages are installed once; the run that waited
// says so and finds nothing left to install.
TEST_F(InstallDeps, TwoRunsAtOnceTakeTurns)
{
    const std::string out1 = dir.file("out1"), out2 = dir.file("out2");
    // The second run starts once the first holds the lock and is updating;
    // the update ends once the second has said it waits.
    TestSupport::PeerProcess first({"sh", "-c", scriptCommand(out1)});
    ASSERT_TRUE(eventually([&] { return ::access((bin + "/lists.lock").c_str(), F_OK) == 0; }))
        << readFile(out1);
    TestSupport::PeerProcess second({"sh", "-c", scriptCommand(out2)});
    ASSERT_TRUE(eventually([&] { return readFile(out2).find("waiting for it") != std::string::npos; })) << readFile(out2);
    TestSupport::writeFile(bin + "/go", "");
    const int status1 = first.wait(kHangMs), status2 = second.wait(kHangMs);
    const std::string text1 = readFile(out1), text2 = readFile(out2);
    EXPECT_EQ(status1, 0) << text1;
    EXPECT_EQ(status2, 0) << text2;
    EXPECT_EQ(read("calls"), "update\ninstall\n");
    EXPECT_NE(read("installed").find("\ncurl\n"), std::string::npos);
    EXPECT_NE(text2.find("another run is installing packages; waiting for it"), std::string::npos) << text2;
    EXPECT_EQ(text2.find("Could not get lock"), std::string::npos) << text2;
}

// A lock held past the limit ends the run with a message naming the lock,
// and nothing is installed.
TEST_F(InstallDeps, LockHeldPastTheLimitEndsWithAClearMessage)
{
    // The holder takes the lock seconds late, as on a loaded machine (and
    // later than a hundred probes of it take here): the run starts once the
    // lock is held, however late that is. It holds it until the test ends.
    TestSupport::PeerProcess holder({"sh", "-c", "sleep 6 && exec flock \"$1\" sleep infinity", "holder", lock});
    ASSERT_TRUE(eventually([&] { return heldElsewhere(lock); }, kHangMs, 20)) << "the holder never took the lock";
    const std::string out = dir.file("out");
    int status = -1;
    runCommand("timeout 120 sh -c " + shellQuote(scriptCommand(out, "QK_DEPS_LOCK_WAIT_SEC=1")), &status);
    const std::string text = readFile(out);
    EXPECT_NE(status, 0) << text;
    EXPECT_NE(text.find("gave up after 1 s: another run of tools/install-deps.sh still holds " + lock), std::string::npos)
        << text;
    EXPECT_EQ(read("calls"), "");
}

}  // namespace
