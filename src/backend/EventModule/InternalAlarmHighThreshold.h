#ifndef EVENTMODULE_INTERNALALARMHIGHTHRESHOLD_H
#define EVENTMODULE_INTERNALALARMHIGHTHRESHOLD_H

#include "EventModule/InternalAlarm.h"
#include "EventModule/Trigger.h"

#include <functional>

namespace EventModule
{

// A high-threshold alarm of the backend's own, fed numbers directly (the bus
// alarms). Used on the network-management thread; mAlarmMutex guards the trigger.
class InternalAlarmHighThreshold : public InternalAlarm
{
public:
    InternalAlarmHighThreshold();
    InternalAlarmHighThreshold(EventNotifier* notifier, int identifier, int scope, int priority);
    virtual ~InternalAlarmHighThreshold();

    void SetInternalAlarmConfiguration(double alarm, double warning, double hysteresis, int delay);
    void SetInternalAlarmConfiguration(double alarm, double warning, double hysteresis, int delay, unsigned char state);

    // Evaluates value; a report shows shownValue.
    void Process(unsigned int value, unsigned int shownValue);
    // The same, evaluated at `now` (seconds since the epoch).
    void Process(unsigned int value, unsigned int shownValue, long now);
    int GetState();

private:
    Trigger<std::less<double>> mTrigger; // guarded by mAlarmMutex
};

} // namespace EventModule

#endif
