/*
 * Finds out which ports are in use by running netstat and parsing its listing, and hands out ports
 * that look free. getConnectInfos feeds getNowUsedPortMap, which serves both checkPortIsUsed and
 * getAvailablePort. The first two run the tool on every call, while getAvailablePort keeps one
 * PortBook per socket type and refreshes its set once it is 3000 ms old. A single mutex guards
 * both books.
 */
#include "Base/Host.h"
#include "Base/Process.h"

#include "Base/HostPortsSeam.h"
#include "ReplaceableClock.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace Public {
namespace Base {

namespace {

const char DefaultNetstatPath[] = "/bin/netstat";
const uint64_t RefreshMilliseconds = 3000;

std::atomic<const char*> netstatPath(DefaultNetstatPath);
ReplaceableClock portClock;

// Runs of separators count as one, and those at either end yield no empty pieces, so columns
// padded with blanks split cleanly.
std::vector<std::string> splitDroppingEmpty(const std::string& text, const char* separators)
{
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(separators, at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        at = end;
    }
    return pieces;
}

// The number the text starts with; 0 without leading digits ("*").
uint32_t leadingNumber(const std::string& text)
{
    // strtoul alone would also accept leading blanks and a sign, so the first character has to be
    // a digit.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return 0;
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}

// "address:port" -> address and port; false unless it has exactly two parts.
bool splitEndpoint(const std::string& text, uint32_t& ip, uint32_t& port)
{
    std::vector<std::string> parts = splitDroppingEmpty(text, ":");
    if (parts.size() != 2) return false;
    ip = inet_addr(parts[0].c_str());
    port = leadingNumber(parts[1]);
    return true;
}

// Used-port set, refresh time and counter of one socket type.
struct PortBook {
    // refreshed is 0 until the first listing. counter outlives refreshes and wraps from 65535 to
    // 0.
    std::set<uint16_t> used;
    uint64_t refreshed = 0;
    uint16_t counter = 0;
};

struct PortBooks {
    std::mutex mutex;
    PortBook tcp;
    PortBook udp;
};

PortBooks& portBooks()
{
    static PortBooks books;
    return books;
}

}  // namespace

namespace HostPortsSeam {

std::vector<ConnectInfo> parseSocketTable(const std::string& output)
{
    std::vector<ConnectInfo> records;
    for (const std::string& line : splitDroppingEmpty(output, "\n")) {
        // Line ends stripped: an ESTABLISHED line has six pieces and a UDP
        // line (no state) five.
        std::vector<std::string> pieces = splitDroppingEmpty(line, " \t\r");
        if (pieces.size() < 5) continue;
        // tcp6/udp6 addresses hold ':' themselves ("::1:631").
        if (pieces[0] != "tcp" && pieces[0] != "udp") continue;
        ConnectInfo info;
        if (!splitEndpoint(pieces[3], info.localIp, info.localPort)) continue;
        if (!splitEndpoint(pieces[4], info.remoteIp, info.remotePort)) continue;
        records.push_back(info);
    }
    return records;
}

void setNetstatPath(const char* path)
{
    netstatPath.store(path != nullptr ? path : DefaultNetstatPath);
}

void setClock(Clock clock)
{
    portClock.set(clock);
}

void resetAvailablePorts()
{
    PortBooks& books = portBooks();
    std::lock_guard<std::mutex> lock(books.mutex);
    books.tcp = PortBook();
    books.udp = PortBook();
}

}  // namespace HostPortsSeam

std::vector<ConnectInfo> Host::getConnectInfos(SocketType type)
{
    std::string output;
    // By absolute path and without a shell: PATH is not ours to trust.
    if (Process::runTool(netstatPath.load(), {type == SocketType_Tcp ? "-tna" : "-una"}, &output) < 0)
        return std::vector<ConnectInfo>();
    return HostPortsSeam::parseSocketTable(output);
}

// Many connections on one local port collapse into one entry. The set is also empty when netstat
// could not be run, and then every port looks free.
std::set<uint16_t> Host::getNowUsedPortMap(SocketType type)
{
    std::set<uint16_t> ports;
    for (const ConnectInfo& info : getConnectInfos(type)) ports.insert(static_cast<uint16_t>(info.localPort));
    return ports;
}

bool Host::checkPortIsUsed(unsigned short port, SocketType type)
{
    return getNowUsedPortMap(type).count(port) != 0;
}

// The counter is shared by all callers of a type, whatever their start. With nothing in use, a
// first call with 5000 gives 5000, a second gives 5001, and a third with 6000 gives 6002. The lock
// is held while netstat runs, so other callers wait for the refresh.
unsigned short Host::getAvailablePort(unsigned short start, SocketType type)
{
    PortBooks& books = portBooks();
    std::lock_guard<std::mutex> lock(books.mutex);
    PortBook& book = type == SocketType_Tcp ? books.tcp : books.udp;

    uint64_t now = portClock.now();
    if (book.refreshed == 0 || now - book.refreshed >= RefreshMilliseconds) {
        book.used = getNowUsedPortMap(type);
        book.refreshed = now;
    }
    // Every 16-bit value once at most; 0 is no port to hand out.
    for (uint32_t tried = 0; tried <= 0xFFFF; ++tried) {
        // The sum wraps at 16 bits: 65535 plus 1 becomes 0, which is skipped, and the search goes
        // on from 1.
        uint16_t candidate = static_cast<uint16_t>(start + book.counter);
        ++book.counter;
        if (candidate == 0 || book.used.count(candidate) != 0) continue;
        // Remembered so the port is not given out again before the next refresh, even if the
        // caller has not bound it yet.
        book.used.insert(candidate);
        return candidate;
    }
    return 0;
}

std::map<uint32_t, std::string> Host::getPortOwnInfo(unsigned short, SocketType)
{
    return std::map<uint32_t, std::string>();
}

}  // namespace Base
}  // namespace Public
