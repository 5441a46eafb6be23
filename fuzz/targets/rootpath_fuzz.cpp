// Request paths confined under the server's folder (HTTPRootPath): a path
// that resolves stays under the root whatever it holds; what it resolves to
// has no step, separator or NUL hidden in a percent-encoded segment, names
// the same place when resolved again, and never goes through the link that
// leads out of the root. A path of plain names always resolves.
#include "FuzzCheck.h"
#include "HTTP/HTTPRootPath.h"

#include "Base/URLEncoding.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

using Public::Base::URLEncoding;
using Public::Network::HTTPRootPath;

namespace {

// root/a/b, root/in -> a (inside), root/out -> / (outside).
struct RootTree {
    std::string folder;
    RootTree()
    {
        char name[] = "/tmp/rootpath_fuzz.XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        folder = name;
        run("mkdir -p '" + folder + "/a/b' && ln -s a '" + folder + "/in' && ln -s / '" + folder + "/out'");
    }
    ~RootTree() { run("rm -rf '" + folder + "'"); }
    static void run(const std::string& command)
    {
        if (std::system(command.c_str()) != 0) std::abort();
    }
};

std::vector<std::string> segmentsOf(const std::string& path)
{
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

bool plainNames(const std::string& path)
{
    return path.find_first_of(std::string(".%\\\0", 4)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static RootTree tree;
    static HTTPRootPath root(tree.folder);
    const std::string path = fuzzText(data, size);

    std::string relative;
    const bool resolved = root.resolve(path, relative);
    std::vector<std::string> given;
    for (const std::string& segment : segmentsOf(path)) {
        if (!segment.empty()) given.push_back(segment);
    }
    if (plainNames(path) && (given.empty() || given.front() != "out")) {
        FUZZ_CHECK(resolved, "a path of plain names refused: " + path);
    }
    if (!resolved) return 0;

    FUZZ_CHECK(!relative.empty() && relative[0] == '/', "resolved path not absolute: " + relative);
    const std::vector<std::string> segments = segmentsOf(relative.substr(1));
    for (const std::string& segment : segments) {
        if (relative == "/") break;
        FUZZ_CHECK(!segment.empty(), "empty segment in " + relative);
        const std::string decoded = URLEncoding::decode(segment);
        FUZZ_CHECK(decoded != "." && decoded != "..", "a step left in " + relative);
        FUZZ_CHECK(decoded.find_first_of(std::string("/\\\0", 3)) == std::string::npos,
                   "a separator or NUL hidden in " + relative);
    }
    FUZZ_CHECK(segments.empty() || segments.front() != "out", "went through the link out of the root: " + relative);

    std::string again;
    FUZZ_CHECK(root.resolve(relative, again), "resolved path refused when resolved again: " + relative);
    FUZZ_CHECK(again == relative, "resolved again to another place: " + relative + " then " + again);
    return 0;
}
