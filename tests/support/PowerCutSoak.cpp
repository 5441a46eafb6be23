/*
 * Repeats one round in a single working folder: prepare the cache folder, start vmshost under the
 * layer, kill it at a random moment, restore the folder and append the cut to a list. At
 * intervals, and after the last cut, a session without cameras or layer drains the queue, and an
 * embedded Python program compares the bucket with the listed journals. The counts come back only
 * through that program's SUMMARY line, parsed by name. A failure of the run itself sets
 * result.error and ends it early; findings of a check are kept in result.failures and do not stop
 * the rounds.
 */
#include "PowerCutSoak.h"

#include "BucketContents.h"
#include "StartProgram.h"
#include "StorageUrl.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace TestSupport {

namespace {

// Command lines carry only this variable's name (--url-env); the URL itself travels in the
// environment, with and without the layer.
const char kUrlVariable[] = "QK_POWERCUT_URL";

// Checks the bucket against the journals; run with S3TestServer::boto3.
// argv: working folder, bucket, cuts file ("<journal> <cut epoch ms>" a
// line), "final" when nothing may be left queued. Prints "FAIL ..." lines
// and one "SUMMARY ..." line.
const std::string kCheck = R"PY(
import hashlib, os, re
work, bucket, cuts_path, mode = sys.argv[1:5]
cache = os.path.join(work, 'qkplugin_cache')
known_path = os.path.join(work, 'checked_sha256.json')
fails = []

listed = set()
list_path = os.path.join(cache, bucket + '_upload.json')
if os.path.exists(list_path):
    try:
        for e in json.loads(open(list_path, 'rb').read().decode('utf-8')):
            listed.add(e['cloudPath'])
    except Exception as error:
        fails.append('upload list does not parse: %r' % error)

# What the plug-in logged as errors, in every session.
errors = []
for name in os.listdir(work):
    if name.startswith('console_') and name.endswith('.log'):
        for line in open(os.path.join(work, name), encoding='utf-8', errors='replace'):
            if '] ERROR - ' in line or '] FATAL - ' in line:
                errors.append(line)

)PY" + std::string(TestSupport::kBucketObjectsPy) + R"PY(

journal = in_bucket = differ = reported = silent = queued = 0
max_age = -1
ages = []
for line in open(cuts_path):
    journal_path, cut_ms = line.split()
    cut_ms = int(cut_ms)
    if not os.path.exists(journal_path):
        continue
    for entry in open(journal_path).read().split('\n')[:-1]:
        path, size, sha = entry.split(' ')
        size = int(size)
        journal += 1
        key = path[1:]
        if key in objects:
            if objects[key][0] != size or object_sha(key) != sha:
                differ += 1
                fails.append('bytes differ: %s holds %d bytes, %d were written' % (key, objects[key][0], size))
            else:
                in_bucket += 1
            continue
        if mode != 'final' and path in listed:
            queued += 1
            continue
        m = re.search(r'/(\d+)_(\d+)\.mkv$', path)
        age = cut_ms - (int(m.group(1)) + int(m.group(2))) if m and cut_ms > 0 else -1
        flat = path.replace('/', '_')
        named = [e for e in errors if flat in e or key in e]
        if named:
            reported += 1
        else:
            silent += 1
            fails.append('missing without an error: %s (closed %d ms before the cut, listed: %s, cache copy: %d bytes)'
                         % (key, age, path in listed,
                            os.path.getsize(os.path.join(cache, flat)) if os.path.exists(os.path.join(cache, flat)) else -1))
        ages.append(age)
        max_age = max(max_age, age)

uploads = s3.list_multipart_uploads(Bucket=bucket).get('Uploads', [])
json.dump(known, open(known_path, 'w'))
for line in fails:
    print('FAIL', line)
print('SUMMARY journal=%d in_bucket=%d differ=%d missing_reported=%d missing_silent=%d queued=%d '
      'open_uploads=%d max_lost_age_ms=%d lost_ages_ms=%s'
      % (journal, in_bucket, differ, reported, silent, queued, len(uploads), max_age, sorted(ages)))
)PY";

// Starts vmshost with args and the extra environment; its output goes to
// outputPath.
pid_t startVmshost(const std::string& program, const std::string& plugin, std::vector<std::string> args,
                   const std::vector<std::string>& extraEnv, const std::string& outputPath)
{
    // args is a by-value copy, so the caller's list stays as it was. An empty plugin adds no
    // option at all.
    if (!plugin.empty()) args.insert(args.begin(), {"--plugin", plugin});
    return startProgram(program, args, extraEnv, outputPath);
}

// Keeps the end of the text. The "..." comes on top of the limit: 2500 characters give the last
// 2000 plus three dots.
std::string tail(const std::string& text, size_t bytes = 2000)
{
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// Wall clock rather than steady clock, because the check subtracts the sum of the two numbers in a
// recording's file name from this figure.
long epochMs()
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// Both ends are included and high must not be below low: 2000 to 10000 takes the remainder by
// 8001, so 0 to 8000 is added. A value is taken from the generator even when low equals high,
// which keeps the later draws in step.
int draw(std::mt19937_64& random, int low, int high)
{
    return low + static_cast<int>(random() % static_cast<uint64_t>(high - low + 1));
}

// Takes the first place where the name and "=" occur, so a new SUMMARY field whose name ends in an
// existing one has to come after it. In "journal=12 in_bucket=11", in_bucket gives 11, as atoi
// stops at the first non-digit. An absent field gives -1.
int field(const std::string& summary, const std::string& name)
{
    const size_t at = summary.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(summary.c_str() + at + name.size() + 1);
}

}  // namespace

PowerCutSoakResult runPowerCutSoak(S3TestServer& server, const std::string& bucket,
                                   const PowerCutSoakOptions& options)
{
    // The counters are filled only after the last round. On an early return they keep their
    // defaults, while cuts, summary and failures tell how far the run got.
    PowerCutSoakResult result;
    std::FILE* report = options.report;
    // The layer compares canonical paths.
    char* canonical = ::realpath(options.work.c_str(), nullptr);
    // The folder must already exist, or realpath returns null. Its buffer comes from malloc, hence
    // the copy and the free.
    if (!canonical) {
        result.error = "no working folder " + options.work;
        return result;
    }
    const std::string work = canonical;
    std::free(canonical);
    // The check builds the same qkplugin_cache path from work by itself, so the two names must
    // change together.
    const std::string cache = work + "/qkplugin_cache";
    const std::string state = work + "/powercut_state";
    const std::string cuts = work + "/cuts.txt";
    const std::string url = storageUrl(server.info(), bucket);
    std::mt19937_64 random(options.seed);

    // A preloaded library comes ahead of the ASan runtime, which ASan refuses at start-up unless
    // this check is off. It goes after the caller's options because a later setting wins:
    // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    std::vector<std::string> layerEnv = powerCutEnvironment(options.layer, cache, state);
    layerEnv.push_back("ASAN_OPTIONS=" + asan);
    layerEnv.push_back(std::string(kUrlVariable) + "=" + url);
    // A draining session is never cut, so it runs without the layer.
    const std::vector<std::string> plainEnv = {std::string(kUrlVariable) + "=" + url};

    // A session that records nothing, then the check.
    auto drainAndCheck = [&](const std::string& tag, bool final) {
        // Returns false only when the session or the check could not run; FAIL lines still return
        // true, so the rounds go on.
        const std::string output = work + "/drain_" + tag + ".out";
        const pid_t pid =
            startVmshost(options.vmshost, options.plugin,
                         {"--chdir", work, "--session", "--url-env", kUrlVariable, "--cameras", "0", "--drain-timeout",
                          std::to_string(options.drainTimeoutSec), "--console", "console_drain_" + tag + ".log"},
                         plainEnv, output);
        int status = 0;
        // This wait has no limit of its own; the --drain-timeout given to vmshost is what bounds
        // it.
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
            result.error = "the draining session " + tag + " did not run";
            return false;
        }
        const std::string printed = readFile(output);
        // Only reported, never decisive: the check runs whatever the session's exit was, and -1
        // stands for an end by signal. The searched text must match vmshost's output down to the
        // spaces.
        std::fprintf(report, "drain %s: exit %d, %s\n", tag.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                     printed.find("errors            : none") != std::string::npos ? "no errors" : "errors reported");
        int checkStatus = -1;
        // In "drain" mode a recording still on the upload list counts as queued. In "final" mode
        // the same recording counts as missing and needs an error that names it.
        const std::string out = server.boto3(kCheck, {work, bucket, cuts, final ? "final" : "drain"}, &checkStatus);
        std::istringstream lines(out);
        std::string summary;
        std::string fails;
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 5, "FAIL ") == 0) fails += line + "\n";
            if (line.compare(0, 8, "SUMMARY ") == 0) summary = line.substr(8);
        }
        // SUMMARY is the program's last print, so a Python exception on the way leaves it out as
        // well as giving a non-zero status.
        if (checkStatus != 0 || summary.empty()) {
            result.error = "the check did not run: " + tail(out);
            return false;
        }
        std::fprintf(report, "check after drain %s: %s\n%s", tag.c_str(), summary.c_str(), fails.c_str());
        std::fflush(report);
        // Replaced, not added up: each check reads every cut listed so far, so the latest one
        // already covers the earlier rounds.
        result.summary = summary;
        result.failures = fails;
        return true;
    };

    for (int cut = 1; cut <= options.cuts; ++cut) {
        std::string error;
        // Must come before each session, since the last restore or a drain has changed the folder
        // since the previous preparation.
        if (!powerCutPrepare(cache, state, error)) {
            result.error = error;
            return result;
        }
        // The order of these draws is part of what a seed means; adding or moving one changes all
        // later rounds. powerCutRestore is handed the same generator, so what it draws counts too.
        const int cameras = draw(random, options.minCameras, options.maxCameras);
        const int fileMiB = draw(random, options.minFileMiB, options.maxFileMiB);
        const int chunkSec = draw(random, options.minChunkSec, options.maxChunkSec);
        const int cutMs = draw(random, options.minCutMs, options.maxCutMs);
        const uint64_t seed = random() % 1000000000ULL;
        const std::string journal = work + "/journal_" + std::to_string(cut) + ".txt";
        const std::string output = work + "/cut_" + std::to_string(cut) + ".out";
        // The duration of 3600 s far outlasts the default cut times, so the kill is what ends the
        // session. The journal and the console log are kept outside the cache folder, which is the
        // one being restored.
        const pid_t pid = startVmshost(
            options.vmshost, options.plugin,
            {"--chdir", work, "--session", "--url-env", kUrlVariable, "--cameras", std::to_string(cameras),
             "--duration", "3600", "--file-size", std::to_string(fileMiB), "--chunk", std::to_string(chunkSec),
             "--seed", std::to_string(seed), "--journal", journal, "--console",
             "console_" + std::to_string(cut) + ".log"},
            layerEnv, output);
        if (pid <= 0) {
            result.error = "vmshost did not start";
            return result;
        }
        if (options.cutAfterRecordingStarts) {
            // vmshost prints the storage's space just before its cameras start.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            // Ends when the line appears, after 120 s, or when the child has ended; after the
            // time-out the cut simply goes ahead. If this waitpid reaps the child, the one after
            // the sleep returns -1, which still counts as an early end.
            while (readFile(output).find("\nstorage: total") == std::string::npos &&
                   std::chrono::steady_clock::now() < limit && ::waitpid(pid, nullptr, WNOHANG) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(cutMs));
        int status = 0;
        // Read before the kill, so the ages in the check count up to a moment when the session was
        // still running.
        const long cutAt = epochMs();
        const pid_t early = ::waitpid(pid, &status, WNOHANG);
        // 0 means still running. SIGKILL cannot be caught, so vmshost gets no chance to flush or
        // tidy up, and the blocking wait makes sure that it is gone before the restore touches its
        // files.
        if (early == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (early != 0) {
            result.error = "session " + std::to_string(cut) + " ended before its cut:\n" + tail(readFile(output));
            return result;
        }
        const PowerCutOutcome outcome = powerCutRestore(cache, state, options.cut, random);
        if (!outcome.ok) {
            result.error = "cut " + std::to_string(cut) + ": " + outcome.error;
            return result;
        }
        {
            // Appending lets every later check see all the cuts. The check splits each line at
            // white space, so the path of work must not contain any.
            std::FILE* list = std::fopen(cuts.c_str(), "a");
            if (list) {
                std::fprintf(list, "%s %ld\n", journal.c_str(), cutAt);
                std::fclose(list);
            }
        }
        result.cuts = cut;
        std::fprintf(report,
                     "cut %2d: %d camera(s), %d MiB every %d s, cut at %d ms%s: %zu files, %zu cut short (%zu partly "
                     "written back), %zu unsynced names dropped, %zu back, %llu bytes lost\n",
                     cut, cameras, fileMiB, chunkSec, cutMs, outcome.writeBack ? " after write-back" : "",
                     outcome.files, outcome.filesCut, outcome.filesPartly, outcome.namesDropped, outcome.namesBack,
                     static_cast<unsigned long long>(outcome.bytesLost));
        std::fflush(report);
        const bool last = cut == options.cuts;
        // With 25 cuts and drainEvery 10 this drains after 10, 20 and 25, the last one as final.
        // The test for a positive drainEvery comes first to keep 0 out of the remainder.
        if ((options.drainEvery > 0 && cut % options.drainEvery == 0) || last) {
            if (!drainAndCheck(std::to_string(cut), last)) return result;
        }
    }

    // The names below must match the format string at the end of the Python check. With no rounds
    // run the summary is empty and each of these figures is -1.
    const std::string& summary = result.summary;
    result.journalled = field(summary, "journal");
    result.inBucket = field(summary, "in_bucket");
    result.differ = field(summary, "differ");
    result.missingReported = field(summary, "missing_reported");
    result.missingSilent = field(summary, "missing_silent");
    result.queued = field(summary, "queued");
    result.openUploads = field(summary, "open_uploads");
    result.maxLostAgeMs = field(summary, "max_lost_age_ms");
    return result;
}

}  // namespace TestSupport
