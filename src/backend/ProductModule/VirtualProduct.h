#ifndef PRODUCTMODULE_VIRTUALPRODUCT_H
#define PRODUCTMODULE_VIRTUALPRODUCT_H

// Base of every product plug-in and the backend's view of one configured device.
// The virtual slot order below and the order of the fields up to mpTimer are the
// plug-in ABI: never reorder, insert or remove.
//
// Threads: Initialize on the main or hub thread; UpdateConfiguration,
// ClearSystemDatas, commands and destruction on the hub thread; the raw-data
// updates on the fieldbus server thread (product request callbacks); lookups on
// the hub and timer threads.
// Locking: mSystemDatas and mSettings are each guarded by a registry
// (SystemDataRegistry.h states its contract): entries are changed only through
// it, and its lock is never held across a call into the product
// (AddFieldbusRequest, RemoveFieldbusRequest, ...) or a measurement
// (SetActiveValue, listener registration). A measurement used outside the lock
// is held through a SystemDataRegistry::Use; its deletion waits for that use to
// end (or, when the deleting thread is the one using it, is left to that use).
// Calls into the product that may throw go through GuardedCall.
// Commands: requested ones run on the hub thread, periodic ones on the timer
// thread (and once on the creating thread, from SetTimer). mCommandMutex guards
// the creation of mpCommandProcessor and what commands read of the configuration
// (mCommandFieldbus, mCommandAddress: copies kept by Initialize and
// UpdateConfiguration, so the timer thread never reads mProductSettings). It is
// never held across a call into the driver, and only UpdateConfiguration calls
// the processor under it (lock order: mCommandMutex, then the processor's). The
// processor runs
// one command at a time and lives until the product's destruction, which first
// leaves the timer (waiting for a tick that is running) and then ends the
// processor (a late device answer is then dropped).

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/ProductSettings.h"
#include "ProductModule/ProductIdentityCard.h"
#include "ProductModule/SystemDataRegistry.h"
#include "UtilitiesModule/ITimerListener.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CoreModule
{
class RawData;
class Setting;
class SystemData;
class SystemDataListener;
} // namespace CoreModule

namespace ExtensionModule
{
class CommandProcessor;
class FieldbusServer;
class IContainer;
class IFieldbusDriver;
} // namespace ExtensionModule

namespace UtilitiesModule
{
class Timer;
}

namespace ProductModule
{

class VirtualProduct : public UtilitiesModule::ITimerListener
{
public:
    typedef SystemDataRegistry::KeyType SystemDataKeyType;
    typedef SystemDataRegistry::MapType SystemDataMapType;
    typedef std::function<void(bool, ConfigurationModule::DictionnaryType&)> CommandCallbackType;

    VirtualProduct();
    // Member-wise, for Clone of a prototype (whose maps are empty): measurement and
    // setting pointers would be shared, never copy a product that holds any.
    VirtualProduct(const VirtualProduct& other);
    VirtualProduct& operator=(const VirtualProduct& other) = delete;
    // Releases what is still held without withdrawing requests (ClearSystemDatas
    // does that while the subclass still exists).
    virtual ~VirtualProduct();

    virtual void TimeElapsed() override;
    virtual void TimeElapsed(std::string command) override;
    virtual VirtualProduct* Clone() const = 0;
    virtual std::string GetProductType();
    virtual std::string GetConnectedFieldbusType();
    virtual std::weak_ptr<ExtensionModule::IFieldbusDriver> GetConnectedFieldbus();
    virtual CoreModule::SystemData* GetSystemDataOfType(int channel, uint16_t id);
    virtual CoreModule::SystemData* GetSettingOfType(int channel, uint16_t id);
    virtual bool GetSystemDataValueOfType(int channel, uint16_t id, double* value, int* unit);
    virtual bool RegisterMeToYourSystemDataOfType(CoreModule::SystemDataListener* listener, int channel, uint16_t id);
    virtual bool UnRegisterMeToYourSystemDataOfType(CoreModule::SystemDataListener* listener, int channel, uint16_t id);
    virtual bool UpdateSettings(int channel, int settingId, std::string value);
    virtual bool ProcessCommand(std::string command, std::string value, CommandCallbackType callback);
    virtual bool SetInitialValue(int channel, int serviceId, double value, bool valid);
    virtual void SetTimer(UtilitiesModule::Timer* timer);
    virtual void FieldbusDedicatedCallback(ExtensionModule::IContainer* container);
    virtual bool InitializeMonitoredSettings(const ExtensionModule::ProductSettings::ProductSettingsMapType& settings);
    virtual bool InitializeActiveServices(const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& services);
    virtual bool UpdateMonitoredSettings(const ExtensionModule::ProductSettings::ProductSettingsMapType& settings);
    virtual bool UpdateActiveServices(const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& services);
    virtual bool CreateSystemData(int channel, uint16_t id,
                                  const ConfigurationModule::sServiceSettingType& presentation);
    virtual bool DeleteSystemData(int channel, uint16_t id);
    virtual bool CreateSetting(int channel, uint16_t id, std::string value,
                               const ConfigurationModule::sSettingConfigType& setting);
    virtual bool DeleteSetting(int channel, uint16_t id);
    virtual bool UpdateSystemDataFromRawData(CoreModule::RawData& raw);
    virtual bool UpdateSettingFromRawData(CoreModule::RawData& raw);
    virtual bool UpdateSystemDataValueOfType(int channel, uint16_t id, double value);
    virtual bool InitializeCommunication(std::weak_ptr<ExtensionModule::IFieldbusDriver> driver,
                                         const ConfigurationModule::DictionnaryType& commSettings) = 0;
    virtual bool UpdateCommunication(const ConfigurationModule::DictionnaryType& commSettings) = 0;
    virtual bool AddFieldbusRequest(uint16_t channel, uint16_t id, ConfigurationModule::sServiceConfigType service) = 0;
    virtual bool AddFieldbusRequest(uint16_t channel, uint16_t id, ConfigurationModule::sSettingConfigType setting) = 0;
    virtual bool RemoveFieldbusRequest(uint16_t channel, uint16_t id) = 0;

    int GetId();
    void SetId(int id);
    std::shared_ptr<ProductIdentityCard> GetProductIdentityCard();
    void SetProductIdentityCard(std::shared_ptr<ProductIdentityCard> card);
    const ExtensionModule::ProductSettings& GetProductSettings() const;
    bool Initialize(ExtensionModule::FieldbusServer* server, const ExtensionModule::ProductSettings& settings);
    bool UpdateConfiguration(const ExtensionModule::ProductSettings& settings);
    void ClearSystemDatas();
    void CommandCallback(bool success, ConfigurationModule::DictionnaryType& result, std::string command,
                         CommandCallbackType callback);

protected:
    int mId;
    std::shared_ptr<ProductIdentityCard> mpProductIdentityCard;
    std::weak_ptr<ExtensionModule::IFieldbusDriver> mpFieldbusDriver;
    SystemDataMapType mSystemDatas;
    SystemDataMapType mSettings;
    ExtensionModule::ProductSettings mProductSettings;
    ExtensionModule::CommandProcessor* mpCommandProcessor;
    UtilitiesModule::Timer* mpTimer;

private:
    // The entry's measurement, counted as in use; a missing entry is logged as the
    // method's error.
    SystemDataRegistry::Use AcquireKnown(SystemDataRegistry& registry, int channel, uint16_t id, const char* method);
    // A device answer for a measurement (offset added, converted to the system
    // unit) or for a setting (taken as it is); text values are taken as they are.
    bool UpdateFromRawData(SystemDataRegistry& registry, CoreModule::RawData& raw, bool inSystemUnit,
                           const char* method);
    // Withdraws the entry's request, then removes it; a missing entry is logged as
    // the method's error.
    bool WithdrawAndRemove(SystemDataRegistry& registry, int channel, uint16_t id, const char* method);
    // The product's one processor, made on the first command.
    ExtensionModule::CommandProcessor* CommandProcessorOfProduct();
    // The command's steps from the identity card, for the active fieldbus.
    bool RetrieveSteps(std::string command, std::vector<ConfigurationModule::DictionnaryType>& steps);
    // Keeps what commands need of the configuration (mCommandMutex).
    void KeepCommandSettings(const ExtensionModule::ProductSettings& settings);

    // Past the fields above, so that their layout stays as the plug-ins know it.
    SystemDataRegistry mSystemDataRegistry; // guards mSystemDatas
    SystemDataRegistry mSettingRegistry;    // guards mSettings
    std::mutex mCommandMutex;
    std::string mCommandFieldbus; // the active fieldbus
    int mCommandAddress;          // the communication address as a number; -1: none
};

} // namespace ProductModule

#endif
