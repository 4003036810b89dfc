/*
 * Owns the live virtual products, mapped by product id, together with a copy of each product's
 * settings that other threads can read without calling into the product. Creation asks the
 * catalogue for an instance of the record's type and initializes it with the fieldbus server and
 * the record's settings. It then attaches the shared periodic timer, and only after that publishes
 * the product in both maps under mProductsMutex. Calls into product code go through GuardedCall,
 * and removal of an initialized product goes through DestroyProduct, so data is cleared before
 * delete. DeleteVirtualProductsOfType and ReloadVirtualProductsOfType form a pair around a plug-in
 * unload and share the ids kept in mReleasedForReload.
 */
#include "ProductModule/VirtualProductManager.h"

#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/GuardedCall.h"
#include "ProductModule/ProductCatalog.h"
#include "ProductModule/VirtualProduct.h"

#include <algorithm>
#include <vector>

using ExtensionModule::PrintableText;
using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;
} // namespace

// Out-of-class definition of the constexpr member; pre-C++17 rules require it when the constant is
// odr-used, for example bound to a reference, and C++17 accepts it as a redundant redeclaration.
constexpr double VirtualProductManager::mscPeriodicCommandPeriodSeconds;

// The timer is built with the 600 s period but not started; Initialize starts it.
VirtualProductManager::VirtualProductManager(ProductCatalog* catalog, ExtensionModule::FieldbusServer* fieldbusServer)
    : mProducts(), mpProductCatalog(catalog), mpFieldbusServer(fieldbusServer), mTimer(mscPeriodicCommandPeriodSeconds)
{
}

VirtualProductManager::~VirtualProductManager()
{
    // No tick may reach a product being destroyed.
    mTimer.Stop();
    // The map is swapped out under the lock and the products are destroyed after the lock is
    // released, so plug-in cleanup runs without holding mProductsMutex.
    std::map<int, VirtualProduct*> products;
    {
        std::lock_guard<std::mutex> lock(mProductsMutex);
        products.swap(mProducts);
        mProductSettings.clear();
    }
    for (auto& entry : products)
    {
        DestroyProduct(entry.second);
    }
}

void VirtualProductManager::Initialize()
{
    // Calling Initialize again while the timer runs does nothing.
    if (!mTimer.IsRunning())
    {
        mTimer.Start();
    }
}

void VirtualProductManager::DestroyProduct(VirtualProduct* product)
{
    if (product == nullptr)
    {
        return;
    }
    // Requests are withdrawn while the product's own class still exists.
    GuardedCall<bool>(LoggingModule::LogLabel(this, "DeleteVirtualProduct"), false, [product]() {
        product->ClearSystemDatas();
        return true;
    });
    delete product;
}

bool VirtualProductManager::InitializeProducts(const RecordListType& records)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeProducts");
    if (mpProductCatalog == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpProductCatalog == NULL");
        return false;
    }
    bool created = false;
    for (const ConfigurationModule::sVirtualProductConfigurationType& record : records)
    {
        // The call comes before || so every record is tried even after one succeeds; with the
        // operands swapped, short-circuiting would skip the remaining records.
        created = CreateVirtualProduct(record) || created;
    }
    // A deactivated record counts as success, so a list of only deactivated records returns true,
    // while an empty list, or one where every activated record fails, returns false.
    if (!created)
    {
        LoggerManager::LogInformationMessage(gscModule, where, "No virtual products created");
        return false;
    }
    return true;
}

bool VirtualProductManager::CreateVirtualProduct(const ConfigurationModule::sVirtualProductConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "CreateVirtualProduct");
    // Deactivated records create nothing yet return true.
    if (!record.mActivated)
    {
        return true;
    }
    const std::string failed = "Failed to create virtual product " + std::to_string(record.mId);
    // The duplicate check uses the record's id, but the map key used below is the id the product
    // reports after initialization.
    if (GiveMeVirtualProduct(record.mId) != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, failed + ": already exists");
        return false;
    }
    if (mpProductCatalog == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpProductCatalog == NULL");
        return false;
    }
    VirtualProduct* product = mpProductCatalog->CreateProduct(record.mType);
    if (product == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, failed + ": instantiation error");
        return false;
    }
    if (mpFieldbusServer == nullptr)
    {
        // Deleted directly, without the ClearSystemDatas step, since Initialize has not run on
        // this product yet.
        delete product;
        LoggerManager::LogErrorMessage(gscModule, where, "mpFieldbusServer == NULL");
        return false;
    }

    const bool initialized = GuardedCall<bool>(where, false, [this, product, &record]() {
        const ExtensionModule::ProductSettings settings(record);
        return product->Initialize(mpFieldbusServer, settings);
    });
    // On a false result the half-built product goes through DestroyProduct, so ClearSystemDatas
    // runs before delete.
    if (!initialized)
    {
        DestroyProduct(product);
        LoggerManager::LogErrorMessage(gscModule, where, failed + ": initialization error");
        return false;
    }

    // The outcome of SetTimer is ignored, so a product still enters the maps if attaching the
    // timer fails.
    GuardedCall<bool>(where, false, [this, product]() {
        product->SetTimer(&mTimer);
        return true;
    });
    const int id = product->GetId();
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(mProductsMutex);
        // Product and settings copy are added under one lock, so both maps change together.
        inserted = mProducts.emplace(id, product).second;
        if (inserted)
        {
            mProductSettings[id] = product->GetProductSettings();
        }
    }
    if (!inserted)
    {
        // Another product already holds the reported id, so this new one is destroyed and the
        // existing one is kept.
        DestroyProduct(product);
        LoggerManager::LogErrorMessage(gscModule, where, failed + ": already exists");
        return false;
    }
    LoggerManager::LogInformationMessage(gscModule, where,
                                         "Virtual product " + std::to_string(record.mId) + " created");
    return true;
}

bool VirtualProductManager::UpdateVirtualProduct(const ConfigurationModule::sVirtualProductConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateVirtualProduct");
    // A product that is not yet live is created from the record instead; a deactivated record then
    // creates nothing and still returns true.
    VirtualProduct* product = GiveMeVirtualProduct(record.mId);
    if (product == nullptr)
    {
        LoggerManager::LogInformationMessage(gscModule, where,
                                             "Failed to update virtual product " + std::to_string(record.mId) +
                                                 ": does not exist, will try to instanciate it.");
        return CreateVirtualProduct(record);
    }
    if (!record.mActivated)
    {
        // Deactivating a live product destroys it and counts as a successful update.
        DeleteVirtualProduct(record.mId);
        return true;
    }
    const bool updated = GuardedCall<bool>(where, false, [product, &record]() {
        const ExtensionModule::ProductSettings settings(record);
        return product->UpdateConfiguration(settings);
    });
    {
        // Whatever the outcome, the copy follows what the product now runs with.
        std::lock_guard<std::mutex> lock(mProductsMutex);
        mProductSettings[record.mId] = product->GetProductSettings();
    }
    if (!updated)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Failed to update virtual product " + std::to_string(record.mId) + ": update error");
        return false;
    }
    LoggerManager::LogInformationMessage(gscModule, where,
                                         "Virtual product " + std::to_string(record.mId) + " updated");
    return true;
}

bool VirtualProductManager::RemoveProduct(int productId)
{
    VirtualProduct* product = GiveMeVirtualProduct(productId);
    if (product == nullptr)
    {
        return false;
    }
    {
        // The product is unmapped under the lock but destroyed after the lock is released, so
        // plug-in cleanup does not hold up GetDeviceCommStatus.
        std::lock_guard<std::mutex> lock(mProductsMutex);
        mProducts.erase(productId);
        mProductSettings.erase(productId);
    }
    DestroyProduct(product);
    return true;
}

void VirtualProductManager::DeleteVirtualProduct(int productId)
{
    const std::string where = LoggingModule::LogLabel(this, "DeleteVirtualProduct");
    if (!RemoveProduct(productId))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Virtual product " + std::to_string(productId) + " does not exist");
        return;
    }
    LoggerManager::LogInformationMessage(gscModule, where,
                                         "Virtual product " + std::to_string(productId) + " deleted and purged");
}

void VirtualProductManager::DeleteVirtualProductsOfType(int catalogueId)
{
    const std::string where = LoggingModule::LogLabel(this, "DeleteVirtualProductsOfType");
    // The set is cleared on entry, so it holds only ids released by the latest call; a null
    // catalogue or an unknown catalogue id leaves it empty.
    mReleasedForReload.clear();
    if (mpProductCatalog == nullptr)
    {
        return;
    }
    const std::string name = mpProductCatalog->GetProductName(catalogueId);
    if (name.empty())
    {
        return;
    }
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> lock(mProductsMutex);
        for (const auto& entry : mProductSettings)
        {
            // Matches the catalogue product's own name only; heir names are not consulted here.
            if (entry.second.GetType() == name)
            {
                ids.push_back(entry.first);
            }
        }
    }
    for (int id : ids)
    {
        if (RemoveProduct(id))
        {
            // Only ids that were actually removed are remembered, for the reload that follows.
            mReleasedForReload.insert(id);
            LoggerManager::LogInformationMessage(gscModule, where,
                                                 "Virtual product " + std::to_string(id) + " of type " +
                                                     PrintableText(name) + " deleted before its plug-in is unloaded");
        }
    }
}

bool VirtualProductManager::ReloadVirtualProductsOfType(int catalogueId, const RecordListType& records)
{
    const std::string where = LoggingModule::LogLabel(this, "ReloadVirtualProductsOfType");
    if (mpProductCatalog == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpProductCatalog == NULL");
        mReleasedForReload.clear();
        return false;
    }
    const std::string name = mpProductCatalog->GetProductName(catalogueId);
    std::list<std::string> heirs;
    // Records whose type is the catalogue name, or any name returned into heirs, are reloaded.
    mpProductCatalog->GetHeirProductsName(name, heirs);

    bool created = false;
    for (const ConfigurationModule::sVirtualProductConfigurationType& record : records)
    {
        const bool matches = record.mType == name || std::find(heirs.begin(), heirs.end(), record.mType) != heirs.end();
        if (!matches)
        {
            continue;
        }
        // A released id that is not live is created directly, and any other id goes through
        // DeleteVirtualProduct first. For example, id 7 released by DeleteVirtualProductsOfType is
        // only recreated, while id 9, not released and still live, is deleted and then recreated.
        if (mReleasedForReload.count(record.mId) == 0 || GiveMeVirtualProduct(record.mId) != nullptr)
        {
            DeleteVirtualProduct(record.mId);
        }
        // As in InitializeProducts, the call comes before || so each matching record is tried.
        created = CreateVirtualProduct(record) || created;
    }
    // The set is cleared on every exit, so a later reload starts with no released ids.
    mReleasedForReload.clear();
    return created;
}

bool VirtualProductManager::ProcessVirtualProductCommand(int productId, std::string commandId, std::string value,
                                                         CommandCallbackType callback)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessVirtualProductCommand");
    VirtualProduct* product = GiveMeVirtualProduct(productId);
    if (product == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to send commande on unknwon product : " + std::to_string(productId));
        return false;
    }
    // commandId, value and callback are captured by reference from this call's parameters and
    // passed to the product's ProcessCommand.
    const bool started = GuardedCall<bool>(where, false, [product, &commandId, &value, &callback]() {
        return product->ProcessCommand(commandId, value, callback);
    });
    // A false result from the product is logged as a command that could not start.
    if (!started)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Unable to start the command (" + PrintableText(commandId) + ") on virtual product");
        return false;
    }
    return true;
}

bool VirtualProductManager::UpdateVirtualProductInitialValue(int productId, int channelId, int serviceId, double value,
                                                             bool valid)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateVirtualProductInitialValue");
    VirtualProduct* product = GiveMeVirtualProduct(productId);
    if (product == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to send commande on unknwon product : " + std::to_string(productId) +
                                           ", channelId : " + std::to_string(channelId) +
                                           ", service : " + std::to_string(serviceId));
        return false;
    }
    // The product's own SetInitialValue result is returned unchanged.
    return GuardedCall<bool>(where, false, [product, channelId, serviceId, value, valid]() {
        return product->SetInitialValue(channelId, serviceId, value, valid);
    });
}

void VirtualProductManager::UpdateVirtualProductSettings(int productId, int channelId, int settingId, std::string value)
{
    VirtualProduct* product = GiveMeVirtualProduct(productId);
    // An unknown product is ignored silently, and the result of UpdateSettings is dropped.
    if (product == nullptr)
    {
        return;
    }
    GuardedCall<bool>(
        LoggingModule::LogLabel(this, "UpdateVirtualProductSettings"), false,
        [product, channelId, settingId, &value]() { return product->UpdateSettings(channelId, settingId, value); });
}

VirtualProduct* VirtualProductManager::GiveMeVirtualProduct(int productId)
{
    std::lock_guard<std::mutex> lock(mProductsMutex);
    const auto found = mProducts.find(productId);
    return found == mProducts.end() ? nullptr : found->second;
}

bool VirtualProductManager::GetVirtualProductData(int productId, int channelId, uint16_t serviceId, double* value,
                                                  int* status)
{
    VirtualProduct* product = GiveMeVirtualProduct(productId);
    if (product == nullptr)
    {
        // For an unknown product, value and status are left untouched.
        return false;
    }
    return GuardedCall<bool>(LoggingModule::LogLabel(this, "GetVirtualProductData"), false,
                             [product, channelId, serviceId, value, status]() {
                                 return product->GetSystemDataValueOfType(channelId, serviceId, value, status);
                             });
}

uint8_t VirtualProductManager::GetDeviceCommStatus(const std::string& fieldbusName, uint8_t address)
{
    std::lock_guard<std::mutex> lock(mProductsMutex);
    // Scans the settings copies in ascending id order and returns the first match, never calling
    // into a product; it returns 0 when no product has that fieldbus name and address.
    for (const auto& entry : mProductSettings)
    {
        if (entry.second.CompareCommAddress(fieldbusName, address))
        {
            return entry.second.GetCommunicationStatus();
        }
    }
    return 0;
}

std::size_t VirtualProductManager::GetVirtualProductCount()
{
    std::lock_guard<std::mutex> lock(mProductsMutex);
    return mProducts.size();
}

} // namespace ProductModule
