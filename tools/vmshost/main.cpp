// vmshost: loads the plug-ins the way the VMS server does.
//
//   vmshost [--plugin PATH] [--chdir DIR] [--console FILE] [--errors] [--url-env NAME] [URL...]
//   vmshost [--chdir DIR] [--console FILE] [--config-plugin PATH] --set-quota GIB
//   vmshost [--plugin PATH] [--chdir DIR] [--console FILE] --session [session options]
//
// Every option is checked before anything is loaded; an option that does
// not apply to the mode is refused. Exit status: 0 done, 1 a step failed,
// 2 the command line was refused.

#include "CallErrors.h"
#include "ConfigHost.h"
#include "PluginHost.h"
#include "Session.h"
#include "StorageUrl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

enum Mode : unsigned { Report = 1, Quota = 2, Record = 4, Any = 7 };

const char kUsage[] =
    "usage: vmshost [common] [--errors] [--url-env NAME] [URL...]\n"
    "       vmshost [common] [--config-plugin PATH] --set-quota GIB\n"
    "       vmshost [common] --session [--url-env NAME] [session options]\n"
    "\n"
    "common options:\n"
    "  --chdir DIR          work in DIR: the plug-ins keep their settings (qkplugin_config/)\n"
    "                       and cache (qkplugin_cache/) there; default: the current folder\n"
    "  --plugin PATH        the storage plug-in (default: the one built beside vmshost)\n"
    "  --console FILE       where the plug-ins' console log goes (default vmshost_console.log\n"
    "                       in the working folder; \"-\": standard output)\n"
    "  -h, --help           this text\n"
    "\n"
    "Without a mode each URL (and the one in the variable named by --url-env) is given to\n"
    "createStorage and the storage is reported; --errors prints the factory's error texts.\n"
    "A URL has the form https://KEY:SECRET@HOST[:PORT]/BUCKET, key and secret percent-encoded;\n"
    "SSL_CERT_FILE may name the CA to trust. Plain http is not supported.\n"
    "\n"
    "--set-quota GIB passes the bucket quota (whole GiB, 1 to 17179869183) to the configuration\n"
    "plug-in, which writes qkplugin_config/storage_config.json.\n"
    "\n"
    "--session records through one storage as a VMS server does and prints a report:\n"
    "  --url-env NAME       variable holding the storage URL (default VMSHOST_STORAGE_URL)\n"
    "  --cameras N          camera threads, 0 to 64 (3); 0 records nothing and only waits\n"
    "                       until the upload list left by earlier runs has been uploaded\n"
    "  --duration SEC       recording time, 1 to 86400 (40)\n"
    "  --file-size MIB      size of one recording, 1 to 4000 (4)\n"
    "  --chunk SEC          time to write one recording, 0 to 3600 (4; 0: at once)\n"
    "  --seed S             content seed (1)\n"
    "  --journal FILE       appends \"path size sha256\" per renamed recording\n"
    "  --drain-timeout SEC  longest wait for the upload queue to empty, 1 to 86400 (180)\n"
    "  --expect-quota GIB   fail unless the storage reports this total space\n"
    "\n"
    "Exit status: 0 done, 1 a step failed, 2 the command line was refused.\n";

// Largest quota whose byte count fits the plug-ins' 64-bit sizes.
const unsigned long long kMaxQuotaGiB = (1ULL << 34) - 1;

struct OptionSpec {
    const char* name;
    bool takesValue;
    unsigned modes;
    unsigned long long low = 0, high = 0;  // numbers: the range; high 0: not a number
};

const OptionSpec kOptions[] = {
    {"--plugin", true, Report | Record},
    {"--config-plugin", true, Quota},
    {"--chdir", true, Any},
    {"--console", true, Any},
    {"--errors", false, Report},
    {"--url-env", true, Report | Record},
    {"--set-quota", true, Quota, 1, kMaxQuotaGiB},
    {"--session", false, Record},
    {"--cameras", true, Record, 0, 64},
    {"--duration", true, Record, 1, 86400},
    {"--file-size", true, Record, 1, 4000},
    {"--chunk", true, Record, 0, 3600},
    {"--seed", true, Record, 0, ULLONG_MAX},
    {"--journal", true, Record},
    {"--drain-timeout", true, Record, 1, 86400},
    {"--expect-quota", true, Record, 1, kMaxQuotaGiB},
};

const OptionSpec* findOption(const std::string& name)
{
    for (const OptionSpec& spec : kOptions) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// A whole decimal number within [low, high].
bool parseNumber(const std::string& text, unsigned long long low, unsigned long long high, unsigned long long& out)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out >= low && out <= high;
}

int refuse(const std::string& text)
{
    std::fprintf(stderr, "vmshost: %s\n(vmshost --help shows the options)\n", text.c_str());
    return 2;
}

const char* modeName(unsigned mode)
{
    return mode == Record ? "--session" : mode == Quota ? "--set-quota" : "storage checks (URL arguments)";
}

// Sends the plug-ins' console log (standard output) to file; the host's own
// lines go to the returned stream, a copy of the original standard output.
std::FILE* redirectConsole(const std::string& file)
{
    if (file == "-") return stdout;
    std::fflush(stdout);
    const int own = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::FILE* report = own >= 0 ? ::fdopen(own, "w") : nullptr;
    if (fd < 0 || !report || ::dup2(fd, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "vmshost: cannot send the console log to %s: %s\n", file.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    ::close(fd);
    std::setvbuf(report, nullptr, _IOLBF, 0);
    ::fcntl(own, F_SETFD, FD_CLOEXEC);
    return report;
}

int setQuota(std::FILE* out, const std::string& pluginPath, const std::string& gib)
{
    vmshost::ConfigHost config;
    if (!config.load(pluginPath)) {
        std::fprintf(stderr, "vmshost: %s\n", config.lastError().c_str());
        return 1;
    }
    std::map<std::string, std::string> values;
    if (!config.setQuota(gib, &values)) {
        std::fprintf(stderr, "vmshost: %s\n", config.lastError().c_str());
        return 1;
    }
    std::fprintf(out, "quota: the configuration plug-in took %s GiB\n", values["text"].c_str());
    return 0;
}

bool reportStorage(std::FILE* out, size_t index, nx_spl::StorageFactory* factory, const std::string& text,
                   const vmshost::StorageUrl& url)
{
    int code = 0;
    vmshost::CallErrors errors;
    vmshost::PluginRef<nx_spl::Storage> storage = vmshost::PluginHost::createStorage(factory, text, code);
    const std::vector<std::string> causes = errors.finish();
    const char* codeText = factory->lastErrorMessage(code);
    std::fprintf(out, "storage #%zu: bucket %s at %s\n", index, url.bucket.c_str(), url.host.c_str());
    std::fprintf(out, "storage #%zu: code=%d (%s)\n", index, code, codeText ? codeText : "no text");
    if (!storage) {
        vmshost::printCauses(out, "storage #" + std::to_string(index) + ": ", causes, url);
        return false;
    }
    int spaceCode = 0;
    const uint64_t total = storage->getTotalSpace(&spaceCode);
    uint64_t freeBytes = 0;
    const bool known = vmshost::waitForFreeSpace(storage.get(), 60, freeBytes, spaceCode, out);
    std::fprintf(out, "storage #%zu: available=%d total=%llu free=", index, storage->isAvailable(),
                 static_cast<unsigned long long>(total));
    if (known) {
        std::fprintf(out, "%llu", static_cast<unsigned long long>(freeBytes));
    } else {
        const char* spaceText = factory->lastErrorMessage(spaceCode);
        std::fprintf(out, "unknown (code %d, %s)", spaceCode, spaceText ? spaceText : "no text");
    }
    std::fprintf(out, " capabilities=0x%X\n", static_cast<unsigned>(storage->getCapabilities()));
    return known;
}

}  // namespace

int main(int argc, char** argv)
{
    // The plug-in's console log may share standard output: whole lines keep
    // the two apart.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::map<std::string, std::string> given;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg.empty() || arg[0] != '-') {
            urls.push_back(arg);
            continue;
        }
        const OptionSpec* spec = findOption(arg);
        if (!spec) return refuse("unknown option " + arg.substr(0, 40));
        if (!spec->takesValue) {
            given[arg] = "";
            continue;
        }
        if (i + 1 >= argc) return refuse(arg + " needs a value");
        const std::string value = argv[++i];
        if (spec->high != 0) {
            unsigned long long number = 0;
            if (!parseNumber(value, spec->low, spec->high, number)) {
                return refuse(arg + " wants a whole number from " + std::to_string(spec->low) + " to " +
                              std::to_string(spec->high) + ", not \"" + value.substr(0, 40) + "\"");
            }
        }
        given[arg] = value;
    }

    const unsigned mode = given.count("--session") ? Record : given.count("--set-quota") ? Quota : Report;
    if (given.count("--session") && given.count("--set-quota")) {
        return refuse("--session and --set-quota are separate runs");
    }
    for (const auto& option : given) {
        const unsigned modes = findOption(option.first)->modes;
        if ((modes & mode) == 0) {
            return refuse(option.first + (modes == Record  ? " applies only with --session"
                                          : modes == Quota ? " applies only with --set-quota"
                                                           : std::string(" does not apply to ") + modeName(mode)));
        }
    }
    auto number = [&given](const char* name, unsigned long long fallback) {
        auto found = given.find(name);
        return found == given.end() ? fallback : std::strtoull(found->second.c_str(), nullptr, 10);
    };
    auto text = [&given](const char* name, const std::string& fallback) {
        auto found = given.find(name);
        return found == given.end() ? fallback : found->second;
    };

    vmshost::SessionOptions options;
    if (mode == Record) {
        if (!urls.empty()) {
            return refuse("a session takes its storage URL from a variable (--url-env NAME, default "
                          "VMSHOST_STORAGE_URL), not from the command line");
        }
        options.cameras = static_cast<int>(number("--cameras", options.cameras));
        if (options.cameras == 0) {
            for (const char* name : {"--duration", "--file-size", "--chunk", "--seed", "--journal"}) {
                if (given.count(name)) {
                    return refuse(std::string(name) +
                                  " does not apply with --cameras 0 (that run records nothing; it waits "
                                  "until what earlier runs queued has been uploaded)");
                }
            }
        }
        options.durationSec = static_cast<int>(number("--duration", options.durationSec));
        options.fileSizeMiB = number("--file-size", options.fileSizeMiB);
        options.chunkSec = static_cast<int>(number("--chunk", options.chunkSec));
        options.seed = number("--seed", options.seed);
        options.drainTimeoutSec = static_cast<int>(number("--drain-timeout", options.drainTimeoutSec));
        options.expectQuotaGiB = number("--expect-quota", 0);
        options.journal = text("--journal", "");
        // The journal is named from where the program was started.
        if (!options.journal.empty() && options.journal[0] != '/') {
            char here[PATH_MAX];
            if (::getcwd(here, sizeof(here))) options.journal = std::string(here) + "/" + options.journal;
        }
    }

    // Every URL is checked before anything is loaded.
    std::string urlEnv = text("--url-env", mode == Record ? "VMSHOST_STORAGE_URL" : "");
    if (!urlEnv.empty()) {
        const char* value = std::getenv(urlEnv.c_str());
        if (!value || !*value) return refuse("the variable " + urlEnv + " holds no storage URL");
        urls.push_back(value);
    }
    std::vector<vmshost::StorageUrl> parsed(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        std::string error;
        if (!vmshost::parseStorageUrl(urls[i], parsed[i], error)) {
            const std::string which = i + 1 == urls.size() && !urlEnv.empty()
                                          ? "the URL in " + urlEnv
                                          : "storage URL #" + std::to_string(i + 1);
            return refuse(which + ": " + error);
        }
    }
    if (mode == Report && urls.empty() && !given.count("--errors")) {
        return refuse("nothing to do: give storage URLs, --url-env, --errors, --set-quota or --session");
    }

    const std::string workDir = text("--chdir", "");
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        std::fprintf(stderr, "vmshost: cannot enter %s: %s\n", workDir.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string console = text("--console", "vmshost_console.log");
    if (workDir.empty()) {
        char here[PATH_MAX];
        std::fprintf(stderr,
                     "vmshost: working in %s (no --chdir): the plug-ins' settings, cache and log go to "
                     "qkplugin_config/ and qkplugin_cache/ here%s%s\n",
                     ::getcwd(here, sizeof(here)) ? here : ".", console == "-" ? "" : ", the console log to ",
                     console == "-" ? "" : console.c_str());
    }
    std::FILE* out = redirectConsole(console);
    if (!out) return 1;

    if (mode == Quota) return setQuota(out, text("--config-plugin", vmshost::ConfigHost::defaultPluginPath()),
                                       given["--set-quota"]);
    const std::string pluginPath = text("--plugin", vmshost::PluginHost::defaultPluginPath());
    if (mode == Record) {
        options.pluginPath = pluginPath;
        options.url = urls[0];
        options.storageUrl = parsed[0];
        options.report = out;
        if (console != "-") options.consoleLog = console;
        return vmshost::runSession(options);
    }

    vmshost::PluginHost host;
    // The host keeps the first call's reference for the whole run; stop()
    // lets it go at the end, which stops the factory's timer before the
    // process exits.
    if (!host.start(pluginPath)) {
        std::fprintf(stderr, "vmshost: %s\n", host.lastError().c_str());
        return 1;
    }
    nx_spl::StorageFactory* factory = host.startedFactory();
    std::fprintf(out, "factory: type=%s\n", factory->storageType());
    if (given.count("--errors")) {
        for (int code = 0; code <= 9; ++code) {
            const char* codeText = factory->lastErrorMessage(code);
            if (codeText) std::fprintf(out, "error %d: %s\n", code, codeText);
        }
    }
    bool allCreated = true;
    for (size_t i = 0; i < urls.size(); ++i) allCreated = reportStorage(out, i + 1, factory, urls[i], parsed[i]) && allCreated;
    host.stop();
    return allCreated ? 0 : 1;
}
