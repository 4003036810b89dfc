#ifndef EVENTMODULE_ALARMHIGHLOWTHRESHOLD_H
#define EVENTMODULE_ALARMHIGHLOWTHRESHOLD_H

#include "EventModule/Alarm.h"
#include "EventModule/Trigger.h"

#include <functional>

namespace EventModule
{

// Alarm on a measurement leaving a band: a low and a high trigger, each with its
// own state and report slot, evaluated low first on every update; each report is
// an occurrence of its own with the same event identifier.
// Threads and locks: see Alarm.h.
class AlarmHighLowThreshold : public Alarm
{
public:
    AlarmHighLowThreshold();
    AlarmHighLowThreshold(EventNotifier* notifier, int identifier, int scope, int priority);
    virtual ~AlarmHighLowThreshold();

    void SetAlarmConfiguration(double alarmHigh, double alarmLow, double warningHigh, double warningLow,
                               double highHysteresis, double lowHysteresis, int delay);
    void SystemDataUpdated(CoreModule::SystemData* data) override;

private:
    Trigger<std::greater<double>> mLowTrigger; // guarded by mAlarmMutex
    Trigger<std::less<double>> mHighTrigger;   // guarded by mAlarmMutex
};

} // namespace EventModule

#endif
