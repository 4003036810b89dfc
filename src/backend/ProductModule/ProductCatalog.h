#ifndef PRODUCTMODULE_PRODUCTCATALOG_H
#define PRODUCTMODULE_PRODUCTCATALOG_H

// The product types the backend can instantiate: one identity card and one loaded
// plug-in per catalogue product, whose prototype is registered under the product's
// name. Used on the start-up thread, then only on the message hub thread: no lock.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ConfigurationModule/IConfigurationService.h"
#include "ProductModule/VirtualProductFactory.h"

#include <list>
#include <map>
#include <memory>
#include <string>

namespace ExtensionModule
{
class ExtensionManager;
}

namespace ProductModule
{

class ProductIdentityCard;

class ProductCatalog : public VirtualProductFactory
{
public:
    ProductCatalog(ExtensionModule::ExtensionManager* extensionMgr,
                   std::weak_ptr<ConfigurationModule::IConfigurationService> configuration);
    ~ProductCatalog() override;

    bool Initialize();
    bool AddNewProductToCatalog(const ConfigurationModule::sProductConfigurationType& record);
    std::shared_ptr<ProductIdentityCard> CreateProductIdentityCard(
        const ConfigurationModule::sProductConfigurationType& record);
    bool AddProductIdentityCard(std::shared_ptr<ProductIdentityCard> card);
    void RemoveProductIdentityCard(int id);
    std::shared_ptr<ProductIdentityCard> GetProductIdentityCard(int id);
    std::string GetProductName(int id);

    // A plug-in's prototype, handed back while the plug-in is being loaded.
    bool RegisterNewProduct(std::shared_ptr<VirtualProduct> prototype, int id);
    VirtualProduct* CreateProduct(const std::string& type);
    bool UnregisterProduct(const std::string& type);

    bool NewProductHasBeenRecorded(int id);
    // The catalogue record of a product as the database holds it now; false (logged by
    // the reader and here) when it cannot be read or is refused. Changes nothing.
    // An update adds its product anew: its lines, like AddRecordedProduct's, are those of
    // NewProductHasBeenRecorded.
    bool ReadProductRecord(int id, ConfigurationModule::sProductConfigurationType& record);
    // A product replaced by its record read again. Refused, the product is kept as it
    // was (its plug-in loaded again), and the answer is false either way.
    bool UpdateProduct(int id);
    bool UpdateProduct(const ConfigurationModule::sProductConfigurationType& record);
    void DeleteProduct(int id);
    bool RemoveProductFromCatalog(int id);
    bool LoadAllProductOfType(const std::string& type);
    void GetHeirProductsName(const std::string& type, std::list<std::string>& names);

private:
    // AddNewProductToCatalog, then its heirs; false (logged) when the product itself failed.
    bool AddRecordedProduct(const ConfigurationModule::sProductConfigurationType& record);

    ExtensionModule::ExtensionManager* mpExtensionMgr;
    std::weak_ptr<ConfigurationModule::IConfigurationService> wspConfiguration;
    std::map<int, std::shared_ptr<ProductIdentityCard>> mProductIdentityCards;
};

} // namespace ProductModule

#endif
