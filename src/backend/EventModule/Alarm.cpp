/*
 * Binds an alarm to one measurement and reads the bound measurement's identity under mAlarmMutex.
 * SetSystemData stores the pointer, registers the alarm as listener along with the delete
 * callback, then evaluates at once through the virtual SystemDataUpdated. UnbindSystemData takes
 * the pointer out under the lock and withdraws both registrations outside it, while
 * ClearSystemData only forgets the pointer. The getters return 0 when nothing is bound.
 */
#include "EventModule/Alarm.h"

#include <utility>

using LoggingModule::LoggerManager;

namespace EventModule
{

Alarm::Alarm() : InternalAlarm(), mpSystemData(nullptr) {}

Alarm::Alarm(EventNotifier* notifier, int identifier, int scope, int priority)
    : InternalAlarm(notifier, identifier, scope, priority), mpSystemData(nullptr)
{
}

Alarm::~Alarm() { UnbindSystemData(); }

// The base handlers do nothing; derived alarms override SystemDataUpdated to evaluate.
void Alarm::SystemDataUpdated(CoreModule::SystemData*) {}

void Alarm::SystemDataWaitInitalValue(CoreModule::SystemData*) {}

void Alarm::LogError(const std::string& where, const std::string& text)
{
    LoggerManager::LogErrorMessage(LoggerManager::LOG_EVENT_MODULE, where, text);
}

bool Alarm::SetSystemData(CoreModule::SystemData* data, std::function<void(CoreModule::SystemData*)> onDelete)
{
    {
        std::lock_guard<std::mutex> lock(mAlarmMutex);
        // Stored before the null check, so a null data leaves the alarm unbound.
        mpSystemData = data;
    }
    if (data == nullptr)
    {
        LogError(LoggingModule::LogLabel(this, "SetSystemData"), "Unable to register listener on null systemdata");
        return false;
    }
    data->RegisterListener(static_cast<CoreModule::SystemDataListener*>(this));
    data->RegisterEvent(std::move(onDelete));
    // Called after the lock is released, because derived handlers take mAlarmMutex themselves.
    SystemDataUpdated(data);
    return true;
}

void Alarm::ClearSystemData()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    mpSystemData = nullptr;
}

void Alarm::UnbindSystemData()
{
    CoreModule::SystemData* bound = nullptr;
    {
        std::lock_guard<std::mutex> lock(mAlarmMutex);
        // Emptied under the lock so concurrent evaluations see no measurement; the withdrawals run
        // outside it, since a notification in progress may need mAlarmMutex to finish.
        bound = mpSystemData;
        mpSystemData = nullptr;
    }
    if (bound != nullptr)
    {
        // The delete callback goes first, before the listener.
        bound->UnregisterEvent();
        // Waits for a notification in progress: none runs or starts afterwards.
        bound->UnregisterListener(static_cast<CoreModule::SystemDataListener*>(this));
    }
}

CoreModule::SystemData* Alarm::GetSystemData()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    return mpSystemData;
}

int Alarm::GetProductId()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    // The parent is taken as the product identifier.
    return mpSystemData != nullptr ? mpSystemData->GetParent() : 0;
}

int Alarm::GetChannelId()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    return mpSystemData != nullptr ? mpSystemData->GetChannelId() : 0;
}

int Alarm::GetServiceId()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    return mpSystemData != nullptr ? mpSystemData->GetIdentifier() : 0;
}

} // namespace EventModule
