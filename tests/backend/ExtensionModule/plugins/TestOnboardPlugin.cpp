// Entry points of the on-board test product plug-in.

#include "PluginEntryPoints.h"
#include "TestOnboardProduct.h"

#include <memory>

namespace
{

bool RegisterTestOnboardProduct(ExtensionModule::ExtensionManager& manager, int identifier)
{
    return manager.AddVirtualProduct(std::make_shared<TestPlugins::TestOnboardProduct>(TEST_PLUGIN_NAME), identifier);
}

} // namespace

TARVO_PLUGIN_ENTRY_POINTS(TEST_PLUGIN_NAME, TEST_PLUGIN_ENGINE_VERSION, "0.0.1", RegisterTestOnboardProduct)
