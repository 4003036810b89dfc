/*
 * Keeps the product identity cards built from configuration records, keyed by product identifier,
 * and loads the plug-in that implements each card's product. A card enters the catalogue before
 * its extension loads, because loading calls RegisterNewProduct with the identifier; that method
 * finds the card and registers the prototype in the factory under the card's product name. Removal
 * unregisters the type, drops the card and unloads the extension. UpdateProduct removes and
 * re-adds a product, and puts back the previous card's configuration when the new record fails.
 * The configuration is reached through a weak pointer locked per call and released before products
 * are added.
 */
#include "ProductModule/ProductCatalog.h"

#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/ProductIdentityCard.h"
#include "ProductModule/VirtualProduct.h"

#include <exception>

using ExtensionModule::PrintableText;
using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;
const char* const gscGenericProductType = "product";
} // namespace

ProductCatalog::ProductCatalog(ExtensionModule::ExtensionManager* extensionMgr,
                               std::weak_ptr<ConfigurationModule::IConfigurationService> configuration)
    : VirtualProductFactory(), mpExtensionMgr(extensionMgr), wspConfiguration(configuration), mProductIdentityCards()
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "ProductCatalog"));
}

ProductCatalog::~ProductCatalog()
{
    LoggerManager::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "~ProductCatalog"));
    mProductIdentityCards.clear();
}

bool ProductCatalog::Initialize()
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    // The configuration service no longer exists: nothing is loaded.
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Configuration not available.");
        return false;
    }
    std::list<ConfigurationModule::sProductConfigurationType> records;
    if (!configuration->GetProductsFromCatalog(records))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to get product catalog configuration.");
        return false;
    }
    // The lock's ownership ends before the extensions load, so the loop keeps no share of the
    // service.
    configuration.reset();

    bool loaded = false;
    for (const ConfigurationModule::sProductConfigurationType& record : records)
    {
        // The add comes first so that it runs for every record. Example: with three records, where
        // the first fails and the second loads, the third is still tried; with the operands
        // swapped, short-circuiting would skip it.
        loaded = AddNewProductToCatalog(record) || loaded;
    }
    // An empty record list also lands here. It is logged as information and returns false.
    if (!loaded)
    {
        LoggerManager::LogInformationMessage(gscModule, where, "No products loaded.");
        return false;
    }
    if (mpExtensionMgr != nullptr)
    {
        mpExtensionMgr->LogInformationsForAllLoadedExtensions();
    }
    return true;
}

bool ProductCatalog::AddNewProductToCatalog(const ConfigurationModule::sProductConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "AddNewProductToCatalog");
    std::shared_ptr<ProductIdentityCard> card = CreateProductIdentityCard(record);
    // A card whose construction threw, that is invalid, or whose identifier is already present is
    // refused, and nothing is added.
    if (!card || !AddProductIdentityCard(card))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Could not add new product identity card to catalog");
        return false;
    }
    const int id = card->GetProductIdentifier();
    if (mpExtensionMgr == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Extension manager not available");
        // The card just added is taken out again, so no card stays without a loaded extension.
        RemoveProductIdentityCard(id);
        return false;
    }

    // A product of the generic type is a plug-in of its own name; any other product
    // is implemented by the plug-in of its type.
    const std::string productName = card->GetProductName();
    // Example: a product named A of type "product" loads library A. A product named A of any other
    // type T loads library T, which it shares with every other product of type T.
    const std::string libraryName =
        card->GetProductType() == gscGenericProductType ? productName : card->GetProductType();
    // The card is in the catalogue already: loading hands the prototype back to
    // RegisterNewProduct with this identifier.
    if (!mpExtensionMgr->LoadExtension(productName, libraryName, id))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to load the extension " + PrintableText(productName));
        RemoveProductIdentityCard(id);
        return false;
    }
    return true;
}

std::shared_ptr<ProductIdentityCard> ProductCatalog::CreateProductIdentityCard(
    const ConfigurationModule::sProductConfigurationType& record)
{
    try
    {
        // Only exceptions derived from std::exception are caught here. On that path an empty
        // pointer is returned after logging.
        return std::make_shared<ProductIdentityCard>(record);
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "CreateProductIdentityCard"),
                                       "Failed to instantiate product identity card: " + PrintableText(error.what()));
    }
    return std::shared_ptr<ProductIdentityCard>();
}

bool ProductCatalog::AddProductIdentityCard(std::shared_ptr<ProductIdentityCard> card)
{
    const std::string where = LoggingModule::LogLabel(this, "AddProductIdentityCard");
    // A duplicate identifier is refused and the card already stored is kept.
    if (!card || !card->IsValid())
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Product identity card is not valid.");
        return false;
    }
    const int id = card->GetProductIdentifier();
    if (mProductIdentityCards.count(id) != 0)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Product identity card already in the catalog: " + std::to_string(id));
        return false;
    }
    mProductIdentityCards[id] = card;
    return true;
}

// Erasing an identifier that is not present does nothing.
void ProductCatalog::RemoveProductIdentityCard(int id) { mProductIdentityCards.erase(id); }

std::shared_ptr<ProductIdentityCard> ProductCatalog::GetProductIdentityCard(int id)
{
    const auto found = mProductIdentityCards.find(id);
    if (found == mProductIdentityCards.end())
    {
        return std::shared_ptr<ProductIdentityCard>();
    }
    return found->second;
}

std::string ProductCatalog::GetProductName(int id)
{
    const auto found = mProductIdentityCards.find(id);
    // An empty name is returned both for an absent identifier and for an entry holding a null
    // card.
    if (found == mProductIdentityCards.end() || !found->second)
    {
        return std::string();
    }
    return found->second->GetProductName();
}

bool ProductCatalog::RegisterNewProduct(std::shared_ptr<VirtualProduct> prototype, int id)
{
    const std::string where = LoggingModule::LogLabel(this, "RegisterNewProduct");
    // The lookup comes first, but a missing prototype is reported before a missing card.
    std::shared_ptr<ProductIdentityCard> card = GetProductIdentityCard(id);
    if (!prototype)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Unable to register new product of catalog entry " + std::to_string(id) +
                                           ": no prototype.");
        return false;
    }
    if (!card)
    {
        std::string type;
        // The prototype is plug-in code and may throw. With "?" in its place the error is still
        // logged.
        try
        {
            type = prototype->GetProductType();
        }
        catch (...)
        {
            type = "?";
        }
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Unable to register new product '" + PrintableText(type) +
                                           "' because product identity card is not available in the catalog.");
        return false;
    }
    // Every clone inherits the card.
    prototype->SetProductIdentityCard(card);
    // The prototype is registered under the card's product name, not under the prototype's own
    // type, and the factory's result is returned.
    return RegisterNewVirtualProduct(card->GetProductName(), prototype);
}

VirtualProduct* ProductCatalog::CreateProduct(const std::string& type) { return CreateVirtualProductOfType(type); }

bool ProductCatalog::UnregisterProduct(const std::string& type) { return UnregisterVirtualProductOfType(type); }

bool ProductCatalog::NewProductHasBeenRecorded(int id)
{
    ConfigurationModule::sProductConfigurationType record;
    // When the record cannot be read, nothing is added.
    return ReadProductRecord(id, record) && AddRecordedProduct(record);
}

bool ProductCatalog::ReadProductRecord(int id, ConfigurationModule::sProductConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "NewProductHasBeenRecorded");
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Configuration not available.");
        return false;
    }
    if (!configuration->GetProductFromCatalog(id, record))
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Failed to read new recorded product " + std::to_string(id) + " from configuration.");
        return false;
    }
    return true;
}

bool ProductCatalog::AddRecordedProduct(const ConfigurationModule::sProductConfigurationType& record)
{
    if (!AddNewProductToCatalog(record))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "NewProductHasBeenRecorded"),
                                       "Failed to add new recorded product " + std::to_string(record.mId) +
                                           " to catalog.");
        return false;
    }
    // A second card is built from the record only to read its product name; it is not stored.
    // Every catalogue record whose type is that name is then added. The result is not used:
    // success rests on the record itself being added.
    std::shared_ptr<ProductIdentityCard> card = CreateProductIdentityCard(record);
    if (card)
    {
        LoadAllProductOfType(card->GetProductName());
    }
    return true;
}

bool ProductCatalog::UpdateProduct(int id)
{
    // A record that cannot be read leaves the product as it is.
    ConfigurationModule::sProductConfigurationType record;
    return ReadProductRecord(id, record) && UpdateProduct(record);
}

bool ProductCatalog::UpdateProduct(const ConfigurationModule::sProductConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateProduct");
    const int id = record.mId;
    // The previous card is held before deletion so that its configuration can be restored.
    std::shared_ptr<ProductIdentityCard> previous = GetProductIdentityCard(id);
    // An identifier not yet in the catalogue only logs an error here, and the update goes on as a
    // plain add.
    DeleteProduct(id);
    if (AddRecordedProduct(record))
    {
        return true;
    }
    if (!previous)
    {
        return false;
    }
    // The new record was refused: the product it should have replaced comes back.
    if (AddNewProductToCatalog(previous->GetConfiguration()))
    {
        LoggerManager::LogInformationMessage(gscModule, where,
                                             "Catalogue product " + std::to_string(id) + " kept as it was");
    }
    else
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Catalogue product " + std::to_string(id) + " could not be loaded again: it is removed");
    }
    // False even when the previous product was restored.
    return false;
}

void ProductCatalog::DeleteProduct(int id)
{
    // A failure is logged only; the callers carry on.
    if (!RemoveProductFromCatalog(id))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "DeleteProduct"),
                                       "Failed to remove product " + std::to_string(id) + " from catalog.");
    }
}

bool ProductCatalog::RemoveProductFromCatalog(int id)
{
    const std::string where = LoggingModule::LogLabel(this, "RemoveProductFromCatalog");
    std::shared_ptr<ProductIdentityCard> card = GetProductIdentityCard(id);
    if (!card)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Identity card for product " + std::to_string(id) + "not available.");
        return false;
    }
    const std::string productName = card->GetProductName();
    // The type leaves the factory and the card leaves the catalogue before any unload. When the
    // extension manager is missing or the unload throws, both are already gone and false is
    // returned.
    UnregisterVirtualProductOfType(productName);
    RemoveProductIdentityCard(id);
    if (mpExtensionMgr == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Extension manager not avialable.");
        return false;
    }
    try
    {
        mpExtensionMgr->UnloadExtension(productName);
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to unload the extension " + PrintableText(productName) + ": " +
                                           PrintableText(error.what()));
        return false;
    }
    return true;
}

bool ProductCatalog::LoadAllProductOfType(const std::string& type)
{
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        return false;
    }
    std::list<ConfigurationModule::sProductConfigurationType> records;
    // The ownership from the lock ends right after the read, before any product is added.
    const bool read = configuration->GetProductsFromCatalogByType(type, records);
    configuration.reset();
    if (!read)
    {
        return false;
    }
    bool loaded = false;
    for (const ConfigurationModule::sProductConfigurationType& record : records)
    {
        // As in Initialize, the add is placed first so that every record of the type is tried.
        loaded = AddNewProductToCatalog(record) || loaded;
    }
    return loaded;
}

// Appends to names without clearing the list, and adds nothing to the catalogue. A record whose
// card cannot be built contributes no name.
void ProductCatalog::GetHeirProductsName(const std::string& type, std::list<std::string>& names)
{
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        return;
    }
    std::list<ConfigurationModule::sProductConfigurationType> records;
    const bool read = configuration->GetProductsFromCatalogByType(type, records);
    configuration.reset();
    if (!read)
    {
        return;
    }
    for (const ConfigurationModule::sProductConfigurationType& record : records)
    {
        std::shared_ptr<ProductIdentityCard> card = CreateProductIdentityCard(record);
        if (card)
        {
            names.push_back(card->GetProductName());
        }
    }
}

} // namespace ProductModule
