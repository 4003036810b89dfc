#ifndef EVENTMODULE_TRIGGERNOTIFICATION_H
#define EVENTMODULE_TRIGGERNOTIFICATION_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "EventModule/Event.h"

namespace EventModule
{

// What the low, high and binary triggers share: their event, where its
// occurrences go, the alarm status and the re-notification gate.
//
// Threads: none of its own; used on the thread that feeds the trigger.
class TriggerNotification
{
public:
    TriggerNotification(CommunicationModule::IInterprocessCommunicationServer* server,
                        CommunicationModule::eIpcActor actor);
    ~TriggerNotification();
    TriggerNotification(const TriggerNotification&) = delete;
    TriggerNotification& operator=(const TriggerNotification&) = delete;

    // Makes the event (a second call replaces it) and sets the period in seconds.
    void Initialize(int identifier, int scope, int eventType, int priority, int period);
    // False, with the error line under the trigger's label, when there is no hub
    // to send to: the trigger then changes nothing.
    bool CheckServer(const std::string& label);

    // Sends "EVENT"/"ALARM" with the status and [reading] unless the same status
    // was already sent less than a period ago (then false, nothing changes).
    bool Notify(int status, long now, const CommunicationModule::JsonValue& reading);
    // Back to ALARM_STATUS_NORMAL, nothing sent; the next alarm is sent at once.
    void ReturnToNormal();

    int GetAlarmStatus() { return mAlarmStatus; }
    long GetLastNotificationTime() { return mLastNotificationTime; }

private:
    Event* mpEvent;
    int mPeriod;
    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer;
    CommunicationModule::eIpcActor mActor;
    long mLastNotificationTime;
    int mAlarmStatus;
};

} // namespace EventModule

#endif
