#ifndef TESTS_EXTENSIONMODULE_PLUGINS_PLUGINENTRYPOINTS_H
#define TESTS_EXTENSIONMODULE_PLUGINS_PLUGINENTRYPOINTS_H

// The four exports every plug-in has. REGISTER is a function
// bool(ExtensionModule::ExtensionManager&, int) that creates the plug-in's object
// and hands it to the manager (AddFieldbusDriver or AddVirtualProduct).
// Define TEST_PLUGIN_WITHOUT_NAME to leave GetExtensionName out.

#include "ExtensionModule/ExtensionManager.h"

#include <string>

#define TARVO_PLUGIN_COMMON_ENTRY_POINTS(ENGINE_VERSION, VERSION, REGISTER)                                            \
    extern "C" std::string GetExtensionModuleVersion() { return ENGINE_VERSION; }                                      \
    extern "C" std::string GetExtensionVersion() { return VERSION; }                                                   \
    extern "C" bool RegisterExtension(ExtensionModule::ExtensionManager& manager, int identifier)                      \
    {                                                                                                                  \
        return REGISTER(manager, identifier);                                                                          \
    }

#ifdef TEST_PLUGIN_WITHOUT_NAME
#define TARVO_PLUGIN_ENTRY_POINTS(NAME, ENGINE_VERSION, VERSION, REGISTER)                                             \
    TARVO_PLUGIN_COMMON_ENTRY_POINTS(ENGINE_VERSION, VERSION, REGISTER)
#else
#define TARVO_PLUGIN_ENTRY_POINTS(NAME, ENGINE_VERSION, VERSION, REGISTER)                                             \
    TARVO_PLUGIN_COMMON_ENTRY_POINTS(ENGINE_VERSION, VERSION, REGISTER)                                                \
    extern "C" std::string GetExtensionName() { return NAME; }
#endif

#endif
