/*
 * Keeps one prototype product per type name in an ordered map and makes new products by cloning
 * the registered prototype. Registration rejects a name already present, unregistering removes one
 * name or all of them, and the destructor empties the map. CreateVirtualProductOfType looks the
 * name up and clones under a catch-all, so a throwing Clone only yields null. It then hands the
 * raw clone to the caller, while the registry keeps shared ownership of the prototypes only.
 */
#include "ProductModule/VirtualProductFactory.h"

#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/VirtualProduct.h"

#include <exception>

using ExtensionModule::PrintableText;
using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;
}

// Starts with no registered types, so every lookup fails until RegisterNewVirtualProduct is
// called.
VirtualProductFactory::VirtualProductFactory() : mRegisteredVirtualProducts()
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "VirtualProductFactory"));
}

VirtualProductFactory::~VirtualProductFactory()
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "~VirtualProductFactory"));
    // Clearing drops only the factory's shared references; a prototype still held elsewhere, for
    // example by a caller of GetRegisteredVirtualProduct, stays alive.
    UnregisterAllVirtualProducts();
}

bool VirtualProductFactory::RegisterNewVirtualProduct(const std::string& type,
                                                      std::shared_ptr<VirtualProduct> prototype)
{
    const std::string where = LoggingModule::LogLabel(this, "RegisterNewVirtualProduct");
    LoggerManager::LogInformationObjectMethod(gscModule, where);
    // The first registration wins: registering "A" twice keeps the first prototype, and the second
    // call returns false without replacing it.
    if (mRegisteredVirtualProducts.count(type) != 0)
    {
        LoggerManager::LogInformationMessage(gscModule, where,
                                             "virtual product already registered: " + PrintableText(type));
        return false;
    }
    // An empty prototype pointer is stored too; the type then counts as registered, but
    // CreateVirtualProductOfType reports it as not available.
    mRegisteredVirtualProducts[type] = prototype;
    LoggerManager::LogInformationMessage(gscModule, where,
                                         "New virtual product registered to factory: " + PrintableText(type));
    return true;
}

bool VirtualProductFactory::UnregisterVirtualProductOfType(const std::string& type)
{
    const std::string where = LoggingModule::LogLabel(this, "UnregisterVirtualProductOfType");
    LoggerManager::LogInformationObjectMethod(gscModule, where);
    const auto found = mRegisteredVirtualProducts.find(type);
    // A missing type returns false with no message beyond the entry log.
    if (found == mRegisteredVirtualProducts.end())
    {
        return false;
    }
    mRegisteredVirtualProducts.erase(found);
    LoggerManager::LogInformationMessage(gscModule, where, "virtual product unregistered: " + PrintableText(type));
    return true;
}

bool VirtualProductFactory::UnregisterAllVirtualProducts()
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "UnregisterAllVirtualProducts"));
    mRegisteredVirtualProducts.clear();
    return true;
}

bool VirtualProductFactory::IsVirtualProductRegistered(const std::string& type)
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "IsVirtualProductRegistered"));
    return mRegisteredVirtualProducts.count(type) != 0;
}

std::size_t VirtualProductFactory::NbOfRegisteredVirtualProduct()
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "NbOfRegisteredVirtualProduct"));
    return mRegisteredVirtualProducts.size();
}

std::shared_ptr<VirtualProduct> VirtualProductFactory::GetRegisteredVirtualProduct(const std::string& type)
{
    // Unlike the other lookups this logs nothing; it returns the stored prototype itself rather
    // than a clone, or an empty pointer for an unknown type.
    const auto found = mRegisteredVirtualProducts.find(type);
    if (found == mRegisteredVirtualProducts.end())
    {
        return std::shared_ptr<VirtualProduct>();
    }
    return found->second;
}

VirtualProduct* VirtualProductFactory::CreateVirtualProductOfType(const std::string& type)
{
    const std::string where = LoggingModule::LogLabel(this, "CreateVirtualProductOfType");
    LoggerManager::LogInformationObjectMethod(gscModule, where);
    const auto found = mRegisteredVirtualProducts.find(type);
    // An unknown type and a type registered with an empty prototype take the same path and both
    // yield null.
    if (found == mRegisteredVirtualProducts.end() || !found->second)
    {
        LoggerManager::LogWarnMessage(gscModule, where, "virtual product not available: " + PrintableText(type));
        return nullptr;
    }
    VirtualProduct* product = nullptr;
    try
    {
        // On success the clone is returned to the caller, who owns it, and the prototype stays in
        // the map.
        product = found->second->Clone();
    }
    catch (const std::exception& error)
    {
        // Plug-in code: its failure must not end the backend.
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to clone virtual product " + PrintableText(type) + ": " +
                                           PrintableText(error.what()));
        return nullptr;
    }
    catch (...)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Failed to clone virtual product " + PrintableText(type) + ": Unknown exception");
        return nullptr;
    }
    // A Clone that returns null without throwing is logged the same way as an unavailable type.
    if (product == nullptr)
    {
        LoggerManager::LogWarnMessage(gscModule, where, "virtual product not available: " + PrintableText(type));
        return nullptr;
    }
    LoggerManager::LogInformationMessage(gscModule, where, "virtual product created: " + PrintableText(type));
    return product;
}

} // namespace ProductModule
