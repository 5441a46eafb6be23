#include "S3StorageFactory.h"

// The one symbol the plug-in exports (see the version script): the server
// looks it up after loading the library.
extern "C" __attribute__((visibility("default"))) nxpl::PluginInterface* createNXPluginInstance()
{
    nx_spl::StorageFactory* factory = S3StorageFactory::getInstance();
    return factory;
}
