#ifndef PRODUCTMODULE_VIRTUALPRODUCTMANAGER_H
#define PRODUCTMODULE_VIRTUALPRODUCTMANAGER_H

// Owner of every virtual product: one clone of a catalogue prototype per activated
// VirtualProducts record, and the 600 s timer of their periodic commands.
//
// Threads: start-up creation on the main thread, every change afterwards on the
// message hub thread (one at a time); periodic commands on the timer thread, which
// never touches the map; GetDeviceCommStatus on the network-management thread.
// Locking: mProductsMutex guards the map and the copies of the products' settings.
// Only the changing thread erases, so it may use a product it found after the
// lock is released; the network-management thread reads only the copies, refreshed
// on the changing thread after every change, and so never calls into a product.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/ProductSettings.h"
#include "UtilitiesModule/Timer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ExtensionModule
{
class FieldbusServer;
}

namespace ProductModule
{

class ProductCatalog;
class VirtualProduct;

class VirtualProductManager
{
public:
    typedef std::function<void(bool, std::map<std::string, std::string>&)> CommandCallbackType;
    typedef std::list<ConfigurationModule::sVirtualProductConfigurationType> RecordListType;

    static constexpr double mscPeriodicCommandPeriodSeconds = 600.0;

    VirtualProductManager(ProductCatalog* catalog, ExtensionModule::FieldbusServer* fieldbusServer);
    virtual ~VirtualProductManager();

    void Initialize();
    bool InitializeProducts(const RecordListType& records);
    bool CreateVirtualProduct(const ConfigurationModule::sVirtualProductConfigurationType& record);
    bool UpdateVirtualProduct(const ConfigurationModule::sVirtualProductConfigurationType& record);
    void DeleteVirtualProduct(int productId);
    bool ReloadVirtualProductsOfType(int catalogueId, const RecordListType& records);
    // Destroys the live products cloned from that catalogue product, before its
    // plug-in is unloaded; a reload that follows recreates them without complaint.
    void DeleteVirtualProductsOfType(int catalogueId);
    bool ProcessVirtualProductCommand(int productId, std::string commandId, std::string value,
                                      CommandCallbackType callback);
    bool UpdateVirtualProductInitialValue(int productId, int channelId, int serviceId, double value, bool valid);
    void UpdateVirtualProductSettings(int productId, int channelId, int settingId, std::string value);
    VirtualProduct* GiveMeVirtualProduct(int productId);
    bool GetVirtualProductData(int productId, int channelId, uint16_t serviceId, double* value, int* status);
    uint8_t GetDeviceCommStatus(const std::string& fieldbusName, uint8_t address);

    std::size_t GetVirtualProductCount();

private:
    VirtualProductManager(const VirtualProductManager&) = delete;
    VirtualProductManager& operator=(const VirtualProductManager&) = delete;

    // Clears, unmaps and destroys one product; false when the id is not live.
    bool RemoveProduct(int productId);
    // Withdraws its requests while the product's own class exists, then deletes it.
    void DestroyProduct(VirtualProduct* product);

    std::map<int, VirtualProduct*> mProducts;
    ProductCatalog* mpProductCatalog;
    ExtensionModule::FieldbusServer* mpFieldbusServer;
    UtilitiesModule::Timer mTimer;

    std::mutex mProductsMutex;
    std::map<int, ExtensionModule::ProductSettings> mProductSettings;
    // Destroyed ahead of a catalogue reload (hub thread only).
    std::set<int> mReleasedForReload;
};

} // namespace ProductModule

#endif
