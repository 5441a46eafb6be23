// ctest-labels: threaded
// ctest-timeout: 300
// What a child process holds, whichever way it is started: none of the
// descriptors the library opened (listener, accepted and connected TCP,
// TLS, UDP, File, the output pipe of a Process), so that a child that
// outlives its parent, such as the delayed killer's sleep, keeps no port
// or file open. What the caller opened inheritable itself still reaches a
// shell command.
#include "Base/BaseSystem.h"
#include "Base/File.h"
#include "Base/Process.h"
#include "Base/SystemCall.h"
#include "Socket/TCPServer.h"
#include "Socket/UDP.h"

#include "ForkedChild.h"
#include "OpenDescriptors.h"
#include "TlsTestKit.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char** environ;

using namespace Public::Network;
using Public::Base::BaseSystem;
using Public::Base::File;
using Public::Base::Process;
using TestSupport::eventually;
using TestSupport::OpenDescriptors;
using TestSupport::openDescriptors;
using TestSupport::TempDir;

namespace {

// Lists the descriptors of the shell (exec keeps what the shell holds) as
// "ls -l" lines: "... 3 -> socket:[123]".
const std::string kListing = "exec ls -l --literal /proc/$$/fd";

// Longer than any run: the killer's kill never comes while the test lives.
const uint64_t kKillerDelay = 3600;

OpenDescriptors parseListing(const std::string& listing)
{
    OpenDescriptors held;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t number = line.rfind(' ', arrow - 1);
        if (number == std::string::npos) continue;
        held[std::atoi(line.c_str() + number + 1)] = line.substr(arrow + 4);
    }
    return held;
}

// The argument vector of a process, its arguments joined by spaces.
std::string commandLineOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

pid_t parentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold anything but the last ')'.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// A child of parent whose command line is command; -1 when none is.
pid_t childRunning(pid_t parent, const std::string& command)
{
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || parentOf(pid) != parent) continue;
        if (commandLineOf(pid) == command) found = pid;
    }
    ::closedir(dir);
    return found;
}

// The shell BaseSystem::autoExitDelayer starts and its sleep, found in
// /proc; both are killed when the object goes, before the kill they wait
// to run could come.
class DelayedKiller {
public:
    DelayedKiller()
    {
        BaseSystem::autoExitDelayer(kKillerDelay);
        const std::string sleep = "sleep " + std::to_string(kKillerDelay);
        const std::string command = "/bin/sh -c " + sleep + "&&kill -9 " + std::to_string(::getpid());
        EXPECT_TRUE(eventually([&]() { return (shell = childRunning(::getpid(), command)) > 0; }))
            << "no child runs " << command;
        if (shell <= 0) return;
        EXPECT_TRUE(eventually([&]() { return (sleeper = childRunning(shell, sleep)) > 0; }))
            << "the shell runs no " << sleep;
    }
    ~DelayedKiller()
    {
        if (shell > 0) {
            ::kill(shell, SIGKILL);
            TestSupport::waitChild(shell);
        }
        if (sleeper > 0) ::kill(sleeper, SIGKILL);
    }
    DelayedKiller(const DelayedKiller&) = delete;
    DelayedKiller& operator=(const DelayedKiller&) = delete;

    // What the shell and its sleep hold (the sleep's entries where both
    // hold a number).
    OpenDescriptors held() const
    {
        OpenDescriptors all = sleeper > 0 ? openDescriptors(std::to_string(sleeper)) : OpenDescriptors();
        const OpenDescriptors ofShell = shell > 0 ? openDescriptors(std::to_string(shell)) : OpenDescriptors();
        all.insert(ofShell.begin(), ofShell.end());
        return all;
    }

    pid_t shell = -1;
    pid_t sleeper = -1;
};

// ---- the ways a child is started --------------------------------------

// Each runs command through /bin/sh and answers its wait status.
int bySystemCall(const std::string& command)
{
    return Public::Base::SystemCall(command);
}

int bySystem(const std::string& command)
{
    return ::system(command.c_str());
}

int byPosixSpawn(const std::string& command)
{
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    return TestSupport::waitChild(pid, std::chrono::seconds(60)).ok() ? 0 : -1;
}

// What a shell started by run holds, listed into a file.
template <int (*run)(const std::string&)>
OpenDescriptors heldUnderShell(const TempDir& dir)
{
    const std::string out = dir.file("held by child");
    EXPECT_EQ(run(kListing + " > " + TestSupport::shellQuote(out)), 0);
    return parseListing(TestSupport::readFile(out));
}

OpenDescriptors heldUnderProcess(const TempDir&)
{
    std::shared_ptr<Process> child = Process::createProcess("/bin/sh", std::vector<std::string>{"-c", kListing}, false, false, true);
    EXPECT_TRUE(child != nullptr);
    if (!child) return OpenDescriptors();
    std::string listing;
    for (std::string chunk = child->readOutput(); !chunk.empty(); chunk = child->readOutput()) listing += chunk;
    OpenDescriptors held = parseListing(listing);
    // The listing came through the output pipe, the child's standard output.
    EXPECT_EQ(held[1].compare(0, 5, "pipe:"), 0) << "standard output: " << held[1];
    return held;
}

OpenDescriptors heldUnderDelayedKiller(const TempDir&)
{
    DelayedKiller killer;
    return killer.held();
}

struct ChildStart {
    const char* name;
    OpenDescriptors (*held)(const TempDir& dir);
};

void PrintTo(const ChildStart& start, std::ostream* out)
{
    *out << start.name;
}

const ChildStart kChildStarts[] = {
    {"SystemCall", heldUnderShell<bySystemCall>},
    {"system", heldUnderShell<bySystem>},
    {"posix_spawn", heldUnderShell<byPosixSpawn>},
    {"ProcessCreateProcess", heldUnderProcess},
    {"BaseSystemAutoExitDelayer", heldUnderDelayedKiller},
};

std::set<std::string> targetsOf(const OpenDescriptors& descriptors, int lowest = 0)
{
    std::set<std::string> targets;
    for (const auto& entry : descriptors) {
        if (entry.first >= lowest) targets.insert(entry.second);
    }
    return targets;
}

// ---- the descriptors of the library -----------------------------------

// One of each kind of descriptor the library opens, named by what the
// kernel says it refers to; and one the test opened inheritable itself.
class LibraryDescriptors : public ::testing::Test {
protected:
    void SetUp() override
    {
        callerOwn = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(callerOwn, 0);
        const std::set<std::string> before = targetsOf(openDescriptors());

        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        ASSERT_TRUE(listener) << "no listener on port " << port;
        armAccept(listener, accepted);
        client = SocketTestKit::connectedClient(worker, port);
        tls = TlsTestKit::tlsClient(worker, port, "localhost");
        ASSERT_TRUE(eventually([this]() { return acceptedCount() == 2; }));
        udp = UDP::create(worker, INET_IPV4);
        ASSERT_TRUE(udp->bind(NetAddr("127.0.0.1", TestSupport::freeLoopbackPort(true)), true));
        ASSERT_TRUE(file.open(dir.file("opened file"), File::OpenFlag_Write | File::OpenFlag_Create));
        const std::set<std::string> beforePipe = targetsOf(openDescriptors());
        outputOwner = Process::createProcess("/bin/true", std::vector<std::string>(), false, false, true);
        ASSERT_TRUE(outputOwner);

        named[targetOf(listener->getHandle())] = "the listener";
        named[targetOf(client->getHandle())] = "the connected client";
        {
            std::lock_guard<std::mutex> guard(acceptedMutex);
            named[targetOf(accepted[0]->getHandle())] = "an accepted connection";
            named[targetOf(accepted[1]->getHandle())] = "an accepted connection";
        }
        named[targetOf(tls->getHandle())] = "the TLS client";
        named[targetOf(udp->getHandle())] = "the UDP socket";
        named[canonical(dir.file("opened file"))] = "the File";
        for (const std::string& target : targetsOf(openDescriptors())) {
            if (target.compare(0, 5, "pipe:") == 0 && !beforePipe.count(target)) named[target] = "the Process output pipe";
        }
        ASSERT_EQ(named.size(), 8u) << "a descriptor was not found in /proc/self/fd";
        ASSERT_EQ(named.count(""), 0u) << "a socket has no descriptor";

        for (const auto& entry : openDescriptors()) {
            if (!before.count(entry.second)) library[entry.second] = entry.first;
        }
        for (const auto& entry : named) ASSERT_TRUE(library.count(entry.first)) << entry.second;
        callerOwnTarget = targetOf(callerOwn);
    }

    void TearDown() override
    {
        file.close();
        outputOwner.reset();
        for (std::shared_ptr<Socket>* socket : {&tls, &client, &udp, &listener}) {
            if (*socket) (*socket)->disconnect();
            socket->reset();
        }
        {
            std::lock_guard<std::mutex> guard(acceptedMutex);
            for (const std::shared_ptr<Socket>& connection : accepted) connection->disconnect();
            accepted.clear();
        }
        SocketTestKit::releaseWorker(worker);
        ::close(callerOwn);
    }

    // The path as /proc shows it: absolute, no symbolic links.
    static std::string canonical(const std::string& path)
    {
        char real[PATH_MAX];
        return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
    }

    static std::string targetOf(int fd)
    {
        const OpenDescriptors now = openDescriptors();
        const auto found = now.find(fd);
        return found == now.end() ? std::string() : found->second;
    }

    // Accepts every connection into connections, one accept outstanding.
    void armAccept(const std::shared_ptr<Socket>& on, std::vector<std::shared_ptr<Socket>>& connections)
    {
        on->async_accept([this, &connections](const Socket::WeakSocket& weak, const std::shared_ptr<Socket>& connection) {
            {
                std::lock_guard<std::mutex> guard(acceptedMutex);
                connections.push_back(connection);
            }
            std::shared_ptr<Socket> again = weak.lock();
            if (again) armAccept(again, connections);
        });
    }

    size_t acceptedCount()
    {
        std::lock_guard<std::mutex> guard(acceptedMutex);
        return accepted.size();
    }

    // The library's descriptors a child holds, by name (numbers 0 to 2 are
    // the child's standard streams, given to it on purpose).
    std::vector<std::string> libraryHeldBy(const OpenDescriptors& held) const
    {
        std::vector<std::string> found;
        for (const std::string& target : targetsOf(held, 3)) {
            const auto ours = library.find(target);
            if (ours == library.end()) continue;
            const auto name = named.find(target);
            char flags[32];
            std::snprintf(flags, sizeof(flags), "0%lo", TestSupport::descriptorFlags(ours->second));
            found.push_back((name == named.end() ? std::string("another") : name->second) + " (" + target +
                            ", flags here " + flags + ")");
        }
        return found;
    }

    TempDir dir;
    std::shared_ptr<IOWorker> worker = SocketTestKit::makeWorker(2);
    uint16_t port = TestSupport::freeLoopbackPort();
    std::shared_ptr<Socket> listener;
    std::mutex acceptedMutex;
    std::vector<std::shared_ptr<Socket>> accepted;
    std::shared_ptr<Socket> client;
    std::shared_ptr<Socket> tls;
    std::shared_ptr<Socket> udp;
    File file;
    std::shared_ptr<Process> outputOwner;
    int callerOwn = -1;
    std::string callerOwnTarget;

    // What the library opened while the fixture was made (with its number
    // here), and the names of those the fixture asked for.
    std::map<std::string, int> library;
    std::map<std::string, std::string> named;
};

class ChildStartTest : public LibraryDescriptors, public ::testing::WithParamInterface<ChildStart> {};

}  // namespace

TEST_P(ChildStartTest, ChildHoldsNoDescriptorOfTheLibraryButTheCallersOwn)
{
    const OpenDescriptors held = GetParam().held(dir);
    ASSERT_TRUE(held.count(0) && held.count(1) && held.count(2)) << "no listing of the child's descriptors";

    const std::vector<std::string> leaked = libraryHeldBy(held);
    EXPECT_TRUE(leaked.empty()) << "the child holds " << ::testing::PrintToString(leaked);
    EXPECT_EQ(targetsOf(held, 3).count(callerOwnTarget), 1u)
        << "the caller's own inheritable descriptor (" << callerOwnTarget << ") did not reach the child";
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildStartTest, ::testing::ValuesIn(kChildStarts),
                         [](const ::testing::TestParamInfo<ChildStart>& info) { return std::string(info.param.name); });

// The fault as it was met: a server that started the delayed killer stops
// its listener, and the port stays taken for as long as the killer's sleep
// lives.
TEST_F(LibraryDescriptors, PortIsFreeOnceTheListenerClosesWhileTheDelayedKillerLives)
{
    DelayedKiller killer;
    ASSERT_GT(killer.sleeper, 0);
    const std::string listening = targetOf(listener->getHandle());
    listener->disconnect();
    listener.reset();
    ASSERT_TRUE(eventually([&]() { return !targetsOf(openDescriptors()).count(listening); }))
        << "the listener's descriptor stays open";

    ASSERT_TRUE(TestSupport::openDescriptors(std::to_string(killer.sleeper)).size() > 0) << "the sleep is gone";
    listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    EXPECT_TRUE(listener) << "port " << port << " is still taken, held by " << ::testing::PrintToString(targetsOf(killer.held()));
}
