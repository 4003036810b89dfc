#include "CoreModule/SystemDataWatcher.h"

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "CoreModule/SystemData.h"
#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <vector>

namespace CoreModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;

const char* const gsMessageId = "VIRTUALPRODUCT";

std::string Identity(SystemData* data)
{
    return "(" + std::to_string(data->GetParent()) + ", " + std::to_string(data->GetChannelId()) + ", " +
           std::to_string(data->GetIdentifier()) + ")";
}

// Items of one product go out in (channel, identifier) order: any order would do,
// a fixed one keeps the messages comparable.
std::vector<SystemData*> Ordered(const std::unordered_set<SystemData*>& set)
{
    std::vector<SystemData*> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end(), [](SystemData* a, SystemData* b) {
        return std::make_pair(a->GetChannelId(), a->GetIdentifier()) <
               std::make_pair(b->GetChannelId(), b->GetIdentifier());
    });
    return sorted;
}

// Deletions are already kept in (channel, identifier) order.
const std::set<std::pair<int, uint16_t>>& Ordered(const std::set<std::pair<int, uint16_t>>& set) { return set; }

// "products": one {"productId", listKey: [items]} per product, in ascending product id.
template <typename Map, typename ItemBuilder>
CommunicationModule::JsonArray BuildProducts(CommunicationModule::InterprocessMessage& message, const Map& taken,
                                             const char* listKey, ItemBuilder build)
{
    CommunicationModule::JsonArray products;
    for (const typename Map::value_type& entry : taken)
    {
        CommunicationModule::JsonArray items;
        for (const auto& element : Ordered(entry.second))
        {
            message.AddValueToArray(items, build(element));
        }
        CommunicationModule::JsonObject product;
        message.AddValueToObject(product, "productId", entry.first);
        message.AddValueToObject(product, listKey, std::move(items));
        message.AddValueToArray(products, std::move(product));
    }
    return products;
}
} // namespace

SystemDataWatcher::SystemDataWatcher(CommunicationModule::IInterprocessCommunicationServer* server)
    : mpIpcServer(server)
{
}

SystemDataWatcher::~SystemDataWatcher()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatched.clear();
    mPendingDeletes.clear();
    mPendingUpdates.clear();
    mPendingSettingUpdates.clear();
    mPendingInitialValueRequests.clear();
}

void SystemDataWatcher::AddSystemDataToBeWatched(SystemData* data)
{
    if (data == nullptr || mWatched.count(data) != 0)
    {
        return;
    }
    mWatched.insert(data);
    if (data->GetType() == ServiceType)
    {
        // Its first state (not yet valid) goes out on the next tick.
        AddToMap(mPendingUpdates, data);
    }
    data->RegisterListener(static_cast<SystemDataListener*>(this));
    Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "AddSystemDataToBeWatched"),
                         "Added notification for system data " + Identity(data) + ".");
}

void SystemDataWatcher::RemoveSystemDataToBeWatched(SystemData* data)
{
    if (data == nullptr || mWatched.erase(data) == 0)
    {
        return;
    }
    // Once unregistered, no report of this data is in flight: dropping it from the
    // pending maps afterwards leaves nothing behind that a tick could read.
    data->UnregisterListener(static_cast<SystemDataListener*>(this));
    Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "RemoveSystemDataToBeWatched"),
                         "Removed notification for system data " + Identity(data) + ".");
    RemoveFromMap(mPendingUpdates, data);
    RemoveFromMap(mPendingSettingUpdates, data);
    RemoveFromMap(mPendingInitialValueRequests, data);
    if (data->GetType() == ServiceType)
    {
        AddToMap(mPendingDeletes, data);
    }
}

void SystemDataWatcher::SystemDataUpdated(SystemData* data)
{
    if (data == nullptr)
    {
        return;
    }
    switch (data->GetType())
    {
    case SettingType: AddToMap(mPendingSettingUpdates, data); break;
    case ServiceType: AddToMap(mPendingUpdates, data); break;
    default:
        Log::LogErrorMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "SystemDataUpdated"),
                             "Unhandled system data type");
        break;
    }
}

void SystemDataWatcher::SystemDataWaitInitalValue(SystemData* data)
{
    if (data != nullptr)
    {
        AddToMap(mPendingInitialValueRequests, data);
    }
}

void SystemDataWatcher::TimeElapsed()
{
    NotifyMeasurementInit();
    NotifyMeasurementUpdates();
    NotifySettingUpdates();
    NotifyMeasurementDeletes();
}

void SystemDataWatcher::TimeElapsed(std::string) {}

void SystemDataWatcher::ReloadCache()
{
    for (SystemData* data : mWatched)
    {
        SystemDataUpdated(data);
    }
}

int SystemDataWatcher::GetDataUpdateStatus(const int& validity) const
{
    return (validity >= 1 && validity <= 4) ? validity : 0;
}

void SystemDataWatcher::NotifyMeasurementInit()
{
    if (mpIpcServer == nullptr)
    {
        Log::LogErrorMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementInit"),
                             "No Ipc Server available to send message.");
        return;
    }
    CommunicationModule::InterprocessMessage message(gsMessageId, "DATA_INIT");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPendingInitialValueRequests.empty())
        {
            return;
        }
        PendingMapType taken;
        taken.swap(mPendingInitialValueRequests);
        message.SetIpcParameters("products", BuildProducts(message, taken, "services", [&message](SystemData* data) {
                                     CommunicationModule::JsonObject service;
                                     message.AddValueToObject(service, "channelId", data->GetChannelId());
                                     message.AddValueToObject(service, "serviceId",
                                                              static_cast<int>(data->GetIdentifier()));
                                     return service;
                                 }));
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, message);
    Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementInit"),
                         "Send initial value request.");
}

void SystemDataWatcher::NotifyMeasurementUpdates()
{
    if (mpIpcServer == nullptr)
    {
        Log::LogErrorMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementUpdates"),
                             "No Ipc Server available to send message.");
        return;
    }
    CommunicationModule::InterprocessMessage message(gsMessageId, "DATA_UPDATE");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPendingUpdates.empty())
        {
            return;
        }
        PendingMapType taken;
        taken.swap(mPendingUpdates);
        message.SetIpcParameters("products", BuildProducts(message, taken, "data", [this, &message](SystemData* data) {
                                     return BuildDataItem(message, data, "serviceId", true);
                                 }));
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, message);
    Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementUpdates"),
                         "Send data update.");
}

void SystemDataWatcher::NotifySettingUpdates()
{
    if (mpIpcServer == nullptr)
    {
        Log::LogErrorMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifySettingUpdates"),
                             "No Ipc Server available to send message.");
        return;
    }
    CommunicationModule::InterprocessMessage message(gsMessageId, "SETTINGS_UPDATE");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPendingSettingUpdates.empty())
        {
            return;
        }
        PendingMapType taken;
        taken.swap(mPendingSettingUpdates);
        message.SetIpcParameters("products", BuildProducts(message, taken, "data", [this, &message](SystemData* data) {
                                     return BuildDataItem(message, data, "settingId", false);
                                 }));
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_MIDDLEEND, message);
    Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifySettingUpdates"),
                         "Send Setting update");
}

void SystemDataWatcher::NotifyMeasurementDeletes()
{
    if (mpIpcServer == nullptr)
    {
        Log::LogErrorMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementDeletes"),
                             "No Ipc Server available to send message.");
        return;
    }
    CommunicationModule::InterprocessMessage message(gsMessageId, "DATA_DELETE");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPendingDeletes.empty())
        {
            return;
        }
        PendingDeleteMapType taken;
        taken.swap(mPendingDeletes);
        message.SetIpcParameters("products",
                                 BuildProducts(message, taken, "data", [&message](const std::pair<int, uint16_t>& key) {
                                     CommunicationModule::JsonObject item;
                                     message.AddValueToObject(item, "channelId", key.first);
                                     message.AddValueToObject(item, "serviceId", static_cast<int>(key.second));
                                     return item;
                                 }));
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, message);
    Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementDeletes"),
                         "Send data delete.");
}

CommunicationModule::JsonObject SystemDataWatcher::BuildDataItem(CommunicationModule::InterprocessMessage& message,
                                                                 SystemData* data, const char* idKey, bool withStatus)
{
    std::string text;
    const sSystemDataSnapShotType snapshot = data->GetSnapshot(text);
    CommunicationModule::JsonObject item;
    message.AddValueToObject(item, "channelId", data->GetChannelId());
    message.AddValueToObject(item, idKey, static_cast<int>(data->GetIdentifier()));
    if (SystemData::IsTextFormat(data->GetFormat()))
    {
        message.AddValueToObject(item, "value", std::move(text));
    }
    else
    {
        // Not valid: NaN, written as "nan" by the message.
        message.AddValueToObject(item, "value", snapshot.mValue);
    }
    message.AddValueToObject(item, "timestamp", static_cast<int>(snapshot.mTimestamp.ExportInTime_t()));
    if (withStatus)
    {
        message.AddValueToObject(item, "status", GetDataUpdateStatus(snapshot.mValidity));
    }
    return item;
}

void SystemDataWatcher::AddToMap(PendingMapType& pending, SystemData* data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    pending[data->GetParent()].insert(data);
}

void SystemDataWatcher::AddToMap(PendingDeleteMapType& pending, SystemData* data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    pending[data->GetParent()].insert(std::make_pair(data->GetChannelId(), data->GetIdentifier()));
}

void SystemDataWatcher::RemoveFromMap(PendingMapType& pending, SystemData* data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    PendingMapType::iterator entry = pending.find(data->GetParent());
    if (entry == pending.end())
    {
        return;
    }
    entry->second.erase(data);
    if (entry->second.empty())
    {
        pending.erase(entry);
    }
}

} // namespace CoreModule
