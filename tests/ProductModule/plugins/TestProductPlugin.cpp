// Entry points of the product test plug-in: registers one prototype.

#include "PluginEntryPoints.h"
#include "TestBusProduct.h"

#include <memory>

namespace
{

bool RegisterTestProduct(ExtensionModule::ExtensionManager& manager, int identifier)
{
    return manager.AddVirtualProduct(std::make_shared<TestPlugins::TestBusProduct>(TEST_PLUGIN_NAME), identifier);
}

} // namespace

TARVO_PLUGIN_ENTRY_POINTS(TEST_PLUGIN_NAME, TEST_PLUGIN_ENGINE_VERSION, "0.0.1", RegisterTestProduct)
