// ctest-link: vmshost_program
// ctest-fixtures: s3server
// ctest-timeout: 960
//
// The command line as an operator meets it: the built vmshost program and
// run.sh's option checks, driven as separate processes. Refusals, their
// exit status and message, and that no output holds any part of a secret;
// createStorage failures against the local S3 server naming their cause;
// sessions against a bucket that already holds objects.

#include "S3TestServer.h"
#include "StorageUrl.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {

const std::string kVmshost = VMSHOST_PROGRAM_PATH;
const std::string kRunSh = std::string(QK_SOURCE_DIR) + "/run.sh";

// The status starts at -1, which is also what runCommand gives for a command it could not run. No
// test here expects -1, so such a run cannot pass as a wanted result.
struct Result {
    int status = -1;
    std::string out;  // standard output, then standard error
};

// Runs command with the variable QK_CLI_URL set to url (never on the
// command line); standard output and error joined. The timeout only
// bounds a run that hangs.
Result run(const std::string& command, const std::string& url = "")
{
    // The child inherits the variable from this process. An empty url removes it, so a value
    // exported by the shell that started the tests cannot reach a case that wants none.
    if (url.empty()) {
        ::unsetenv("QK_CLI_URL");
    } else {
        ::setenv("QK_CLI_URL", url.c_str(), 1);
    }
    Result result;
    // timeout starts a program, not shell text, so the command goes through sh -c as one quoted
    // word; callers can then use "cd ... &&" or a leading variable assignment. Standard input is
    // /dev/null, so a program that reads it meets the end at once instead of waiting. GNU timeout
    // exits with 124 when the time is up, which no test expects.
    result.out = runCommand("timeout 300 sh -c " + shellQuote(command) + " 2>&1 </dev/null", &result.status);
    ::unsetenv("QK_CLI_URL");
    return result;
}

// Fails when any run of `run` characters of secret (or of its encoded form)
// shows in text. The test server's secret shares short runs with its key
// ("test:tester"), which may be shown: its runs are longer.
void expectNoPartOf(const std::string& secret, const std::string& text, const std::string& context, size_t run = 4)
{
    // Both spellings count as a leak: the plain secret and the percent-encoded one that stands in
    // the URL.
    for (const std::string& form : {secret, TestSupport::urlEncoded(secret)}) {
        // Slides a window of run characters over the form. kSecret has 19 characters, so with run
        // 4 the windows start at 0 to 15, 16 in all. Written as i + run <= size, the bound cannot
        // wrap below zero for a short form; a form shorter than run is not checked at all.
        for (size_t i = 0; i + run <= form.size(); ++i) {
            EXPECT_EQ(text.find(form.substr(i, run)), std::string::npos)
                << context << ": \"" << form.substr(i, run) << "\" of the secret in:\n" << text;
        }
    }
}

// A secret with the characters that break an unencoded URL.
const char kSecret[] = "s3cr@t/x9Q+zw=Lk:Rv";

}  // namespace

// Each row is one process run to its end. It must give the row's exit status and message and show
// no part of kSecret, also in rows that never use it.
TEST(VmsHostCli, BadCommandLinesAreRefusedBeforeAnythingStarts)
{
    // Rows that test some other fault of a URL use the encoded secret, so that this fault is the
    // one reported. Only the rows expecting "percent-encode" put the plain secret in.
    const std::string encodedSecret = TestSupport::urlEncoded(kSecret);
    struct Case {
        std::string args;
        std::string url;      // in $QK_CLI_URL
        int status;
        std::string message;  // part of the output
    };
    // The args are shell text and go unquoted into the command, so "--cameras -1" arrives as two
    // words. Numbers sit at the edges of their ranges: 65 is one above 64, and 17179869184 is one
    // above the largest quota named in the message. In the last row the URL stands among the
    // arguments, where even a well-formed one is refused.
    const Case cases[] = {
        {"", "", 2, "nothing to do"},
        {"--help", "", 0, "--session records through one storage"},
        {"garbage", "", 2, "has no scheme"},
        {"--bogus", "", 2, "unknown option --bogus"},
        {"--cameras 3", "", 2, "--cameras applies only with --session"},
        {"--session --cameras -1", "", 2, "--cameras wants a whole number from 0 to 64, not \"-1\""},
        {"--session --cameras 65", "", 2, "--cameras wants a whole number from 0 to 64"},
        {"--session --duration abc", "", 2, "--duration wants a whole number from 1 to 86400"},
        {"--session --file-size 0", "", 2, "--file-size wants a whole number from 1 to 4000"},
        {"--session --duration", "", 2, "--duration needs a value"},
        {"--session --cameras 0 --duration 5", "", 2, "--duration does not apply with --cameras 0"},
        {"--session --set-quota 5", "", 2, "--session and --set-quota are separate runs"},
        {"--set-quota abc", "", 2, "--set-quota wants a whole number from 1 to 17179869183"},
        {"--set-quota -5", "", 2, "--set-quota wants a whole number from 1 to 17179869183"},
        {"--set-quota 0", "", 2, "--set-quota wants a whole number"},
        {"--set-quota 17179869184", "", 2, "--set-quota wants a whole number"},
        {"--set-quota 99999999999999", "", 2, "--set-quota wants a whole number"},
        {"--set-quota 5 --cameras 2", "", 2, "--cameras applies only with --session"},
        {"--errors --set-quota 5", "", 2, "--errors does not apply to --set-quota"},
        {"--session --url-env QK_CLI_NO_SUCH_VARIABLE", "", 2, "QK_CLI_NO_SUCH_VARIABLE holds no storage URL"},
        // Storage URLs, through the environment.
        {"--session --url-env QK_CLI_URL", std::string("https://AKEY:") + kSecret + "@127.0.0.1:9/archive", 2,
         "percent-encode the key and the secret"},
        {"--url-env QK_CLI_URL", std::string("https://AKEY:") + kSecret + "@127.0.0.1:9/archive", 2,
         "percent-encode the key and the secret"},
        {"--url-env QK_CLI_URL", "https://AKEY:" + encodedSecret + "@127.0.0.1:9archive", 2, "no usable host"},
        {"--url-env QK_CLI_URL", "http://AKEY:" + encodedSecret + "@127.0.0.1:9/archive", 2,
         "plain http is not supported"},
        {"--url-env QK_CLI_URL", "AKEY:" + encodedSecret + "@127.0.0.1:9/archive", 2, "has no scheme"},
        {"--url-env QK_CLI_URL", "ftp://AKEY:" + encodedSecret + "@127.0.0.1:9/archive", 2, "must start with https://"},
        {"--url-env QK_CLI_URL", "https://127.0.0.1:9/archive", 2, "holds no key and secret"},
        {"--url-env QK_CLI_URL", "https://AKEY:@127.0.0.1:9/archive", 2, "needs both a key and a secret"},
        {"--url-env QK_CLI_URL", "https://AKEY:" + encodedSecret + "@127.0.0.1:9", 2, "must end in /BUCKET"},
        {"--url-env QK_CLI_URL", "https://AKEY:" + encodedSecret + "@127.0.0.1:70000/archive", 2, "no usable host"},
        {"--session https://AKEY:" + encodedSecret + "@127.0.0.1:9/archive", "", 2, "not from the command line"},
    };
    // All rows share this folder, and nothing empties it between them. A row that wrongly created
    // the plug-ins' cache folder would therefore make each later status 2 row fail as well; the
    // first failure reported is the one to look at.
    TestSupport::TempDir dir;
    for (const Case& c : cases) {
        const Result result = run(shellQuote(kVmshost) + " --chdir " + shellQuote(dir.path()) + " " + c.args, c.url);
        const std::string context = "vmshost " + c.args;
        EXPECT_EQ(result.status, c.status) << context << "\n" << result.out;
        EXPECT_NE(result.out.find(c.message), std::string::npos) << context << "\n" << result.out;
        expectNoPartOf(kSecret, result.out, context);
        // Refused before anything was loaded: the plug-ins made no folder.
        if (c.status == 2) {
            EXPECT_NE(::access((dir.path() + "/qkplugin_cache").c_str(), F_OK), 0) << context;
        }
    }
    // With no argument at all the usage text is expected. The table's first row differs: it still
    // passes --chdir, and gets "nothing to do".
    const Result bare = run(shellQuote(kVmshost));
    EXPECT_EQ(bare.status, 2) << bare.out;
    EXPECT_NE(bare.out.find("usage: vmshost"), std::string::npos) << bare.out;
    // Without --chdir it says where it works.
    const Result here = run("cd " + shellQuote(dir.path()) + " && " + shellQuote(kVmshost) + " --errors");
    EXPECT_EQ(here.status, 0) << here.out;
    EXPECT_NE(here.out.find("working in " + dir.path() + " (no --chdir)"), std::string::npos) << here.out;
    // glibc prints a null string as "(null)", so the word would give away a text that was never
    // set.
    EXPECT_EQ(here.out.find("null"), std::string::npos) << here.out;
}

// The same checks for run.sh, whose storage URL comes through --endpoint on the command line
// instead of the environment. Secrets are therefore in the arguments here, and the output must
// still not repeat them.
TEST(VmsHostCli, RunShChecksEveryOptionFirst)
{
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const std::string encodedSecret = TestSupport::urlEncoded(kSecret);
    // The plain secret is quoted for the shell inside its row, as the args are pasted in unquoted.
    // The last row pairs a well-formed endpoint with a bad camera count: the count must be refused
    // although the endpoint passes.
    const Case cases[] = {
        {"--help", 0, "usage: ./run.sh"},
        {"--cameras -1", 2, "--cameras wants a whole number from 0 to 64, not \"-1\""},
        {"--duration abc", 2, "--duration wants a whole number from 1 to 86400"},
        {"--file-size 0", 2, "--file-size wants a whole number from 1 to 4000"},
        {"--chunk 3601", 2, "--chunk wants a whole number from 0 to 3600"},
        {"--drain-timeout 0", 2, "--drain-timeout wants a whole number"},
        {"--quota 0", 2, "--quota wants a whole number from 1 to 17179869183"},
        {"--quota 17179869184", 2, "--quota wants a whole number"},
        {"--seed x", 2, "--seed wants a whole number"},
        {"--cameras", 2, "--cameras needs a value"},
        {"--bogus", 2, "unknown option --bogus"},
        {"--cameras 0 --duration 5", 2, "--duration does not apply with --cameras 0"},
        {"--journal /nonexistent-qk-folder/journal.txt", 2, "the folder /nonexistent-qk-folder does not exist"},
        {"--endpoint http://AKEY:" + encodedSecret + "@127.0.0.1:9/archive", 2, "plain http is not supported"},
        {"--endpoint AKEY:" + encodedSecret + "@127.0.0.1:9/archive", 2, "must start with https://"},
        {"--endpoint https://127.0.0.1:9/archive", 2, "needs KEY:SECRET@ and a /BUCKET"},
        {"--endpoint " + shellQuote(std::string("https://AKEY:") + kSecret + "@127.0.0.1:9/archive"), 2,
         "percent-encode the key and the secret"},
        {"--endpoint " + shellQuote("https://AKEY:" + encodedSecret + "@127.0.0.1:9/archive") + " --cameras x", 2,
         "--cameras wants a whole number"},
    };
    for (const Case& c : cases) {
        // Started through bash by name, so the script's executable bit does not matter. No url is
        // given, so QK_CLI_URL is unset for these runs.
        const Result result = run("bash " + shellQuote(kRunSh) + " " + c.args);
        const std::string context = "run.sh " + c.args;
        EXPECT_EQ(result.status, c.status) << context << "\n" << result.out;
        EXPECT_NE(result.out.find(c.message), std::string::npos) << context << "\n" << result.out;
        // Nothing installed, built or started.
        EXPECT_EQ(result.out.find("=="), std::string::npos) << context << "\n" << result.out;
        expectNoPartOf(kSecret, result.out, context);
    }
}

// Tests that need the local S3 server. The fixture only borrows the server and never deletes it; a
// null pointer fails in SetUp, and GoogleTest then skips the test body.
class VmsHostServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = TestSupport::S3TestServer::shared();
        ASSERT_NE(server, nullptr);
    }

    // An empty secret stands for the server's own, so this helper cannot build a URL without one.
    // Key and secret are encoded separately: a colon inside the key must not be taken for the one
    // that divides them.
    std::string urlOf(const std::string& bucket, const std::string& secret = "") const
    {
        const auto& info = server->info();
        return "https://" + TestSupport::urlEncoded(info.accessKey) + ":" +
               TestSupport::urlEncoded(secret.empty() ? info.secretKey : secret) + "@" + info.host + "/" + bucket;
    }

    // Output of vmshost run in dir with the URL in the environment.
    Result vmshost(const std::string& dir, const std::string& args, const std::string& url,
                   const std::string& caFile = "") const
    {
        const std::string ca = caFile.empty() ? server->info().caFile : caFile;
        // The assignment in front of the program holds for this one process, so another CA file in
        // one case does not reach the next. The arguments carry only the variable's name; run()
        // puts the URL itself in the environment.
        return run("SSL_CERT_FILE=" + shellQuote(ca) + " " + shellQuote(kVmshost) + " --chdir " + shellQuote(dir) +
                       " --url-env QK_CLI_URL " + args,
                   url);
    }

    TestSupport::S3TestServer* server = nullptr;
};

TEST_F(VmsHostServer, CreateStorageFailuresNameTheirCause)
{
    const std::string bucket = server->createBucket("cli");
    ASSERT_FALSE(bucket.empty());
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused at once, without waiting for a time-out.
    const std::string refusedHost = "127.0.0.1:1";
    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
        std::string cause;
    };
    // Each row reaches a different point of failure. The refused port also carries the wrong
    // secret, but no connection means no signature is ever judged. /dev/null reads as an empty CA
    // file, so no root vouches for the server. The missing bucket is the new bucket's name with a
    // prefix, and the message has to repeat that name.
    const Case cases[] = {
        {"wrong secret", urlOf(bucket, kSecret), "", "signature"},
        {"refused port",
         "https://" + TestSupport::urlEncoded(server->info().accessKey) + ":" + TestSupport::urlEncoded(kSecret) + "@" +
             refusedHost + "/" + bucket,
         "", "connect"},
        {"untrusted CA", urlOf(bucket), "/dev/null", "certificate"},
        {"missing bucket", urlOf("nosuch-" + bucket), "", "nosuch-" + bucket + " not found"},
    };
    for (const Case& c : cases) {
        TestSupport::TempDir dir;
        const Result result = vmshost(dir.path(), "", c.url, c.caFile);
        // Status 1 marks a run that started and failed, as against 2 for a refused command line.
        EXPECT_EQ(result.status, 1) << c.name << "\n" << result.out;
        EXPECT_NE(result.out.find("storage #1: code=7"), std::string::npos) << c.name << "\n" << result.out;
        EXPECT_NE(result.out.find("storage #1: cause: "), std::string::npos) << c.name << "\n" << result.out;
        EXPECT_NE(result.out.find(c.cause), std::string::npos) << c.name << "\n" << result.out;
        // The server's own secret is searched in runs of 8, as shorter ones may also occur in its
        // key, which may be shown. kSecret keeps the stricter default of 4.
        expectNoPartOf(server->info().secretKey, result.out, c.name, 8);
        expectNoPartOf(kSecret, result.out, c.name);

        // A session says the same, on standard error.
        const Result session = vmshost(dir.path(), "--session --cameras 1 --duration 1", c.url, c.caFile);
        EXPECT_EQ(session.status, 1) << c.name << "\n" << session.out;
        EXPECT_NE(session.out.find("createStorage of bucket"), std::string::npos) << c.name << "\n" << session.out;
        EXPECT_NE(session.out.find(c.cause), std::string::npos) << c.name << "\n" << session.out;
        expectNoPartOf(server->info().secretKey, session.out, c.name, 8);
        expectNoPartOf(kSecret, session.out, c.name);
    }
}

// Sessions against a bucket that already holds objects: with a new index
// (a new working folder) and with the index of an earlier run. Each
// reports, leaves the objects it did not write alone, and leaves no escape
// code or secret in its output or console log.
TEST_F(VmsHostServer, SessionsAgainstABucketThatHoldsObjects)
{
    const std::string bucket = server->createBucket("clisession");
    ASSERT_FALSE(bucket.empty());
    // Objects of an earlier run, written without the plug-in.
    const std::string earlier =
        "for i, key in enumerate(['hi/cam1/1000_60000.mkv', 'hi/cam7/2000_60000.mkv', 'hi/cam7/info_1.txt']):\n"
        "    s3.put_object(Bucket=sys.argv[1], Key=key, Body=bytes([i]) * (3 << 20))\n"
        "print('ok')\n";
    // Three objects of 3 << 20 = 3145728 bytes each, filled with the byte values 0, 1 and 2. The
    // count near the end of the test relies on this size.
    ASSERT_EQ(server->boto3(earlier, {bucket}), "ok\n");

    // The order of the three runs matters. The first folder is used twice, so its second run finds
    // the state the first one left there. The second folder starts empty, while the bucket may by
    // then hold uploads as well as the earlier objects.
    TestSupport::TempDir first, second;
    const std::string recording = "--session --cameras 1 --duration 2 --file-size 1 --chunk 1";
    std::vector<Result> results;
    results.push_back(vmshost(first.path(), recording, urlOf(bucket)));
    results.push_back(vmshost(first.path(), "--session --cameras 0", urlOf(bucket)));
    results.push_back(vmshost(second.path(), recording, urlOf(bucket)));
    for (const Result& result : results) {
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(result.out.find("==== session report ===="), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("errors            : none"), std::string::npos) << result.out;
        // '\33' is octal for 27, the ESC character that opens terminal control codes. The output
        // goes to a pipe here, not to a terminal.
        EXPECT_EQ(result.out.find('\33'), std::string::npos) << result.out;
        expectNoPartOf(server->info().secretKey, result.out, "session output", 8);
    }
    // Only results 0 and 2 are recording runs; the middle one has no cameras, so these lines are
    // not asked of it. A run added above shifts these indexes.
    for (const Result* result : {&results[0], &results[2]}) {
        for (const char* line : {"upload rate       : ", "upload queue      : peak ", "close to object   : longest ",
                                 "uploads           : ", "drained ", "1 MiB recordings written over 1 s each"}) {
            EXPECT_NE(result->out.find(line), std::string::npos) << line << "\n" << result->out;
        }
        // Catches a wrong plural for a count of one. The leading space keeps "11 files" from
        // matching.
        EXPECT_EQ(result->out.find(" 1 files"), std::string::npos) << result->out;
    }
    // Asks for each earlier object by key and counts those still 3145728 bytes long. head_object
    // raises an error for a missing key, so a deleted object fails the test too, not only one of
    // another size. Contents are not compared.
    EXPECT_EQ(server->boto3("print(sum(1 for k in ['hi/cam1/1000_60000.mkv', 'hi/cam7/2000_60000.mkv', "
                            "'hi/cam7/info_1.txt'] if s3.head_object(Bucket=sys.argv[1], Key=k)['ContentLength'] == 3 << 20))\n",
                            {bucket}),
              "3\n");

    for (const TestSupport::TempDir* dir : {&first, &second}) {
        const std::string log = runCommand("cat " + shellQuote(dir->path() + "/vmshost_console.log"));
        // A missing log also ends up here, as cat then prints nothing to standard output. Without
        // this check the searches below would pass on an empty text.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.find('\33'), std::string::npos);
        EXPECT_EQ(log.find('\r'), std::string::npos);
        expectNoPartOf(server->info().secretKey, log, "console log", 8);
    }
}

// Closed files whose cache copies a power cut took or cut short: a session
// that uploads what the upload list holds lists each of them as an error,
// with its path, and ends with status 1; the whole one still goes up.
TEST_F(VmsHostServer, ReportListsClosedFilesItCannotUpload)
{
    const std::string bucket = server->createBucket("clilost");
    ASSERT_FALSE(bucket.empty());
    TestSupport::TempDir dir;
    const std::string cache = dir.path() + "/qkplugin_cache";
    // The folder has to exist before the program starts, because the list and the cache copies are
    // placed in it by hand.
    ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
    // closed is the length the upload list claims for the file, copy the number of bytes really on
    // disk. Where the two differ, or there is no copy, the file counts as lost.
    struct File {
        std::string name;
        size_t closed;
        long copy;  // -1: none
    };
    // One of each kind: cut short (65536 of 3145728 bytes), gone, and whole (1000 of 1000). The
    // checks below refer to the first two by index.
    const std::vector<File> files = {{"_hi_cam1_1700000000000_60000.mkv", 3145728, 65536},
                                     {"_hi_cam1_1700000060000_60000.mkv", 3145728, -1},
                                     {"_hi_cam1_1700000120000_60000.mkv", 1000, 1000}};
    std::string list = "[";
    for (const File& file : files) {
        // Derives the object's path from the cache name. "_hi_cam1_1700000120000_60000.mkv" first
        // becomes "/hi/cam1/1700000120000/60000.mkv"; then the last slash turns back into an
        // underscore, giving "/hi/cam1/1700000120000_60000.mkv". This holds only while no part of
        // the name has an underscore of its own.
        std::string cloud = file.name;
        std::replace(cloud.begin(), cloud.end(), '_', '/');
        cloud.replace(cloud.rfind('/'), 1, "_");
        // The list holds just "[" before the first entry, so a size above 1 means a comma is due.
        // The length is written as a JSON string, and localPath is relative to the working folder
        // that --chdir sets.
        list += std::string(list.size() > 1 ? "," : "") + "{\"bucket\":\"" + bucket + "\",\"cloudPath\":\"" + cloud +
                "\",\"length\":\"" + std::to_string(file.closed) + "\",\"localPath\":\"qkplugin_cache/" + file.name +
                "\"}";
        if (file.copy >= 0) TestSupport::writeFile(cache + "/" + file.name, std::string(file.copy, 'r'));
    }
    // The bucket's name is part of the list's file name, so the session must be given the URL of
    // this same bucket.
    TestSupport::writeFile(cache + "/" + bucket + "_upload.json", list + "]");

    const Result result = vmshost(dir.path(), "--session --cameras 0", urlOf(bucket));
    EXPECT_EQ(result.status, 1) << result.out;
    // The line break is part of the searched text, so a count such as 20 cannot pass for 2.
    EXPECT_NE(result.out.find("errors            : 2\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("not uploaded      : 2 files (see the errors)\n"), std::string::npos) << result.out;
    // The common start of both messages. The cut file's message gives the bytes found and the
    // bytes expected; the missing file's gives only the latter.
    const std::string lost = "the plug-in did not upload a closed file: S3UploadItem::start: qkplugin_cache/";
    EXPECT_NE(result.out.find(lost + files[0].name + " holds 65536 bytes, closed with 3145728: not uploaded"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(lost + files[1].name + " missing, closed with 3145728 bytes: not uploaded"),
              std::string::npos)
        << result.out;
    // Compares the whole listing, so it shows both that the intact file arrived and that the two
    // lost ones left no object, not even a partial one. The default for 'Contents' makes an empty
    // bucket print [] instead of raising an error.
    EXPECT_EQ(server->boto3("print([o['Key'] for o in s3.list_objects_v2(Bucket=sys.argv[1]).get('Contents', [])])\n",
                            {bucket}),
              "['hi/cam1/1700000120000_60000.mkv']\n");
}
