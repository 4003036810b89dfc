/*
 * Sends an event's alarm occurrences to one IPC actor, and remembers the last status and send time
 * so that a repeated status waits one period before it goes out again. Callers must pass
 * CheckServer before Notify, which uses the server without a check.
 */
#include "EventModule/TriggerNotification.h"

#include "LoggingModule/LoggerManager.h"

namespace EventModule
{

TriggerNotification::TriggerNotification(CommunicationModule::IInterprocessCommunicationServer* server,
                                         CommunicationModule::eIpcActor actor)
    : mpEvent(nullptr), mPeriod(0), mpIpcServer(server), mActor(actor), mLastNotificationTime(0),
      mAlarmStatus(ALARM_STATUS_NORMAL)
{
}

TriggerNotification::~TriggerNotification()
{
    // The event is owned here; the server is only borrowed.
    delete mpEvent;
    mpIpcServer = nullptr;
}

bool TriggerNotification::CheckServer(const std::string& label)
{
    if (mpIpcServer == nullptr)
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_EVENT_MODULE, label,
                                                      "No Message service reference");
        return false;
    }
    return true;
}

void TriggerNotification::Initialize(int identifier, int scope, int eventType, int priority, int period)
{
    delete mpEvent;
    mpEvent = new Event(identifier, scope, eventType, priority);
    mPeriod = period;
}

bool TriggerNotification::Notify(int status, long now, const CommunicationModule::JsonValue& reading)
{
    // For a repeated status with period 60, last sent at 1000: a call at 1030 is held back (1060 >
    // 1030) and a call at 1060 is sent. A time of 0 means nothing has been sent since normal, so
    // the first alarm always goes out.
    if (mAlarmStatus == status && mLastNotificationTime != 0 && mLastNotificationTime + mPeriod > now)
    {
        return false;
    }
    // Before Initialize there is no event, so nothing is sent, yet the status and time are still
    // recorded.
    if (mpEvent != nullptr)
    {
        CommunicationModule::InterprocessMessage message;
        message.SetIpcIdentifier("EVENT");
        message.SetIpcType("ALARM");
        CommunicationModule::JsonArray values(1, reading);
        mpEvent->SerializeOccurrence(status, now, &values, nullptr, message);
        mpIpcServer->SendMessage(mActor, message);
    }
    mLastNotificationTime = now;
    mAlarmStatus = status;
    return true;
}

void TriggerNotification::ReturnToNormal()
{
    if (mAlarmStatus != ALARM_STATUS_NORMAL)
    {
        mAlarmStatus = ALARM_STATUS_NORMAL;
        mLastNotificationTime = 0;
    }
}

} // namespace EventModule
