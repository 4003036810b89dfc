#ifndef EXTENSIONMODULE_PRODUCT_PRODUCTPLUGIN_H
#define EXTENSIONMODULE_PRODUCT_PRODUCTPLUGIN_H

// The entry points of a product plug-in. Its class names its product type (also
// its extension name) in mscProductType and its version in mscExtensionVersion.

#include "ExtensionModule/ExtensionManager.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/VirtualProduct.h"

#include <exception>
#include <memory>
#include <string>

namespace ExtensionModule
{

// Entry point body: the prototype of the product type, handed to the backend.
template <typename tProduct>
bool RegisterProductPrototype(ExtensionManager& arExtensionManager, int aIdentifier)
{
    try
    {
        std::shared_ptr<ProductModule::VirtualProduct> wpPrototype = std::make_shared<tProduct>();
        return arExtensionManager.AddVirtualProduct(wpPrototype, aIdentifier);
    }
    catch (const std::exception& arError)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                      std::string(tProduct::mscProductType) + "::RegisterExtension",
                                                      std::string("Exception raised: ") + arError.what());
        return false;
    }
}

} // namespace ExtensionModule

// The four exports of a product plug-in (C linkage, plain names), to be written
// inside namespace ExtensionModule; every other symbol of the plug-in stays hidden.
#define TARVO_PRODUCT_PLUGIN(CLASS)                                                                                    \
    extern "C" {                                                                                                       \
    __attribute__((visibility("default"))) std::string GetExtensionName() { return CLASS::mscProductType; }            \
    __attribute__((visibility("default"))) std::string GetExtensionVersion() { return CLASS::mscExtensionVersion; }    \
    __attribute__((visibility("default"))) std::string GetExtensionModuleVersion() { return "1.8.7"; }                 \
    __attribute__((visibility("default"))) bool RegisterExtension(ExtensionManager& aExtensionManager,                 \
                                                                  int aIdentifier)                                     \
    {                                                                                                                  \
        return RegisterProductPrototype<CLASS>(aExtensionManager, aIdentifier);                                        \
    }                                                                                                                  \
    }

#endif
