#ifndef PRODUCTMODULE_PRODUCTMI_H
#define PRODUCTMODULE_PRODUCTMI_H

// The product side of the backend: owns the product catalogue, the virtual product
// manager, the change watcher and the 1 s timer that ticks the watcher; handles the
// "PRODUCTCATALOG", "VIRTUALPRODUCT" and "AUTHORIZATION" messages.
//
// Threads: Initialize on the main thread; the handlers on the hub thread; the
// watcher on the 1 s timer thread; GetDeviceCommStatus on the network-management
// thread (the manager guards what it reads); a finished command answers from the
// thread the command ends on (the hub's SendMessage takes any thread).

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/IpcActor.h"
#include "ConfigurationModule/ConfigurationTypes.h"
#include "ConfigurationModule/IConfigurationService.h"
#include "ProductModule/IProductMI.h"
#include "UtilitiesModule/Timer.h"

#include <list>
#include <map>
#include <memory>
#include <string>

namespace CoreModule
{
class SystemDataWatcher;
}

namespace ExtensionModule
{
class ExtensionManager;
class FieldbusServer;
} // namespace ExtensionModule

namespace ProductModule
{

class ProductCatalog;
class VirtualProductManager;

class ProductMI : public IProductMI
{
public:
    static constexpr double mscWatcherPeriodSeconds = 1.0;

    ProductMI();
    ~ProductMI() override;

    bool Initialize(CommunicationModule::IInterprocessCommunicationServer* server,
                    std::weak_ptr<ConfigurationModule::IConfigurationService> configuration,
                    ExtensionModule::ExtensionManager* extensionMgr, ExtensionModule::FieldbusServer* fieldbusServer);

    CoreModule::SystemData* GetVirtualProductSystemData(int productId, int channelId,
                                                        unsigned short serviceId) override;
    bool RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int catalogueId) override;
    unsigned char GetDeviceCommStatus(const std::string& fieldbusName, unsigned char address) override;

    void ProcessProductCatalogMessage(CommunicationModule::eIpcActor sender,
                                      CommunicationModule::InterprocessMessage& message);
    void ProcessVirtualProductMessage(CommunicationModule::eIpcActor sender,
                                      CommunicationModule::InterprocessMessage& message);
    void ProcessOtherMessage(CommunicationModule::eIpcActor sender, CommunicationModule::InterprocessMessage& message);
    void InitialiseProductData(CommunicationModule::InterprocessMessage& message);
    void CommandCallback(CommunicationModule::eIpcActor sender, const std::string& messageId,
                         const std::string& messageType, bool success, std::map<std::string, std::string>& results);
    bool ConvertMapToIpcMsg(const std::map<std::string, std::string>& results,
                            CommunicationModule::InterprocessMessage& message);
    void StartTimer();
    bool GetVirtualProductFromConfiguration(int id, ConfigurationModule::sVirtualProductConfigurationType& record);
    bool GetVirtualProductsListFromConfiguration(
        std::list<ConfigurationModule::sVirtualProductConfigurationType>& records);

    // Parts, for tests and tools (null before Initialize).
    ProductCatalog* GetProductCatalog() { return mpProductCatalog; }
    VirtualProductManager* GetVirtualProductManager() { return mpVirtualProductManager; }
    bool IsWatcherTimerRunning() { return mTimer.IsRunning(); }

private:
    ProductMI(const ProductMI&) = delete;
    ProductMI& operator=(const ProductMI&) = delete;

    void HandleProductCatalogMessage(CommunicationModule::eIpcActor sender,
                                     CommunicationModule::InterprocessMessage& message);
    void HandleVirtualProductMessage(CommunicationModule::eIpcActor sender,
                                     CommunicationModule::InterprocessMessage& message);
    // The virtual products of a catalogue product (and its heirs) made again from their records.
    void ReloadVirtualProductsOfType(int catalogueId);
    void ProcessCommandMessage(CommunicationModule::eIpcActor sender,
                               CommunicationModule::InterprocessMessage& message);
    void ProcessSettingsUpdateMessage(CommunicationModule::InterprocessMessage& message);
    // False (with a log line) when the message may not come from that peer.
    bool IsAcceptedSender(CommunicationModule::eIpcActor sender, CommunicationModule::eIpcActor expected,
                          CommunicationModule::InterprocessMessage& message, const char* method);
    void Send(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message);

    CommunicationModule::IInterprocessCommunicationServer* mpServer;
    std::weak_ptr<ConfigurationModule::IConfigurationService> wspConfiguration;
    ProductCatalog* mpProductCatalog;
    VirtualProductManager* mpVirtualProductManager;
    CoreModule::SystemDataWatcher* mpSystemDataWatcher;
    UtilitiesModule::Timer mTimer;
};

} // namespace ProductModule

#endif
