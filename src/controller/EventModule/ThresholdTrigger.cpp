/*
 * Holds the thresholds and the notification shared by the low and high triggers, and passes the
 * event description on to the notification.
 */
#include "EventModule/ThresholdTrigger.h"

namespace EventModule
{

ThresholdTrigger::ThresholdTrigger(CommunicationModule::IInterprocessCommunicationServer* server,
                                   CommunicationModule::eIpcActor actor)
    : mEventIdentifier(0), mWarningThreshold(0.0), mAlarmThreshold(0.0), mNotification(server, actor)
{
}

ThresholdTrigger::~ThresholdTrigger() {}

void ThresholdTrigger::Initialize(int identifier, int scope, int eventType, int priority, double warningThreshold,
                                  double alarmThreshold, int period)
{
    mEventIdentifier = identifier;
    mWarningThreshold = warningThreshold;
    mAlarmThreshold = alarmThreshold;
    // Alarm status and last notification time survive a second call; only the event is replaced.
    mNotification.Initialize(identifier, scope, eventType, priority, period);
}

} // namespace EventModule
