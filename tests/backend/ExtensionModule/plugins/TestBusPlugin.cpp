// Entry points of the test driver plug-ins (one source, several libraries: see
// CMakeLists.txt for the variants).

#include "PluginEntryPoints.h"
#include "TestBusDriver.h"

#include <memory>
#include <stdexcept>

namespace
{

bool RegisterTestBus(ExtensionModule::ExtensionManager& manager, int identifier)
{
#ifdef TEST_PLUGIN_THROWS
    (void)manager;
    (void)identifier;
    throw std::runtime_error("test plug-in refuses to register");
#else
    return manager.AddFieldbusDriver(std::make_shared<TestPlugins::TestBusDriver>(TEST_PLUGIN_NAME), identifier);
#endif
}

} // namespace

TARVO_PLUGIN_ENTRY_POINTS(TEST_PLUGIN_NAME, TEST_PLUGIN_ENGINE_VERSION, "0.0.1", RegisterTestBus)
