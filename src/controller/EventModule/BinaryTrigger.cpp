/*
 * Turns boolean readings into event notifications. Initialize stores the event number and alarm
 * value and passes the event settings to the TriggerNotification member. From then on, each
 * NotifyValue call either raises or clears the alarm through that member. A reading is dropped
 * before any comparison when CheckServer fails.
 */
#include "EventModule/BinaryTrigger.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

using LoggingModule::LoggerManager;

namespace EventModule
{

// Null server and actor 0, a number that matches no eIpcActor enumerator.
BinaryTrigger::BinaryTrigger() : BinaryTrigger(nullptr, static_cast<CommunicationModule::eIpcActor>(0)) {}

BinaryTrigger::BinaryTrigger(CommunicationModule::IInterprocessCommunicationServer* server,
                             CommunicationModule::eIpcActor actor)
    : mEventIdentifier(0), mAlarmValue(false), mNotification(server, actor)
{
}

BinaryTrigger::~BinaryTrigger() {}

void BinaryTrigger::Initialize(int identifier, int scope, int eventType, int priority, bool alarmValue, int period)
{
    mEventIdentifier = identifier;
    mAlarmValue = alarmValue;
    mNotification.Initialize(identifier, scope, eventType, priority, period);
}

void BinaryTrigger::NotifyValue(bool value)
{
    const long now = UtilitiesModule::Clock::Now();
    const std::string where = LoggingModule::LogLabel(this, "NotifyValue");
    if (!mNotification.CheckServer(where))
    {
        return;
    }
    // Any reading other than the alarm value clears the alarm and notifies nothing here; with
    // alarmValue true, a false reading goes this way.
    if (value != mAlarmValue)
    {
        mNotification.ReturnToNormal();
        return;
    }
    // Here value equals mAlarmValue, so the alarm value is what gets reported.
    if (mNotification.Notify(ALARM_STATUS_ACTIVE, now, CommunicationModule::JsonValue(mAlarmValue)))
    {
        LoggerManager::LogDebugMessage(LoggerManager::LOG_EVENT_MODULE, where, "Event is generated");
    }
}

} // namespace EventModule
