// powercut_soak: simulated power cuts of a recording server against the
// local Swift S3 server (see tests/support/PowerCutSoak.h).
//
//   powercut_soak [--cuts N] [--drain-every N] [--seed S] [--names synced|kept]
//                 [--write-back CHANCE] [--plugin PATH] [--work DIR]
//
// The S3 server is the one of $QK_S3_ENV (an s3server.env of
// tools/start-swift-s3.sh), or one started for the run in DIR/s3server.
// The working folder is kept. Exit status 0 when no recording closed before
// a cut went missing without an error and no object differs.
#include "PowerCutSoak.h"
#include "S3TestServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace TestSupport;

// Reads the options as pairs of name and value, then readies the working folder and the S3 server
// before the soak runs. Bad arguments end with status 2, a failed setup step or a failed soak with
// 1.
int main(int argc, char** argv)
{
    PowerCutSoakOptions options;
    options.vmshost = VMSHOST_PROGRAM_PATH;
    options.layer = QK_POWERCUT_LAYER;
    // The clock varies the seed between runs; --seed replaces it, and the seed in use is printed
    // below so that it can be passed in again.
    options.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::string work;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Every option takes a value, so a name in last place is refused before it is even
        // compared.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "powercut_soak: %s needs a value\n", name.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        if (name == "--cuts") {
            // atoi gives 0 for text that is no number, so "abc" and "0" both become 1 cut, while
            // 5000 becomes 1000.
            options.cuts = std::max(1, std::min(1000, std::atoi(value.c_str())));
        } else if (name == "--drain-every") {
            options.drainEvery = std::max(1, std::atoi(value.c_str()));
        } else if (name == "--seed") {
            options.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (name == "--names" && (value == "synced" || value == "kept")) {
            // Any other value fails the condition above and ends in the unknown option branch.
            options.cut.names = value == "kept" ? PowerCutNames::Kept : PowerCutNames::Synced;
        } else if (name == "--write-back") {
            options.cut.writeBackChance = std::atof(value.c_str());
        } else if (name == "--plugin") {
            options.plugin = value;
        } else if (name == "--work") {
            work = value;
        } else {
            std::fprintf(stderr, "powercut_soak: unknown option %s %s\n", name.c_str(), value.c_str());
            return 2;
        }
    }
    if (work.empty()) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/qk_powercut_XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        work = pattern;
    }
    ::mkdir(work.c_str(), 0755);
    // realpath needs an existing folder, hence the mkdir first. Its result can be ignored: a
    // folder already there is fine, and one that could not be made fails here.
    char* real = ::realpath(work.c_str(), nullptr);
    if (!real) return 1;
    options.work = real;
    std::free(real);
    std::printf("powercut_soak: seed %llu, %d cuts, working folder %s\n",
                static_cast<unsigned long long>(options.seed), options.cuts, options.work.c_str());
    std::fflush(stdout);

    // Owns a privately started server until main returns; with QK_S3_ENV set it stays empty and
    // server points to the shared one.
    std::unique_ptr<S3TestServer> own;
    S3TestServer* server = nullptr;
    if (std::getenv("QK_S3_ENV")) {
        server = S3TestServer::shared();
    } else {
        own = S3TestServer::startPrivate(options.work + "/s3server");
        server = own.get();
        if (server) server->trustCa();
    }
    if (!server) {
        std::fprintf(stderr, "powercut_soak: no S3 server\n");
        return 1;
    }
    const std::string bucket = server->createBucket("powercut");
    if (bucket.empty()) return 1;

    const PowerCutSoakResult result = runPowerCutSoak(*server, bucket, options);
    std::printf("\n==== power cuts ====\n");
    if (!result.error.empty()) std::printf("run failed: %s\n", result.error.c_str());
    std::printf("cuts                          : %d\n", result.cuts);
    std::printf("recordings closed before a cut: %d\n", result.journalled);
    std::printf("  in the bucket, whole        : %d\n", result.inBucket);
    std::printf("  in the bucket, bytes differ : %d\n", result.differ);
    std::printf("  missing, ERROR logged       : %d\n", result.missingReported);
    std::printf("  missing, nothing logged     : %d\n", result.missingSilent);
    std::printf("  still queued                : %d\n", result.queued);
    std::printf("open multipart uploads        : %d\n", result.openUploads);
    std::printf("longest close-to-cut of a loss: %ld ms\n", result.maxLostAgeMs);
    std::printf("%s", result.failures.c_str());
    // Losses with a logged ERROR, queued recordings and open uploads do not fail the run: 3
    // reported losses alone still give 0, one silent loss gives 1.
    const bool ok = result.error.empty() && result.differ == 0 && result.missingSilent == 0;
    return ok ? 0 : 1;
}
