#include "ProductModule/VirtualProduct.h"

#include "CoreModule/RawData.h"
#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "CoreModule/SystemDataListener.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"
#include "SystemReferentialModule/SystemUnitManagement.h"
#include "UtilitiesModule/Timer.h"
#include "UtilitiesModule/Timestamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <vector>

using ExtensionModule::PrintableText;
using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;
const char* const gscNoDriver = "NO_DRV";

// Measurements this thread is updating outside a product's lock (any product).
thread_local std::vector<const CoreModule::SystemData*> gsDataUsedByThisThread;

bool UsedByThisThread(const CoreModule::SystemData* data)
{
    return std::find(gsDataUsedByThisThread.begin(), gsDataUsedByThisThread.end(), data) !=
           gsDataUsedByThisThread.end();
}

// A configured number text, read as std::stod would but without exceptions.
bool ParseDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
    {
        return false;
    }
    value = parsed;
    return true;
}

bool SamePresentation(const ConfigurationModule::sServiceSettingType& a,
                      const ConfigurationModule::sServiceSettingType& b)
{
    return a.mConfigurable == b.mConfigurable && a.mUnit == b.mUnit && a.mResolution == b.mResolution &&
           a.mOffset == b.mOffset && a.mPrecision == b.mPrecision;
}

std::string Key(int channel, uint16_t id) { return "(" + std::to_string(channel) + ", " + std::to_string(id) + ")"; }
} // namespace

// Counts a measurement as in use for the lifetime of the object.
class VirtualProduct::DataUse
{
public:
    DataUse(VirtualProduct& product, CoreModule::SystemData* data) : mProduct(product), mpData(data) {}
    ~DataUse()
    {
        if (mpData != nullptr)
        {
            mProduct.ReleaseData(mpData);
        }
    }
    DataUse(const DataUse&) = delete;
    DataUse& operator=(const DataUse&) = delete;

private:
    VirtualProduct& mProduct;
    CoreModule::SystemData* mpData;
};

VirtualProduct::VirtualProduct()
    : mId(-1), mpProductIdentityCard(), mpFieldbusDriver(), mSystemDatas(), mSettings(), mProductSettings(),
      mpCommandProcessor(nullptr), mpTimer(nullptr)
{
}

VirtualProduct::VirtualProduct(const VirtualProduct& other)
    : UtilitiesModule::ITimerListener(other), mId(other.mId), mpProductIdentityCard(other.mpProductIdentityCard),
      mpFieldbusDriver(other.mpFieldbusDriver), mSystemDatas(), mSettings(), mProductSettings(other.mProductSettings),
      mpCommandProcessor(other.mpCommandProcessor), mpTimer(other.mpTimer)
{
    std::lock_guard<std::mutex> lock(other.mDataMutex);
    mSystemDatas = other.mSystemDatas;
    mSettings = other.mSettings;
}

VirtualProduct::~VirtualProduct()
{
    std::vector<CoreModule::SystemData*> held;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        for (const auto& entry : mSystemDatas)
        {
            held.push_back(entry.second);
        }
        for (const auto& entry : mSettings)
        {
            held.push_back(entry.second);
        }
        mSystemDatas.clear();
        mSettings.clear();
    }
    for (CoreModule::SystemData* data : held)
    {
        RetireData(data);
    }
    {
        // A measurement left to an update of this thread cannot outlive the
        // product: wait for the other threads only.
        std::unique_lock<std::mutex> lock(mDataMutex);
        mDataReleased.wait(lock, [this]() {
            return std::all_of(mDataInUse.begin(), mDataInUse.end(),
                               [](const std::pair<CoreModule::SystemData* const, unsigned int>& use) {
                                   return UsedByThisThread(use.first);
                               });
        });
    }
    if (mpTimer != nullptr)
    {
        mpTimer->UnregisterListener(this);
    }
    // Commands never create a processor in this version: mpCommandProcessor stays null.
}

// --- Measurement bookkeeping -------------------------------------------------

CoreModule::SystemData* VirtualProduct::AcquireData(SystemDataMapType& map, int channel, uint16_t id, bool& found)
{
    std::lock_guard<std::mutex> lock(mDataMutex);
    const SystemDataMapType::iterator entry = map.find(SystemDataKeyType(channel, id));
    found = entry != map.end();
    if (!found || entry->second == nullptr)
    {
        return nullptr;
    }
    ++mDataInUse[entry->second];
    gsDataUsedByThisThread.push_back(entry->second);
    return entry->second;
}

CoreModule::SystemData* VirtualProduct::AcquireKnownData(SystemDataMapType& map, int channel, uint16_t id,
                                                         const char* method)
{
    bool found = false;
    CoreModule::SystemData* data = AcquireData(map, channel, id, found);
    if (!found)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                       "Unable to find system data corresponding to " + Key(channel, id));
    }
    return data;
}

void VirtualProduct::ReleaseData(CoreModule::SystemData* data)
{
    CoreModule::SystemData* retired = nullptr;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        const auto use = mDataInUse.find(data);
        if (use != mDataInUse.end() && --use->second == 0)
        {
            mDataInUse.erase(use);
            if (mRetiredData.erase(data) != 0)
            {
                retired = data;
            }
        }
        const auto mine = std::find(gsDataUsedByThisThread.begin(), gsDataUsedByThisThread.end(), data);
        if (mine != gsDataUsedByThisThread.end())
        {
            gsDataUsedByThisThread.erase(mine);
        }
        // Under the lock: a waiting destructor may free the product once it is released.
        mDataReleased.notify_all();
    }
    CoreModule::SystemDataFactory::DeleteSystemData(&retired);
}

void VirtualProduct::RetireData(CoreModule::SystemData* data)
{
    if (data == nullptr)
    {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mDataMutex);
        if (mDataInUse.count(data) != 0)
        {
            if (UsedByThisThread(data))
            {
                // Deleted by this thread's update when it ends.
                mRetiredData.insert(data);
                return;
            }
            mDataReleased.wait(lock, [this, data]() { return mDataInUse.count(data) == 0; });
        }
    }
    CoreModule::SystemDataFactory::DeleteSystemData(&data);
}

bool VirtualProduct::HasData(SystemDataMapType& map, int channel, uint16_t id)
{
    std::lock_guard<std::mutex> lock(mDataMutex);
    return map.count(SystemDataKeyType(channel, id)) != 0;
}

void VirtualProduct::RemoveData(SystemDataMapType& map, int channel, uint16_t id)
{
    CoreModule::SystemData* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        const SystemDataMapType::iterator entry = map.find(SystemDataKeyType(channel, id));
        if (entry == map.end())
        {
            return;
        }
        data = entry->second;
        map.erase(entry);
    }
    RetireData(data);
}

// --- Calls into the product ----------------------------------------------------

void VirtualProduct::LogProductFailure(const char* method, const std::string& text)
{
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method), PrintableText(text));
}

bool VirtualProduct::RequestService(uint16_t channel, uint16_t id,
                                    const ConfigurationModule::sServiceConfigType& service)
{
    try
    {
        return AddFieldbusRequest(channel, id, service);
    }
    catch (const std::exception& error)
    {
        LogProductFailure("CreateSystemData", error.what());
    }
    catch (...)
    {
        LogProductFailure("CreateSystemData", "Unknown exception");
    }
    return false;
}

bool VirtualProduct::RequestSetting(uint16_t channel, uint16_t id,
                                    const ConfigurationModule::sSettingConfigType& setting)
{
    try
    {
        return AddFieldbusRequest(channel, id, setting);
    }
    catch (const std::exception& error)
    {
        LogProductFailure("CreateSetting", error.what());
    }
    catch (...)
    {
        LogProductFailure("CreateSetting", "Unknown exception");
    }
    return false;
}

void VirtualProduct::WithdrawRequest(uint16_t channel, uint16_t id)
{
    try
    {
        RemoveFieldbusRequest(channel, id);
    }
    catch (const std::exception& error)
    {
        LogProductFailure("RemoveFieldbusRequest", error.what());
    }
    catch (...)
    {
        LogProductFailure("RemoveFieldbusRequest", "Unknown exception");
    }
}

bool VirtualProduct::ChangeCommunication(const ConfigurationModule::DictionnaryType& commSettings)
{
    try
    {
        return UpdateCommunication(commSettings);
    }
    catch (const std::exception& error)
    {
        LogProductFailure("UpdateConfiguration", error.what());
    }
    catch (...)
    {
        LogProductFailure("UpdateConfiguration", "Unknown exception");
    }
    return false;
}

// --- Timer and commands ----------------------------------------------------------

void VirtualProduct::TimeElapsed() {}

void VirtualProduct::TimeElapsed(std::string command)
{
    (void)command;
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "TimeElapsed"),
                                   "Unable to register periodic command to process.");
}

bool VirtualProduct::UpdateSettings(int channel, int settingId, std::string value)
{
    (void)value;
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "UpdateSettings"),
                                   "Setting writes are not supported, VP:" + std::to_string(mId) + ", setting: (" +
                                       std::to_string(channel) + ", " + std::to_string(settingId) + ")");
    return false;
}

bool VirtualProduct::ProcessCommand(std::string command, std::string value, CommandCallbackType callback)
{
    (void)command;
    (void)value;
    (void)callback;
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessCommand"),
                                   "Unable to register command to process.");
    return false;
}

void VirtualProduct::SetTimer(UtilitiesModule::Timer* timer)
{
    // Periodic commands register with the timer once commands can run.
    mpTimer = timer;
}

void VirtualProduct::CommandCallback(bool success, ConfigurationModule::DictionnaryType& result, std::string command,
                                     CommandCallbackType callback)
{
    result["productId"] = std::to_string(mId);
    result["commandId"] = command;
    if (callback)
    {
        callback(success, result);
    }
}

bool VirtualProduct::SetInitialValue(int channel, int serviceId, double value, bool valid)
{
    (void)channel;
    (void)serviceId;
    (void)value;
    (void)valid;
    return false;
}

void VirtualProduct::FieldbusDedicatedCallback(ExtensionModule::IContainer* container) { (void)container; }

// --- Identity ----------------------------------------------------------------

int VirtualProduct::GetId() { return mId; }
void VirtualProduct::SetId(int id) { mId = id; }
std::shared_ptr<ProductIdentityCard> VirtualProduct::GetProductIdentityCard() { return mpProductIdentityCard; }

void VirtualProduct::SetProductIdentityCard(std::shared_ptr<ProductIdentityCard> card) { mpProductIdentityCard = card; }

const ExtensionModule::ProductSettings& VirtualProduct::GetProductSettings() const { return mProductSettings; }

std::string VirtualProduct::GetProductType() { return mProductSettings.GetType(); }

std::string VirtualProduct::GetConnectedFieldbusType()
{
    const std::shared_ptr<ExtensionModule::IFieldbusDriver> driver = mpFieldbusDriver.lock();
    if (!driver)
    {
        return gscNoDriver;
    }
    return driver->GetName();
}

std::weak_ptr<ExtensionModule::IFieldbusDriver> VirtualProduct::GetConnectedFieldbus() { return mpFieldbusDriver; }

// --- Configuration -------------------------------------------------------------

bool VirtualProduct::Initialize(ExtensionModule::FieldbusServer* server,
                                const ExtensionModule::ProductSettings& settings)
{
    if (!settings.IsValid())
    {
        return false;
    }
    mProductSettings = settings;
    mId = mProductSettings.GetIdentifier();

    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    try
    {
        const std::string fieldbus = mProductSettings.GetActiveCommunication();
        ConfigurationModule::DictionnaryType commSettings;
        std::weak_ptr<ExtensionModule::IFieldbusDriver> driver;
        const auto found = mProductSettings.GetCommSettings().find(fieldbus);
        if (found != mProductSettings.GetCommSettings().end())
        {
            commSettings = found->second;
            if (server != nullptr)
            {
                driver = server->GetFieldbusDriver(fieldbus);
            }
        }

        if (!mpProductIdentityCard)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Product identity card not available in virtual product of type " +
                                               PrintableText(GetProductType()));
            return false;
        }
        const std::list<std::string>& supported = mpProductIdentityCard->GetSupportedFieldbus();
        if (std::find(supported.begin(), supported.end(), fieldbus) == supported.end())
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Fieldbus " + PrintableText(fieldbus) + " is not supported");
            return false;
        }
        if (!InitializeCommunication(driver, commSettings))
        {
            LoggerManager::LogErrorMessage(
                gscModule, where, "Failed to initialize communication using fieldbus " + PrintableText(fieldbus));
            return false;
        }
        mpFieldbusDriver = driver;
        LoggerManager::LogInformationMessage(gscModule, where, "Communication initialized.");

        const bool settingsCreated = InitializeMonitoredSettings(mProductSettings.GetProductSettings());
        const bool servicesCreated = InitializeActiveServices(mProductSettings.GetActiveSystemDatas());
        return settingsCreated && servicesCreated;
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, where, PrintableText(error.what()));
    }
    catch (...)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unknown exception");
    }
    return false;
}

bool VirtualProduct::UpdateConfiguration(const ExtensionModule::ProductSettings& settings)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateConfiguration");
    if (!settings.IsValid())
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to update product " + std::to_string(mId) + ": Invalid settings");
        return false;
    }
    const std::string type = GetProductType();
    const std::string comm = GetConnectedFieldbusType();
    if (settings.GetIdentifier() != mId || settings.GetType() != type || settings.GetActiveCommunication() != comm)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where,
            PrintableText("Failed to update product " + std::to_string(mId) + " " + "(type:" + type + ", comm:" + comm +
                          ") - " + "with configuration (id:" + std::to_string(settings.GetIdentifier()) +
                          ", type:" + settings.GetType() + ", comm:" + settings.GetActiveCommunication() + ")"));
        return false;
    }

    if (settings.GetCommSettings() != mProductSettings.GetCommSettings())
    {
        LoggerManager::LogInformationMessage(gscModule, where, "Update product communication settings");
        const auto found = settings.GetCommSettings().find(settings.GetActiveCommunication());
        if (found != settings.GetCommSettings().end())
        {
            if (!ChangeCommunication(found->second))
            {
                LoggerManager::LogErrorMessage(gscModule, where, "Failed to update communication");
            }
            // The command processor takes the new address once commands can run.
        }
    }

    UpdateMonitoredSettings(settings.GetProductSettings());
    UpdateActiveServices(settings.GetActiveSystemDatas());
    mProductSettings = settings;
    return true;
}

bool VirtualProduct::InitializeMonitoredSettings(
    const ExtensionModule::ProductSettings::ProductSettingsMapType& settings)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeMonitoredSettings");
    bool result = true;
    for (const auto& entry : settings)
    {
        const int channel = entry.first.first;
        const int identifier = entry.first.second;
        if (!mpProductIdentityCard)
        {
            LoggerManager::LogErrorMessage(gscModule, where, "mpProductIdentityCard == NULL");
            result = false;
            continue;
        }
        ConfigurationModule::sSettingConfigType setting;
        if (!mpProductIdentityCard->GetSettingData(GetConnectedFieldbusType(), channel,
                                                   static_cast<uint16_t>(identifier), setting))
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Setting on channel " + std::to_string(channel) + " with identifier " +
                                               std::to_string(identifier) + " is not available for product of type " +
                                               PrintableText(GetProductType()));
            result = false;
            continue;
        }
        result = CreateSetting(channel, static_cast<uint16_t>(identifier), entry.second, setting) && result;
    }
    return result;
}

bool VirtualProduct::InitializeActiveServices(
    const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& services)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeActiveServices");
    bool result = true;
    for (const auto& entry : services)
    {
        const int channel = std::get<0>(entry.first);
        const uint16_t identifier = static_cast<uint16_t>(std::get<1>(entry.first));
        if (CreateSystemData(channel, identifier, entry.second))
        {
            LoggerManager::LogDebugMessage(gscModule, where,
                                           "Active service on channel " + std::to_string(channel) + " of id (" +
                                               std::to_string(identifier) + ") created");
        }
        else
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Failed to create active service on channel " + std::to_string(channel) +
                                               " of id (" + std::to_string(identifier) + ")");
            result = false;
        }
    }
    return result;
}

bool VirtualProduct::UpdateMonitoredSettings(const ExtensionModule::ProductSettings::ProductSettingsMapType& settings)
{
    const ExtensionModule::ProductSettings::ProductSettingsMapType old = mProductSettings.GetProductSettings();
    bool result = true;
    for (const auto& entry : old)
    {
        if (settings.count(entry.first) == 0)
        {
            result = DeleteSetting(entry.first.first, static_cast<uint16_t>(entry.first.second)) && result;
        }
    }
    for (const auto& entry : settings)
    {
        if (old.count(entry.first) != 0 || !mpProductIdentityCard)
        {
            continue;
        }
        const int channel = entry.first.first;
        const uint16_t identifier = static_cast<uint16_t>(entry.first.second);
        ConfigurationModule::sSettingConfigType setting;
        if (mpProductIdentityCard->GetSettingData(GetConnectedFieldbusType(), channel, identifier, setting))
        {
            result = CreateSetting(channel, identifier, entry.second, setting) && result;
        }
    }
    return result;
}

bool VirtualProduct::UpdateActiveServices(const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& services)
{
    const ExtensionModule::ProductSettings::ActiveSystemDatasMapType old = mProductSettings.GetActiveSystemDatas();
    bool result = true;
    for (const auto& entry : old)
    {
        const int channel = std::get<0>(entry.first);
        const uint16_t identifier = static_cast<uint16_t>(std::get<1>(entry.first));
        const auto updated = services.find(entry.first);
        if (updated == services.end())
        {
            result = DeleteSystemData(channel, identifier) && result;
        }
        else if (!SamePresentation(entry.second, updated->second))
        {
            const bool deleted = DeleteSystemData(channel, identifier);
            const bool created = CreateSystemData(channel, identifier, updated->second);
            result = deleted && created && result;
        }
    }
    for (const auto& entry : services)
    {
        if (old.count(entry.first) == 0)
        {
            result = CreateSystemData(std::get<0>(entry.first), static_cast<uint16_t>(std::get<1>(entry.first)),
                                      entry.second) &&
                     result;
        }
    }
    return result;
}

void VirtualProduct::ClearSystemDatas()
{
    std::vector<SystemDataKeyType> services;
    std::vector<SystemDataKeyType> settings;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        for (const auto& entry : mSystemDatas)
        {
            services.push_back(entry.first);
        }
        for (const auto& entry : mSettings)
        {
            settings.push_back(entry.first);
        }
    }
    for (const SystemDataKeyType& key : services)
    {
        DeleteSystemData(std::get<0>(key), std::get<1>(key));
    }
    for (const SystemDataKeyType& key : settings)
    {
        DeleteSetting(std::get<0>(key), std::get<1>(key));
    }
}

// --- Measurements and settings --------------------------------------------------

bool VirtualProduct::CreateSystemData(int channel, uint16_t id,
                                      const ConfigurationModule::sServiceSettingType& presentation)
{
    const std::string where = LoggingModule::LogLabel(this, "CreateSystemData");
    if (HasData(mSystemDatas, channel, id))
    {
        return false;
    }
    if (!mpProductIdentityCard)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpProductIdentityCard == NULL");
        return false;
    }
    ConfigurationModule::sServiceConfigType service;
    if (!mpProductIdentityCard->GetServiceData(GetConnectedFieldbusType(), channel, id, service))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "System data on channel " + std::to_string(channel) + " of service (" +
                                           std::to_string(id) + ") is not available for product of type " +
                                           PrintableText(GetProductType()));
        return false;
    }

    // In the map before the request goes out, so that an early answer finds it.
    CoreModule::SystemData* data = CoreModule::SystemDataFactory::CreateSystemData(mId, channel, id, service.mFormatId);
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        if (!mSystemDatas.emplace(SystemDataKeyType(channel, id), data).second)
        {
            // Created meanwhile on another thread: keep that one.
            CoreModule::SystemDataFactory::DeleteSystemData(&data);
            return false;
        }
    }

    service.mConfigured = true;
    service.mOffset = presentation.mOffset;
    if (presentation.mConfigurable)
    {
        service.mResolution = presentation.mResolution;
        service.mUnitId = static_cast<uint16_t>(presentation.mUnit);
    }

    if (RequestService(static_cast<uint16_t>(channel), id, service))
    {
        LoggerManager::LogDebugMessage(gscModule, where,
                                       "Created system data " + Key(channel, id) + " of product " +
                                           std::to_string(mId) + " of type " + PrintableText(GetProductType()));
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, where,
                                   "Failed to add fieldbus request for system data (" + std::to_string(id) +
                                       " on channel " + std::to_string(channel) + " for product " +
                                       std::to_string(mId) + " of type " + PrintableText(GetProductType()));
    RemoveData(mSystemDatas, channel, id);
    return false;
}

bool VirtualProduct::DeleteSystemData(int channel, uint16_t id)
{
    const std::string where = LoggingModule::LogLabel(this, "DeleteSystemData");
    if (!HasData(mSystemDatas, channel, id))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Unable to find system data corresponding to " + Key(channel, id));
        return false;
    }
    // Withdraw first: once the product has withdrawn its request, no answer for
    // it runs or waits, and the measurement can go.
    WithdrawRequest(static_cast<uint16_t>(channel), id);
    RemoveData(mSystemDatas, channel, id);
    LoggerManager::LogDebugMessage(gscModule, where,
                                   "Deleted system data " + Key(channel, id) + " of product " + std::to_string(mId) +
                                       " of type " + PrintableText(GetProductType()));
    return true;
}

bool VirtualProduct::CreateSetting(int channel, uint16_t id, std::string value,
                                   const ConfigurationModule::sSettingConfigType& setting)
{
    const std::string where = LoggingModule::LogLabel(this, "CreateSetting");
    const bool text = CoreModule::SystemData::IsTextFormat(setting.mFormatId);
    double number = 0.0;
    if (!text && !ParseDouble(value, number))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Invalid value '" + PrintableText(value) + "' of setting " + Key(channel, id) +
                                           " for product of type " + PrintableText(GetProductType()));
        return false;
    }
    if (HasData(mSettings, channel, id))
    {
        return false;
    }

    CoreModule::Setting* created = CoreModule::SystemDataFactory::CreateSetting(mId, channel, id, setting.mFormatId);
    UtilitiesModule::Timestamp now;
    now.TimeStampedYouNow();
    if (text)
    {
        created->InitializeActiveValue(value, now);
    }
    else
    {
        created->InitializeActiveValue(number, now);
    }
    CoreModule::SystemData* data = created;
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        if (!mSettings.emplace(SystemDataKeyType(channel, id), data).second)
        {
            CoreModule::SystemDataFactory::DeleteSystemData(&data);
            return false;
        }
    }

    if (RequestSetting(static_cast<uint16_t>(channel), id, setting))
    {
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, where,
                                   "Failed to add fieldbus request for system data of type " + std::to_string(id) +
                                       " for product of type " + PrintableText(GetProductType()));
    RemoveData(mSettings, channel, id);
    return false;
}

bool VirtualProduct::DeleteSetting(int channel, uint16_t id)
{
    if (!HasData(mSettings, channel, id))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "DeleteSetting"),
                                       "Unable to find system data corresponding to " + Key(channel, id));
        return false;
    }
    WithdrawRequest(static_cast<uint16_t>(channel), id);
    RemoveData(mSettings, channel, id);
    return true;
}

bool VirtualProduct::UpdateFromRawData(SystemDataMapType& map, CoreModule::RawData& raw, bool inSystemUnit,
                                       const char* method)
{
    CoreModule::SystemData* data = AcquireKnownData(map, raw.GetChannel(), raw.GetIdentifier(), method);
    if (data == nullptr)
    {
        return false;
    }
    DataUse use(*this, data);
    if (CoreModule::SystemData::IsTextFormat(data->GetFormat()))
    {
        data->SetActiveValue(raw.GetStatus(), raw.GetStringValue(), raw.GetTimeStamp());
    }
    else if (inSystemUnit)
    {
        const double value = SystemReferentialModule::SystemUnitManagement::ConvertToSystemUnit(
            raw.GetUnit(), raw.GetValue() + raw.GetOffset());
        data->SetActiveValue(raw.GetStatus(), value, raw.GetTimeStamp());
    }
    else
    {
        data->SetActiveValue(raw.GetStatus(), raw.GetValue(), raw.GetTimeStamp());
    }
    return true;
}

bool VirtualProduct::UpdateSystemDataFromRawData(CoreModule::RawData& raw)
{
    return UpdateFromRawData(mSystemDatas, raw, true, "UpdateSystemDataFromRawData");
}

bool VirtualProduct::UpdateSettingFromRawData(CoreModule::RawData& raw)
{
    return UpdateFromRawData(mSettings, raw, false, "UpdateSettingFromRawData");
}

bool VirtualProduct::UpdateSystemDataValueOfType(int channel, uint16_t id, double value)
{
    CoreModule::SystemData* data = AcquireKnownData(mSystemDatas, channel, id, "UpdateSystemDataValueOfType");
    if (data == nullptr)
    {
        return false;
    }
    DataUse use(*this, data);
    data->SetActiveValue(1, value);
    return true;
}

bool VirtualProduct::GetSystemDataValueOfType(int channel, uint16_t id, double* value, int* unit)
{
    CoreModule::SystemData* data = AcquireKnownData(mSystemDatas, channel, id, "GetSystemDataValueOfType");
    if (data == nullptr)
    {
        return false;
    }
    DataUse use(*this, data);
    if (value != nullptr)
    {
        *value = data->GetActiveValue();
    }
    if (unit != nullptr)
    {
        *unit = data->GetUnit();
    }
    return true;
}

CoreModule::SystemData* VirtualProduct::GetSystemDataOfType(int channel, uint16_t id)
{
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        const SystemDataMapType::iterator entry = mSystemDatas.find(SystemDataKeyType(channel, id));
        if (entry != mSystemDatas.end())
        {
            return entry->second;
        }
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetSystemDataOfType"),
                                   "Unable to find system data corresponding to " + Key(channel, id));
    return nullptr;
}

CoreModule::SystemData* VirtualProduct::GetSettingOfType(int channel, uint16_t id)
{
    {
        std::lock_guard<std::mutex> lock(mDataMutex);
        const SystemDataMapType::iterator entry = mSettings.find(SystemDataKeyType(channel, id));
        if (entry != mSettings.end())
        {
            return entry->second;
        }
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetSettingOfType"),
                                   "Unable to find setting corresponding to " + Key(channel, id));
    return nullptr;
}

bool VirtualProduct::RegisterMeToYourSystemDataOfType(CoreModule::SystemDataListener* listener, int channel,
                                                      uint16_t id)
{
    const std::string where = LoggingModule::LogLabel(this, "RegisterMeToYourSystemDataOfType");
    bool found = false;
    CoreModule::SystemData* data = AcquireData(mSystemDatas, channel, id, found);
    const std::string service = std::to_string(id) + " on channel " + std::to_string(channel);
    if (!found)
    {
        LoggerManager::LogWarnMessage(gscModule, where,
                                      "Service " + service + " not available for product " + std::to_string(mId) +
                                          " of type " + PrintableText(GetProductType()));
        return false;
    }
    if (data == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Null pointer for service " + service + " of product " + std::to_string(mId) +
                                           " of type " + PrintableText(GetProductType()));
        return false;
    }
    DataUse use(*this, data);
    data->RegisterListener(listener);
    std::ostringstream address;
    address << static_cast<const void*>(listener);
    LoggerManager::LogDebugMessage(gscModule, where,
                                   "Listener " + address.str() + " registered to service " + service + " of product " +
                                       std::to_string(mId) + " of type " + PrintableText(GetProductType()));
    return true;
}

bool VirtualProduct::UnRegisterMeToYourSystemDataOfType(CoreModule::SystemDataListener* listener, int channel,
                                                        uint16_t id)
{
    bool found = false;
    CoreModule::SystemData* data = AcquireData(mSystemDatas, channel, id, found);
    if (data == nullptr)
    {
        return false;
    }
    DataUse use(*this, data);
    data->UnregisterListener(listener);
    return true;
}

} // namespace ProductModule
