/*
 * Judges each reading against the thresholds from ThresholdTrigger::Initialize and drives the
 * shared notification to normal, an alarm or a warning.
 */
#include "EventModule/HighTrigger.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

namespace EventModule
{

HighTrigger::HighTrigger() : HighTrigger(nullptr, static_cast<CommunicationModule::eIpcActor>(0)) {}

HighTrigger::HighTrigger(CommunicationModule::IInterprocessCommunicationServer* server,
                         CommunicationModule::eIpcActor actor)
    : ThresholdTrigger(server, actor)
{
}

void HighTrigger::NotifyValue(double value)
{
    const long now = UtilitiesModule::Clock::Now();
    if (!mNotification.CheckServer(LoggingModule::LogLabel(this, "NotifyValue")))
    {
        return;
    }
    // With warning 70 and alarm 90, a reading of 50 is normal, 80 is a warning and 95 is an alarm;
    // NaN fails every comparison and lands here.
    if (!(value > mWarningThreshold))
    {
        mNotification.ReturnToNormal();
    }
    else if (value > mAlarmThreshold)
    {
        mNotification.Notify(ALARM_STATUS_ACTIVE, now, CommunicationModule::JsonValue(value));
    }
    else if (mWarningThreshold != 0.0)
    {
        mNotification.Notify(ALARM_STATUS_WARNING, now, CommunicationModule::JsonValue(value));
    }
}

} // namespace EventModule
