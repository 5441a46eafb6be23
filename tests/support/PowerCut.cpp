/*
 * Rebuilds a folder as a disk would hold it after losing power, from records kept in a state
 * folder. powerCutPrepare() links the present files by inode and writes lists of their names and
 * inodes; the program then runs and is killed; powerCutRestore() works out the durable bytes for
 * each surviving name, stages them, and only then changes the folder. Inode numbers tie the
 * records together, since names may move while the program runs. A successful restore deletes the
 * state, so the next program start needs a fresh powerCutPrepare().
 */
#include "PowerCut.h"

#include "PowerCutLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace TestSupport::PowerCutLayout;

namespace TestSupport {

namespace {

const uint64_t kPage = 4096;

// An empty file gives true with empty text, which lets powerCutRestore() tell a file synced while
// empty from one with no synced copy. out is left alone when the file cannot be opened.
bool slurp(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

bool spill(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out.flush());
}

// The regular files directly in folder, by name, with their inodes.
std::map<std::string, uint64_t> entriesOf(const std::string& folder)
{
    std::map<std::string, uint64_t> out;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        struct stat st;
        // lstat() does not follow links, so symbolic links are left out along with subfolders.
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[entry.path().filename().string()] = st.st_ino;
    }
    return out;
}

}  // namespace

std::vector<std::string> powerCutEnvironment(const std::string& layerPath, const std::string& folder,
                                             const std::string& stateFolder)
{
    // LD_PRELOAD splits its list at spaces: the layer goes by its name, and
    // its folder, which may hold spaces, by LD_LIBRARY_PATH.
    const fs::path layer(layerPath);
    return {"LD_PRELOAD=" + layer.filename().string(), "LD_LIBRARY_PATH=" + layer.parent_path().string(),
            std::string(kDirVariable) + "=" + folder,
            std::string(kStateVariable) + "=" + stateFolder};
}

bool powerCutPrepare(const std::string& folder, const std::string& stateFolder, std::string& error)
{
    std::error_code code;
    fs::remove_all(stateFolder, code);
    fs::create_directories(stateFolder + "/" + kLive, code);
    fs::create_directories(stateFolder + "/" + kSnap, code);
    if (code) {
        error = "cannot make " + stateFolder + ": " + code.message();
        return false;
    }
    std::string names;
    std::string base;
    for (const auto& entry : entriesOf(folder)) {
        const std::string live = stateFolder + "/" + kLive + "/" + std::to_string(entry.second);
        // A hard link, not a copy: it follows the file's current bytes, keeps them readable after
        // the program removes or replaces the name, and keeps the inode number from being reused.
        // EEXIST means a second name of an inode already linked.
        if (::link((folder + "/" + entry.first).c_str(), live.c_str()) != 0 && errno != EEXIST) {
            error = "cannot link " + entry.first + " into " + stateFolder + ": " + std::strerror(errno);
            return false;
        }
        names += std::to_string(entry.second) + " " + entry.first + "\n";
        base += std::to_string(entry.second) + "\n";
    }
    if (!spill(stateFolder + "/" + kNames, names) || !spill(stateFolder + "/" + kBase, base)) {
        error = "cannot write the state of " + stateFolder;
        return false;
    }
    return true;
}

PowerCutOutcome powerCutRestore(const std::string& folder, const std::string& stateFolder,
                                const PowerCutOptions& options, std::mt19937_64& random)
{
    PowerCutOutcome outcome;
    const std::map<std::string, uint64_t> now = entriesOf(folder);

    std::map<std::string, uint64_t> durable;
    if (options.names == PowerCutNames::Kept) {
        durable = now;
    } else {
        std::string text;
        if (!slurp(stateFolder + "/" + kNames, text)) {
            outcome.error = "no " + std::string(kNames) + " in " + stateFolder;
            return outcome;
        }
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            // Split at the first space only: "77 my log.txt" gives inode 77 and the name "my
            // log.txt".
            durable[line.substr(space + 1)] = std::stoull(line.substr(0, space));
        }
    }
    // Inodes present at powerCutPrepare(); without a synced copy, their current bytes count as
    // durable.
    std::set<uint64_t> base;
    {
        std::string text;
        slurp(stateFolder + "/" + kBase, text);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) base.insert(std::stoull(line));
        }
    }

    std::uniform_real_distribution<double> chance(0, 1);
    // One draw for the whole cut. Files are visited in name order, so the same seed and state draw
    // the same result.
    outcome.writeBack = chance(random) < options.writeBackChance;

    // Each file's durable bytes go to a staging folder first: the folder is
    // only changed once every source has been read.
    const std::string stage = stateFolder + "/stage";
    std::error_code code;
    fs::create_directories(stage, code);
    std::vector<std::pair<std::string, std::string>> moves;
    for (const auto& entry : durable) {
        const std::string name = entry.first;
        const std::string ino = std::to_string(entry.second);
        const std::string live = stateFolder + "/" + kLive + "/" + ino;
        const std::string snap = stateFolder + "/" + kSnap + "/" + ino;

        const auto present = now.find(name);
        // False when the name was removed or now stands for another file. After an unsynced rename
        // of tmp over data, data holds tmp's inode, so both durable names are put back: data with
        // its old file's bytes, and tmp under its old name.
        const bool sameInode = present != now.end() && present->second == entry.second;
        // Found at the start, never opened for writing, still under its
        // name: nothing to put back (and nothing to read).
        if (sameInode && base.count(entry.second) != 0 && !fs::exists(snap, code)) continue;

        std::string current;
        bool haveCurrent = slurp(live, current);
        if (!haveCurrent) {
            const auto found = now.find(name);
            if (found != now.end() && found->second == entry.second) haveCurrent = slurp(folder + "/" + name, current);
        }
        std::string kept;
        // The copy from the last sync decides. Without one, a file created since the start comes
        // back empty even if its name was synced.
        if (!slurp(snap, kept)) {
            if (base.count(entry.second) != 0 && haveCurrent) {
                kept = current;  // found at the start and never opened for writing
            } else {
                kept.clear();    // never synced
            }
        }
        if (haveCurrent && kept != current) {
            ++outcome.filesCut;
            if (outcome.writeBack && current.size() > kept.size() && current.compare(0, kept.size(), kept) == 0 &&
                chance(random) < 0.5) {
                // With 1000 synced bytes and 10000 current ones, 9000 are unsynced and pages is 3;
                // the draw of 0 to 3 pages keeps 0, 4096, 8192 or, capped, all 9000.
                const uint64_t pages = (current.size() - kept.size()) / kPage + 1;
                const uint64_t extra = std::min<uint64_t>(current.size() - kept.size(),
                                                          (random() % (pages + 1)) * kPage);
                if (extra > 0) {
                    kept = current.substr(0, kept.size() + extra);
                    ++outcome.filesPartly;
                }
            }
            if (current.size() > kept.size()) outcome.bytesLost += current.size() - kept.size();
        }
        if (sameInode && kept == current) continue;
        if (now.count(name) == 0) ++outcome.namesBack;
        const std::string staged = stage + "/" + std::to_string(moves.size());
        if (!spill(staged, kept)) {
            outcome.error = "cannot stage " + name;
            return outcome;
        }
        moves.emplace_back(staged, folder + "/" + name);
    }
    for (const auto& entry : now) {
        if (durable.count(entry.first) != 0) continue;
        ++outcome.namesDropped;
        fs::remove(folder + "/" + entry.first, code);
    }
    for (const auto& move : moves) {
        // The rename replaces whatever stands under the name in one step, which needs stateFolder
        // on the same file system. A failure here leaves the folder partly restored and the state
        // folder in place.
        fs::rename(move.first, move.second, code);
        if (code) {
            outcome.error = "cannot put back " + move.second + ": " + code.message();
            return outcome;
        }
    }
    outcome.files = durable.size();
    fs::remove_all(stateFolder, code);
    // Set last: each earlier return leaves ok false with error set.
    outcome.ok = true;
    return outcome;
}

}  // namespace TestSupport
