// vmshost: loads the storage plug-in the way the VMS server does and adds
// storages through it.
//
//   vmshost [--plugin PATH] [--chdir DIR] [--errors] [URL...]
//
// --chdir runs in DIR (the plug-in keeps its settings and cache folders
// relative to the working folder). --errors prints the factory's texts for
// the codes 0 to 9. Each URL is handed to createStorage; the storage is
// reported and released again. URLs carry secrets, so storages are reported
// by their position on the command line only.

#include "PluginHost.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: vmshost [--plugin PATH] [--chdir DIR] [--errors] [URL...]\n");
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
    std::string workDir;
    bool printErrors = false;
    std::vector<std::string> urls;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--plugin" && i + 1 < argc) {
            pluginPath = argv[++i];
        } else if (arg == "--chdir" && i + 1 < argc) {
            workDir = argv[++i];
        } else if (arg == "--errors") {
            printErrors = true;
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

    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        std::fprintf(stderr, "vmshost: cannot enter %s: %s\n", workDir.c_str(), std::strerror(errno));
        return 1;
    }

    vmshost::PluginHost host;
    if (!host.load(pluginPath)) {
        std::fprintf(stderr, "vmshost: %s\n", host.lastError().c_str());
        return 1;
    }

    // The first call's reference is the host's for the whole run; releasing
    // it at the end stops the factory's timer before the process exits.
    vmshost::PluginRef<nxpl::PluginInterface> instance = vmshost::PluginRef<nxpl::PluginInterface>::adopt(host.callEntry());
    vmshost::PluginRef<nx_spl::StorageFactory> factory =
        vmshost::queryInterface<nx_spl::StorageFactory>(instance.get(), nx_spl::IID_StorageFactory);
    if (!factory) {
        std::fprintf(stderr, "vmshost: the plug-in has no storage factory\n");
        return 1;
    }
    std::printf("factory: type=%s\n", factory->storageType());

    if (printErrors) {
        for (int code = 0; code <= 9; ++code) {
            const char* text = factory->lastErrorMessage(code);
            std::printf("error %d: %s\n", code, text ? text : "null");
        }
    }

    for (size_t i = 0; i < urls.size(); ++i) reportStorage(i + 1, factory.get(), urls[i]);

    factory.reset();
    instance.reset();
    return 0;
}
