/*
 * Judges each reading of a value that must stay high, and drives the shared notification to
 * normal, an alarm or a warning.
 */
#include "EventModule/LowTrigger.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Clock.h"

namespace EventModule
{

LowTrigger::LowTrigger() : LowTrigger(nullptr, static_cast<CommunicationModule::eIpcActor>(0)) {}

LowTrigger::LowTrigger(CommunicationModule::IInterprocessCommunicationServer* server,
                       CommunicationModule::eIpcActor actor)
    : ThresholdTrigger(server, actor)
{
}

void LowTrigger::NotifyValue(double value)
{
    const long now = UtilitiesModule::Clock::Now();
    if (!mNotification.CheckServer(LoggingModule::LogLabel(this, "NotifyValue")))
    {
        return;
    }
    // With warning 20 and alarm 10, a reading of 25 is normal, 15 is a warning and 5 is an alarm;
    // NaN counts as normal only while the warning level is on.
    if (mWarningThreshold != 0.0 && !(value < mWarningThreshold))
    {
        mNotification.ReturnToNormal();
    }
    else if (value < mAlarmThreshold)
    {
        mNotification.Notify(ALARM_STATUS_ACTIVE, now, CommunicationModule::JsonValue(value));
    }
    else if (mWarningThreshold != 0.0)
    {
        mNotification.Notify(ALARM_STATUS_WARNING, now, CommunicationModule::JsonValue(value));
    }
}

} // namespace EventModule
