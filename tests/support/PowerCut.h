#pragma once
// Power cuts simulated over one folder: a program started with
// powerCutEnvironment() in its environment (LD_PRELOAD of the power-cut
// layer, built as qk_powercut) writes to the folder as usual; after it is
// killed, powerCutRestore() puts the folder back to what a disk would hold
// after losing power at that moment. See PowerCutLayout.h for what the
// layer records.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace TestSupport {

// Which entries of the folder survive a cut.
enum class PowerCutNames {
    Synced,  // those of the folder's last fsync (renames, creations and
             // removals after it are undone), as POSIX promises
    Kept,    // every entry as it is: only bytes are lost, as on a file
             // system that commits its entries at once
};

struct PowerCutOptions {
    PowerCutNames names = PowerCutNames::Synced;
    // Chance that the cut follows some write-back: each file then keeps,
    // with even odds, a whole number of pages of the bytes written after
    // its last sync (when they only add to the synced bytes).
    double writeBackChance = 1.0 / 3;
};

// What a cut did to the folder.
struct PowerCutOutcome {
    bool ok = false;
    std::string error;
    bool writeBack = false;       // the cut followed some write-back
    size_t files = 0;             // files left in the folder
    size_t filesCut = 0;          // files that lost bytes (or their whole content)
    size_t filesPartly = 0;       // of those, files that kept part of their unsynced bytes
    size_t namesDropped = 0;      // entries that were not synced (removed)
    size_t namesBack = 0;         // entries removed after the last sync (back again)
    uint64_t bytesLost = 0;
};

// The environment additions for a program whose writes to folder the layer
// at layerPath follows, recording into stateFolder (both absolute, on the
// same file system); "LD_PRELOAD=..." first.
std::vector<std::string> powerCutEnvironment(const std::string& layerPath, const std::string& folder,
                                             const std::string& stateFolder);

// Starts following folder afresh: what it holds now is what a cut goes
// back to until the program syncs. Call before each program start. False
// with error set on a failure.
bool powerCutPrepare(const std::string& folder, const std::string& stateFolder, std::string& error);

// The cut, once the program is dead: the folder gets the entries and bytes
// that were durable. random draws the write-back.
PowerCutOutcome powerCutRestore(const std::string& folder, const std::string& stateFolder,
                                const PowerCutOptions& options, std::mt19937_64& random);

}  // namespace TestSupport
