// vmshost: loads the plug-ins the way the VMS server does.
//
//   vmshost [--plugin PATH] [--chdir DIR] [--errors] [--url-env NAME] [URL...]
//   vmshost [--chdir DIR] [--config-plugin PATH] --set-quota GIB
//   vmshost [--plugin PATH] [--chdir DIR] --session [session options]
//
// --chdir runs in DIR (the plug-ins keep their settings and cache folders
// relative to the working folder).
//
// Without a mode: --errors prints the factory's texts for the codes 0 to 9.
// Each URL (and the one in the variable named by --url-env) is handed to
// createStorage; the storage is reported and released again. URLs carry
// secrets, so storages are reported by their position only.
//
// --set-quota passes the quota to the configuration plug-in's engine as the
// server's settings page does; the engine writes the settings file.
//
// --session records through one storage like a VMS server (see Session.h):
//   --url-env NAME      variable holding the storage URL (default
//                       VMSHOST_STORAGE_URL; keeps the secret out of ps)
//   --cameras N         camera threads (3); 0 records nothing: the storage
//                       is only loaded and the run waits for its upload
//                       queue to drain (a server restarted to catch up)
//   --duration SEC      recording time (40)
//   --file-size MIB     size of one recording (4)
//   --chunk SEC         time to write one recording (4; 0: at once)
//   --seed S            content seed (1)
//   --journal FILE      appends "path size sha256" per renamed recording
//   --drain-timeout SEC wait for the upload queue to empty (180)
//   --expect-quota GIB  fail unless the storage reports this total space
//   --console FILE      where the plug-ins' console log goes during a session
//                       (default vmshost_console.log in the working folder;
//                       "-" leaves it on standard output)

#include "ConfigHost.h"
#include "PluginHost.h"
#include "Session.h"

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

void usage()
{
    std::fprintf(stderr,
                 "usage: vmshost [--plugin PATH] [--chdir DIR] [--errors] [--url-env NAME] [URL...]\n"
                 "       vmshost [--chdir DIR] [--config-plugin PATH] --set-quota GIB\n"
                 "       vmshost [--plugin PATH] [--chdir DIR] --session [--url-env NAME] [--cameras N]\n"
                 "               [--duration SEC] [--file-size MIB] [--chunk SEC] [--seed S] [--journal FILE]\n"
                 "               [--drain-timeout SEC] [--expect-quota GIB] [--console FILE]\n");
}

// A whole decimal number within [low, high].
bool parseNumber(const std::string& text, unsigned long long low, unsigned long long high, unsigned long long& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && out >= low && out <= high;
}

int setQuota(const std::string& pluginPath, const std::string& gib)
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
    std::printf("quota: the configuration plug-in took %s GiB\n", values["text"].c_str());
    return 0;
}

void reportStorage(size_t index, nx_spl::StorageFactory* factory, const std::string& url)
{
    int code = 0;
    vmshost::PluginRef<nx_spl::Storage> storage = vmshost::PluginHost::createStorage(factory, url, code);
    const char* text = factory->lastErrorMessage(code);
    std::printf("storage #%zu: code=%d (%s)\n", index, code, text ? text : "null");
    if (!storage) return;

    int spaceCode = 0;
    const uint64_t total = storage->getTotalSpace(&spaceCode);
    const uint64_t freeBytes = storage->getFreeSpace(&spaceCode);
    std::printf("storage #%zu: available=%d total=%llu free=%llu capabilities=0x%X\n", index,
                storage->isAvailable(), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(freeBytes), static_cast<unsigned>(storage->getCapabilities()));
}

}  // namespace

int main(int argc, char** argv)
{
    // The plug-in's console log shares standard output: whole lines keep the
    // two apart.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string pluginPath = vmshost::PluginHost::defaultPluginPath();
    std::string configPluginPath = vmshost::ConfigHost::defaultPluginPath();
    std::string workDir;
    bool printErrors = false;
    std::vector<std::string> urls;
    std::string urlEnv;
    std::string quota;
    bool session = false;
    std::string console = "vmshost_console.log";
    vmshost::SessionOptions options;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        unsigned long long number = 0;
        auto numberOption = [&](const char* name, unsigned long long low, unsigned long long high) {
            if (arg != name || !hasValue) return false;
            if (!parseNumber(argv[i + 1], low, high, number)) {
                std::fprintf(stderr, "vmshost: %s wants a number from %llu to %llu\n", name, low, high);
                std::exit(2);
            }
            ++i;
            return true;
        };
        if (arg == "--plugin" && hasValue) {
            pluginPath = argv[++i];
        } else if (arg == "--config-plugin" && hasValue) {
            configPluginPath = argv[++i];
        } else if (arg == "--chdir" && hasValue) {
            workDir = argv[++i];
        } else if (arg == "--errors") {
            printErrors = true;
        } else if (arg == "--url-env" && hasValue) {
            urlEnv = argv[++i];
        } else if (arg == "--set-quota" && hasValue) {
            quota = argv[++i];
        } else if (arg == "--session") {
            session = true;
        } else if (arg == "--console" && hasValue) {
            console = argv[++i];
        } else if (numberOption("--cameras", 0, 64)) {
            options.cameras = static_cast<int>(number);
        } else if (numberOption("--duration", 1, 86400)) {
            options.durationSec = static_cast<int>(number);
        } else if (numberOption("--file-size", 1, 4000)) {
            options.fileSizeMiB = number;
        } else if (numberOption("--chunk", 0, 3600)) {
            options.chunkSec = static_cast<int>(number);
        } else if (numberOption("--seed", 0, ULLONG_MAX)) {
            options.seed = number;
        } else if (numberOption("--drain-timeout", 1, 86400)) {
            options.drainTimeoutSec = static_cast<int>(number);
        } else if (numberOption("--expect-quota", 1, 1ULL << 32)) {
            options.expectQuotaGiB = number;
        } else if (arg == "--journal" && hasValue) {
            options.journal = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            usage();
            return 2;
        } else {
            urls.push_back(arg);
        }
    }

    // The journal is named from where the program was started.
    if (!options.journal.empty() && options.journal[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof(here))) options.journal = std::string(here) + "/" + options.journal;
    }
    if (session && urlEnv.empty()) urlEnv = "VMSHOST_STORAGE_URL";
    if (!urlEnv.empty()) {
        const char* value = std::getenv(urlEnv.c_str());
        if (!value || !*value) {
            std::fprintf(stderr, "vmshost: the variable %s holds no storage URL\n", urlEnv.c_str());
            return 2;
        }
        urls.push_back(value);
    }

    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        std::fprintf(stderr, "vmshost: cannot enter %s: %s\n", workDir.c_str(), std::strerror(errno));
        return 1;
    }

    if (!quota.empty()) return setQuota(configPluginPath, quota);
    if (session) {
        if (urls.size() != 1) {
            std::fprintf(stderr, "vmshost: a session takes one storage URL\n");
            return 2;
        }
        options.pluginPath = pluginPath;
        options.url = urls[0];
        // The plug-ins print their log on standard output; a session keeps
        // the host's progress and report apart from it, on a copy of the
        // original descriptor.
        if (console != "-") {
            std::fflush(stdout);
            const int own = ::dup(STDOUT_FILENO);
            const int file = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::FILE* report = own >= 0 ? ::fdopen(own, "w") : nullptr;
            if (file < 0 || !report || ::dup2(file, STDOUT_FILENO) < 0) {
                std::fprintf(stderr, "vmshost: cannot send the console log to %s: %s\n", console.c_str(),
                             std::strerror(errno));
                return 1;
            }
            ::close(file);
            std::setvbuf(report, nullptr, _IOLBF, 0);
            ::fcntl(own, F_SETFD, FD_CLOEXEC);
            options.report = report;
            options.consoleLog = console;
        }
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
    std::printf("factory: type=%s\n", factory->storageType());

    if (printErrors) {
        for (int code = 0; code <= 9; ++code) {
            const char* text = factory->lastErrorMessage(code);
            std::printf("error %d: %s\n", code, text ? text : "null");
        }
    }

    for (size_t i = 0; i < urls.size(); ++i) reportStorage(i + 1, factory, urls[i]);

    host.stop();
    return 0;
}
