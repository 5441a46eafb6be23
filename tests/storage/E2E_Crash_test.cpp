// ctest-link: vmshost_program
// ctest-fixtures: s3server
// ctest-timeout: 1500
// A server killed at random moments: vmshost records (2 cameras, 1-2 MiB
// recordings every 2 s) and gets SIGKILL after 1 to 6 s, over and over in one working
// folder, so the cache, the index and the upload list carry over as they do
// across real restarts. After every kill:
//  - the upload list parses (python3 json);
//  - every recording closed and renamed before the kill (vmshost's journal)
//    is in the bucket byte for byte, or queued: listed under its name with a
//    cache copy of the same SHA-256, or dropped by the cache sweep, which
//    logs such a drop;
//  - no recording is in the bucket twice (under its temporary name as well
//    as its final one) and the bucket holds no key the server did not write.
// At the end a run that records nothing drains the queue, every journalled
// recording must be in the bucket byte for byte, and no multipart upload is
// left open.
//
// QK_CRASH_SEED=S replays a run (the seed is printed); QK_CRASH_KEEP=1 keeps
// the working folder.
#include "BucketContents.h"
#include "S3TestServer.h"
#include "StartProgram.h"
#include "StorageUrl.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using TestSupport::S3TestServer;
using TestSupport::TempDir;
using TestSupport::readFile;

namespace {

const int kRuns = 30;
const char kUrlVariable[] = "QK_CRASH_URL";

// The last lines of a text, for failure messages.
std::string tail(const std::string& text, size_t bytes = 3000)
{
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// Starts vmshost with args in its own process; standard output and error go
// to outputPath. The URL travels in the environment (kUrlVariable).
pid_t startVmshost(const std::vector<std::string>& args, const std::string& outputPath)
{
    return TestSupport::startProgram(VMSHOST_PROGRAM_PATH, args, {}, outputPath);
}

// Checks the working folder and the bucket from outside the plug-in; run
// with S3TestServer::boto3. argv: working folder, bucket, mode ("kill": a
// recording may still be queued; "final": it must be in the bucket), file
// of SHA-256 sums already checked per key and ETag. Prints "FAIL ..." lines
// and one "SUMMARY ..." line.
const std::string kCheck = R"PY(
import hashlib, os, re
work, bucket, mode, known_path = sys.argv[1:5]
cache = os.path.join(work, 'qkplugin_cache')
fails = []

def sha_of_file(path):
    h = hashlib.sha256()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
    return h.hexdigest()

# The upload list: whole JSON, an array of entries.
listed = {}
list_path = os.path.join(cache, bucket + '_upload.json')
if os.path.exists(list_path):
    try:
        with open(list_path, 'rb') as f:
            entries = json.loads(f.read().decode('utf-8'))
        if not isinstance(entries, list):
            raise ValueError('not an array')
        for e in entries:
            # Local paths are relative to the working folder.
            listed[os.path.normpath(os.path.join(work, e['localPath']))] = e['cloudPath']
    except Exception as error:
        fails.append('upload list does not parse: %r: %s' % (error, open(list_path, 'rb').read()[:300]))
if os.path.exists(list_path + '.corrupt'):
    fails.append('an upload list was found unreadable and moved aside')

# The journal: whole lines only (a kill may cut the last one).
journal = []
journal_path = os.path.join(work, 'journal.txt')
if os.path.exists(journal_path):
    text = open(journal_path, encoding='utf-8').read()
    for line in text.split('\n')[:-1]:
        path, size, sha = line.split(' ')
        journal.append((path, int(size), sha))

# Drops of the cache sweep, as the plug-in logged them.
logged = ''
for root, dirs, files in os.walk(work):
    for name in files:
        if name.endswith('.log') or 'log' in os.path.relpath(root, work).split(os.sep):
            try:
                logged += open(os.path.join(root, name), encoding='utf-8', errors='replace').read()
            except OSError:
                pass

)PY" + std::string(TestSupport::kBucketObjectsPy) + R"PY(

in_bucket = queued = dropped = 0
journalled = set()
for path, size, sha in journal:
    key = path[1:]
    journalled.add(key)
    if key in objects:
        if objects[key][0] != size or object_sha(key) != sha:
            fails.append('bytes differ in the bucket: %s (%d bytes, journal %d)' % (key, objects[key][0], size))
        else:
            in_bucket += 1
        continue
    local = os.path.normpath(os.path.join(cache, path.replace('/', '_')))
    flat = os.path.basename(local)
    if ('queued upload dropped:' + flat) in logged:
        dropped += 1
        continue
    if mode == 'final':
        fails.append('not in the bucket after the drain: %s (listed: %s, cache copy: %s)'
                     % (key, listed.get(local), os.path.exists(local)))
        continue
    if listed.get(local) != path:
        fails.append('lost: %s neither in the bucket nor in the upload list (cache copy: %s)'
                     % (key, os.path.exists(local)))
    elif not os.path.exists(local):
        fails.append('lost: %s listed without its cache copy' % key)
    elif sha_of_file(local) != sha:
        fails.append('lost: the cache copy of %s differs from what was written' % key)
    else:
        queued += 1

# Every key is one the server wrote (or the index backup), and a recording
# is there once.
renamed = {}
for key in objects:
    m = re.match(r'^hi/(cam\d+)/(\d+)_\d+\.mkv$', key)
    if m:
        renamed.setdefault(m.group(1) + '/' + m.group(2), []).append(key)
for key in sorted(objects):
    m = re.match(r'^hi/(cam\d+)/(\d+)\.mkv$', key)
    if m:
        also = renamed.get(m.group(1) + '/' + m.group(2), [])
        fails.append('uploaded under its temporary name: %s (final name %s, journalled: %s)'
                     % (key, also, any(k in journalled for k in also)))
    elif re.match(r'^hi/cam\d+/\d+_\d+\.mkv$', key) or re.match(r'^hi/cam\d+/info_\d+\.txt$', key) \
            or re.match(r'^hi/tmp_\d+/note_[123]\.txt$', key) or key == 'db_backup/' + bucket + '_cache.db.backup':
        pass
    else:
        fails.append('unexpected key: %s' % key)
for names in renamed.values():
    if len(names) > 1:
        fails.append('one recording under two names: %s' % names)

json.dump(known, open(known_path, 'w'))
for line in fails:
    print('FAIL', line)
print('SUMMARY journal=%d in_bucket=%d queued=%d dropped=%d listed=%d objects=%d'
      % (len(journal), in_bucket, queued, dropped, len(listed), len(objects)))
)PY";

}  // namespace

TEST(E2ECrash, KilledServerLosesNoClosedRecordingAndUploadsEachOnce)
{
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    S3TestServer* server = S3TestServer::shared();
    ASSERT_NE(server, nullptr);

    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    if (const char* text = std::getenv("QK_CRASH_SEED")) seed = std::strtoull(text, nullptr, 10);
    std::printf("crash test seed %llu (replay: QK_CRASH_SEED=%llu)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::mt19937_64 random(seed);

    TempDir temp;
    std::string work = temp.path();
    if (std::getenv("QK_CRASH_KEEP")) {
        char pattern[] = "/tmp/qk_crash_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        work = pattern;
        std::printf("working folder %s (kept)\n", work.c_str());
    }
    const std::string bucket = server->createBucket("crash");
    ASSERT_FALSE(bucket.empty());
    const auto& info = server->info();
    const std::string url =
        TestSupport::storageUrl(info, bucket);
    ::setenv(kUrlVariable, url.c_str(), 1);
    const std::string known = work + "/checked_sha256.json";

    // Runs the outside check; empty when it found nothing wrong.
    auto check = [&](const char* mode, std::string& summary) {
        int status = -1;
        const std::string out = server->boto3(kCheck, {work, bucket, mode, known}, &status);
        std::string fails;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(start, end - start);
            if (line.compare(0, 5, "FAIL ") == 0) fails += line + "\n";
            if (line.compare(0, 8, "SUMMARY ") == 0) summary = line.substr(8);
            start = end + 1;
        }
        if (status != 0 || summary.empty()) fails += "the check did not run (status " + std::to_string(status) + "): " + tail(out);
        return fails;
    };

    for (int run = 1; run <= kRuns; ++run) {
        const uint64_t runSeed = random() % 1000000000ULL;
        const int killAfterMs = 1000 + static_cast<int>(random() % 5001);
        const int fileSizeMiB = 1 + static_cast<int>(random() % 2);
        const std::string output = work + "/run_" + std::to_string(run) + ".out";
        const pid_t pid = startVmshost({"--chdir", work, "--session", "--url-env", kUrlVariable, "--cameras", "2",
                                        "--duration", "3600", "--file-size", std::to_string(fileSizeMiB), "--chunk",
                                        "2", "--seed", std::to_string(runSeed), "--journal", work + "/journal.txt",
                                        "--console", "console_" + std::to_string(run) + ".log"},
                                       output);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        int status = 0;
        const pid_t early = ::waitpid(pid, &status, WNOHANG);
        if (early == 0) {
            ASSERT_EQ(::kill(pid, SIGKILL), 0);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        // Recording for an hour: only the kill ends it.
        ASSERT_TRUE(early == 0 && WIFSIGNALED(status)) << "run " << run << " ended by itself:\n" << tail(readFile(output));

        std::string summary;
        const std::string fails = check("kill", summary);
        std::printf("run %2d: seed %llu, %d MiB, killed after %d ms: %s\n", run,
                    static_cast<unsigned long long>(runSeed), fileSizeMiB, killAfterMs, summary.c_str());
        std::fflush(stdout);
        ASSERT_EQ(fails, "") << "after run " << run << " (seed " << runSeed << ", killed after " << killAfterMs
                             << " ms); the run printed:\n"
                             << tail(readFile(output));
    }

    // A server that records nothing catches up with the queue.
    const std::string output = work + "/drain.out";
    const pid_t pid = startVmshost({"--chdir", work, "--session", "--url-env", kUrlVariable, "--cameras", "0",
                                    "--drain-timeout", "900", "--console", "console_drain.log"},
                                   output);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unsetenv(kUrlVariable);
    const std::string drained = readFile(output);
    std::printf("%s", tail(drained, 600).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tail(drained);

    std::string summary;
    const std::string fails = check("final", summary);
    std::printf("after the drain: %s\n", summary.c_str());
    EXPECT_EQ(fails, "");
    // Uploads cut short by the kills were aborted by the processes after
    // them: none stays open (and billed) on the store.
    EXPECT_EQ(server->boto3("r = s3.list_multipart_uploads(Bucket=sys.argv[1])\n"
                            "print(sorted(u['Key'] for u in r.get('Uploads', [])))\n",
                            {bucket}),
              "[]\n");
    // The runs did close and rename recordings.
    const size_t at = summary.find("journal=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::atoi(summary.c_str() + at + 8), 0) << summary;
}
