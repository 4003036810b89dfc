/*
 * Turns system data reports into interprocess messages. Each watched data has this watcher as a
 * listener, and its reports land in one of three pending lists: initial-value requests, service
 * updates and setting updates. Removing a service queues its product, channel and identifier for
 * deletion. Each TimeElapsed tick takes the lists under mMutex, removes duplicates, orders them by
 * product, channel and identifier, and sends them grouped per product: DATA_INIT, DATA_UPDATE and
 * DATA_DELETE to the historian, SETTINGS_UPDATE to the middle end. mMutex guards the watched set
 * and all pending work, and sending happens after it is released.
 */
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

// Shared by all four messages sent here.
const char* const gsMessageId = "VIRTUALPRODUCT";
// Room of a pending list beyond twice the watched system data before it is thinned.
const std::size_t gscPendingSlack = 64;

// Used in debug logs, for example "(3, 1, 42)" for product 3, channel 1, identifier 42.
std::string Identity(SystemData* data)
{
    return "(" + std::to_string(data->GetParent()) + ", " + std::to_string(data->GetChannelId()) + ", " +
           std::to_string(data->GetIdentifier()) + ")";
}

// Orders pending system data by product, then (channel, identifier) within one
// product: products go out in ascending id, and a fixed item order keeps the
// messages comparable.
bool BeforeInMessage(SystemData* a, SystemData* b)
{
    const int productA = a->GetParent();
    const int productB = b->GetParent();
    if (productA != productB)
    {
        return productA < productB;
    }
    // Compared as pairs, so (1, 9) comes before (2, 0), and (2, 3) before (2, 4).
    return std::make_pair(a->GetChannelId(), a->GetIdentifier()) <
           std::make_pair(b->GetChannelId(), b->GetIdentifier());
}

void AddProduct(CommunicationModule::InterprocessMessage& message, CommunicationModule::JsonArray& products,
                int productId, const char* listKey, CommunicationModule::JsonArray&& items)
{
    CommunicationModule::JsonObject product;
    message.AddValueToObject(product, "productId", productId);
    message.AddValueToObject(product, listKey, std::move(items));
    message.AddValueToArray(products, std::move(product));
}

// "products": one {"productId", listKey: [items]} per product, in ascending product
// id, from system data already in message order.
template <typename ItemBuilder>
CommunicationModule::JsonArray BuildProducts(CommunicationModule::InterprocessMessage& message,
                                             const std::vector<SystemData*>& ordered, const char* listKey,
                                             ItemBuilder build)
{
    // Needs input grouped by product; a product is closed when the next data has another parent.
    // For example, parents 3, 3, 5 give two products: 3 with two items and 5 with one.
    CommunicationModule::JsonArray products;
    CommunicationModule::JsonArray items;
    for (std::size_t i = 0; i < ordered.size(); ++i)
    {
        message.AddValueToArray(items, build(ordered[i]));
        const int productId = ordered[i]->GetParent();
        if (i + 1 == ordered.size() || ordered[i + 1]->GetParent() != productId)
        {
            AddProduct(message, products, productId, listKey, std::move(items));
            // Reassigned so the next product starts from an empty array, whatever the moved-from
            // one holds.
            items = CommunicationModule::JsonArray();
        }
    }
    return products;
}

// The same for deletions, kept in (channel, identifier) order per product.
template <typename ItemBuilder>
CommunicationModule::JsonArray BuildProducts(CommunicationModule::InterprocessMessage& message,
                                             const SystemDataWatcher::PendingDeleteMapType& taken, const char* listKey,
                                             ItemBuilder build)
{
    CommunicationModule::JsonArray products;
    for (const SystemDataWatcher::PendingDeleteMapType::value_type& entry : taken)
    {
        CommunicationModule::JsonArray items;
        for (const std::pair<int, uint16_t>& key : entry.second)
        {
            message.AddValueToArray(items, build(key));
        }
        AddProduct(message, products, entry.first, listKey, std::move(items));
    }
    return products;
}

bool DebugActive() { return Log::IsLogActive(Log::LOG_CORE_MODULE, Log::LOG_LEVEL_DEBUG); }
} // namespace

// With a null server, each notify step logs an error and returns before taking the lists, so the
// pending work stays queued.
SystemDataWatcher::SystemDataWatcher(CommunicationModule::IInterprocessCommunicationServer* server)
    : mpIpcServer(server)
{
}

SystemDataWatcher::~SystemDataWatcher()
{
    // Only the watcher's own lists are cleared; no system data is read or unregistered here.
    std::lock_guard<std::mutex> lock(mMutex);
    mWatched.clear();
    mPendingDeletes.clear();
    for (std::vector<SystemData*>& pending : mPending)
    {
        pending.clear();
    }
}

void SystemDataWatcher::AddSystemDataToBeWatched(SystemData* data)
{
    if (data == nullptr)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second add of the same pointer returns here, so the listener is registered once.
        if (!mWatched.insert(data).second)
        {
            return;
        }
        // Settings are reported only after a change.
        if (data->GetType() == ServiceType)
        {
            // Its first state (not yet valid) goes out on the next tick.
            AddPendingLocked(PENDING_UPDATE, data);
        }
    }
    // Registered after mMutex is released, keeping to the lock order of notifier before watcher.
    data->RegisterListener(static_cast<SystemDataListener*>(this));
    if (DebugActive())
    {
        Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "AddSystemDataToBeWatched"),
                             "Added notification for system data " + Identity(data) + ".");
    }
}

void SystemDataWatcher::RemoveSystemDataToBeWatched(SystemData* data)
{
    if (data == nullptr)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A pointer that was never added, or was already removed, returns here before it is
        // unregistered.
        if (mWatched.count(data) == 0)
        {
            return;
        }
    }
    // Once unregistered, no report of this data is in flight: dropping it from the
    // pending work afterwards leaves nothing behind that a tick could read.
    data->UnregisterListener(static_cast<SystemDataListener*>(this));
    if (DebugActive())
    {
        Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "RemoveSystemDataToBeWatched"),
                             "Removed notification for system data " + Identity(data) + ".");
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Checked again because the lock was released for unregistering, so another removal may have
    // erased it meanwhile. Only the call that erases the pointer goes on.
    if (mWatched.erase(data) == 0)
    {
        return;
    }
    RemovePendingLocked(data);
    if (data->GetType() == ServiceType)
    {
        // Only numbers are queued, copied now. The tick never dereferences the data, which the
        // factory deletes right after this returns.
        mPendingDeletes[data->GetParent()].insert(std::make_pair(data->GetChannelId(), data->GetIdentifier()));
    }
}

// Only the pointer is queued, and its values are read when the next tick builds the message.
// Several updates before a tick therefore send the latest value once.
void SystemDataWatcher::SystemDataUpdated(SystemData* data)
{
    if (data == nullptr)
    {
        return;
    }
    switch (data->GetType())
    {
    case SettingType: AddToMap(PENDING_SETTING_UPDATE, data); break;
    case ServiceType: AddToMap(PENDING_UPDATE, data); break;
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
        AddToMap(PENDING_INITIAL_VALUE, data);
    }
}

// Within one tick, deletions go out after updates. A data removed before the tick has its pending
// update dropped, so only the delete is sent.
void SystemDataWatcher::TimeElapsed()
{
    NotifyMeasurementInit();
    NotifyMeasurementUpdates();
    NotifySettingUpdates();
    NotifyMeasurementDeletes();
}

void SystemDataWatcher::TimeElapsed(std::string) {}

// Queues every watched data as if it had changed, so the next tick reports all current values,
// settings included. The copy is taken under mMutex and the reports are made after it, since
// AddToMap locks mMutex itself.
void SystemDataWatcher::ReloadCache()
{
    std::vector<SystemData*> watched;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        watched.reserve(mWatched.size());
        watched.assign(mWatched.begin(), mWatched.end());
    }
    // The watched set changes only on this thread.
    for (SystemData* data : watched)
    {
        SystemDataUpdated(data);
    }
}

int SystemDataWatcher::GetDataUpdateStatus(const int& validity) const
{
    // Codes 1 to 4 pass through as they are; 0, 5 or -1 are reported as 0.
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
    // Built before the lock; when nothing is pending it is dropped unsent.
    CommunicationModule::InterprocessMessage message(gsMessageId, "DATA_INIT");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPending[PENDING_INITIAL_VALUE].empty())
        {
            return;
        }
        // A reference into mPending that is cleared before the lock is released, so reports
        // arriving during the send start the next batch. Reading the data under mMutex works
        // because removal drops them from these lists under the same mutex.
        std::vector<SystemData*>& taken = TakePendingLocked(PENDING_INITIAL_VALUE);
        message.SetIpcParameters("products", BuildProducts(message, taken, "services", [&message](SystemData* data) {
                                     CommunicationModule::JsonObject service;
                                     message.AddValueToObject(service, "channelId", data->GetChannelId());
                                     message.AddValueToObject(service, "serviceId",
                                                              static_cast<int>(data->GetIdentifier()));
                                     return service;
                                 }));
        taken.clear();
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, message);
    if (DebugActive())
    {
        Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementInit"),
                             "Send initial value request.");
    }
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
        if (mPending[PENDING_UPDATE].empty())
        {
            return;
        }
        std::vector<SystemData*>& taken = TakePendingLocked(PENDING_UPDATE);
        // Written as text by BuildDataProductsText instead of as a value tree; service items carry
        // a status.
        message.SetIpcParameterText("products", BuildDataProductsText(taken, "serviceId", true));
        taken.clear();
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_HISTORIAN, message);
    if (DebugActive())
    {
        Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementUpdates"),
                             "Send data update.");
    }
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
        if (mPending[PENDING_SETTING_UPDATE].empty())
        {
            return;
        }
        std::vector<SystemData*>& taken = TakePendingLocked(PENDING_SETTING_UPDATE);
        // The same text without a status, keyed "settingId", and sent to the middle end instead of
        // the historian.
        message.SetIpcParameterText("products", BuildDataProductsText(taken, "settingId", false));
        taken.clear();
    }
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_MIDDLEEND, message);
    if (DebugActive())
    {
        Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifySettingUpdates"),
                             "Send Setting update");
    }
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
        // Swapping takes every pending deletion and leaves the member empty in one step.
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
    if (DebugActive())
    {
        Log::LogDebugMessage(Log::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "NotifyMeasurementDeletes"),
                             "Send data delete.");
    }
}

// Needs the input grouped by product, as TakePendingLocked leaves it. For example, product 3 with
// one number item and product 5 with one text item give
// [{"data":[{...}],"productId":3},{"data":[{...}],"productId":5}], and an empty list gives "[]".
std::string SystemDataWatcher::BuildDataProductsText(const std::vector<SystemData*>& ordered, const char* idKey,
                                                     bool withStatus)
{
    typedef CommunicationModule::InterprocessMessage Message;
    // The text the message writer gives the same value tree: members in ascending key
    // order, {"data":[...],"productId":N} per product and, per item, channelId, the
    // identifier, status (updates), timestamp, value.
    const std::string identifier = std::string(",\"") + idKey + "\":";
    std::string out;
    // A size guess of 96 characters per item; longer texts only cost a reallocation.
    out.reserve(2 + ordered.size() * 96);
    out += '[';
    // A buffer reused for each data's text and overwritten by GetSnapshot.
    std::string text;
    for (std::size_t i = 0; i < ordered.size(); ++i)
    {
        SystemData* data = ordered[i];
        const int productId = data->GetParent();
        if (i == 0 || ordered[i - 1]->GetParent() != productId)
        {
            // The first item of a product opens that product's object, with a comma before every
            // product except the first.
            out += i == 0 ? "{\"data\":[" : ",{\"data\":[";
        }
        else
        {
            out += ',';
        }
        // Value, validity, timestamp and text are read under one lock of the data, so they belong
        // to the same update.
        const sSystemDataSnapShotType snapshot = data->GetSnapshot(text);
        out += "{\"channelId\":";
        Message::AppendJsonInteger(data->GetChannelId(), out);
        out += identifier;
        Message::AppendJsonInteger(static_cast<int>(data->GetIdentifier()), out);
        if (withStatus)
        {
            out += ",\"status\":";
            Message::AppendJsonInteger(GetDataUpdateStatus(snapshot.mValidity), out);
        }
        out += ",\"timestamp\":";
        Message::AppendJsonInteger(static_cast<int>(snapshot.mTimestamp.ExportInTime_t()), out);
        out += ",\"value\":";
        if (SystemData::IsTextFormat(data->GetFormat()))
        {
            Message::AppendJsonString(text, out);
        }
        else
        {
            // Not valid: NaN, written as "nan".
            Message::AppendJsonReal(snapshot.mValue, out);
        }
        out += '}';
        // The last item of a product closes its data array and appends the product id, keeping the
        // ascending key order.
        if (i + 1 == ordered.size() || ordered[i + 1]->GetParent() != productId)
        {
            out += "],\"productId\":";
            Message::AppendJsonInteger(productId, out);
            out += '}';
        }
    }
    out += ']';
    return out;
}

void SystemDataWatcher::AddToMap(ePendingKind kind, SystemData* data)
{
    // Entry point for listener callbacks; AddPendingLocked expects mMutex to be held.
    std::lock_guard<std::mutex> lock(mMutex);
    AddPendingLocked(kind, data);
}

void SystemDataWatcher::AddPendingLocked(ePendingKind kind, SystemData* data)
{
    std::vector<SystemData*>& pending = mPending[kind];
    pending.push_back(data);
    // For example, with 10 watched data a list is thinned once it passes 84 entries. The address
    // order this leaves is replaced when the tick sorts the list again.
    if (pending.size() > 2 * mWatched.size() + gscPendingSlack)
    {
        // Reported again and again without a tick: one entry each is enough.
        std::sort(pending.begin(), pending.end());
        pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    }
}

void SystemDataWatcher::RemovePendingLocked(SystemData* data)
{
    for (std::vector<SystemData*>& pending : mPending)
    {
        // Erase-remove drops every copy of the pointer.
        pending.erase(std::remove(pending.begin(), pending.end(), data), pending.end());
    }
}

std::vector<SystemData*>& SystemDataWatcher::TakePendingLocked(ePendingKind kind)
{
    // Deduplicating by address keeps two distinct data with the same identity. The second sort
    // reads each data's parent, channel and identifier; all of them are still watched, since
    // removal takes them out under the same mutex.
    std::vector<SystemData*>& pending = mPending[kind];
    // Each once (by address, without reading them), then in message order.
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    std::sort(pending.begin(), pending.end(), BeforeInMessage);
    // The caller builds the message from this list and clears it while still holding mMutex.
    return pending;
}

} // namespace CoreModule
