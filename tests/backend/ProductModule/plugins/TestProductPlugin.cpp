// Entry points of the product test plug-ins: each registers one prototype
// (a counting one when TEST_PRODUCT_COUNTING is defined).

#include "PluginEntryPoints.h"
#include "TestBusProduct.h"

#include <memory>

namespace
{

bool RegisterTestProduct(ExtensionModule::ExtensionManager& manager, int identifier)
{
#ifdef TEST_PRODUCT_COUNTING
    const bool counting = true;
#else
    const bool counting = false;
#endif
    return manager.AddVirtualProduct(std::make_shared<TestPlugins::TestBusProduct>(TEST_PLUGIN_NAME, counting),
                                     identifier);
}

} // namespace

TARVO_PLUGIN_ENTRY_POINTS(TEST_PLUGIN_NAME, TEST_PLUGIN_ENGINE_VERSION, "0.0.1", RegisterTestProduct)
