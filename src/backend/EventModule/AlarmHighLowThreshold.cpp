/*
 * Evaluates one measurement against a low and a high Trigger under mAlarmMutex. Configuration
 * gives both triggers the same delay, and each valid update feeds the same value to the low
 * trigger and then to the high one.
 */
#include "EventModule/AlarmHighLowThreshold.h"

namespace EventModule
{

AlarmHighLowThreshold::AlarmHighLowThreshold() : Alarm(), mLowTrigger(), mHighTrigger() {}

AlarmHighLowThreshold::AlarmHighLowThreshold(EventNotifier* notifier, int identifier, int scope, int priority)
    : Alarm(notifier, identifier, scope, priority), mLowTrigger(), mHighTrigger()
{
}

AlarmHighLowThreshold::~AlarmHighLowThreshold() { UnbindSystemData(); }

void AlarmHighLowThreshold::SetAlarmConfiguration(double alarmHigh, double alarmLow, double warningHigh,
                                                  double warningLow, double highHysteresis, double lowHysteresis,
                                                  int delay)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    // Each side takes its own levels and hysteresis.
    mLowTrigger.SetAlarmConfiguration(alarmLow, warningLow, lowHysteresis, delay);
    mHighTrigger.SetAlarmConfiguration(alarmHigh, warningHigh, highHysteresis, delay);
}

void AlarmHighLowThreshold::SystemDataUpdated(CoreModule::SystemData* data)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    double value = 0.0;
    if (ReadThresholdValue(this, data, value))
    {
        // One timestamp for both triggers, so their reports of the same update carry the same
        // time.
        const long now = Now();
        CheckAndReport(mLowTrigger, value, value, now);
        CheckAndReport(mHighTrigger, value, value, now);
    }
}

} // namespace EventModule
