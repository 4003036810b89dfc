#ifndef EVENTMODULE_THRESHOLDALARM_H
#define EVENTMODULE_THRESHOLDALARM_H

#include "EventModule/Alarm.h"
#include "EventModule/Trigger.h"

#include <mutex>

namespace EventModule
{

// An alarm with one threshold trigger: the body shared by the high and the low
// threshold alarms. Derived is the alarm class itself, whose name labels the log
// lines. Threads and locks: see Alarm.h; the derived class unbinds in its own
// destructor.
template <class Derived, class Compare>
class ThresholdAlarm : public Alarm
{
public:
    ThresholdAlarm() : Alarm(), mTrigger() {}
    ThresholdAlarm(EventNotifier* notifier, int identifier, int scope, int priority)
        : Alarm(notifier, identifier, scope, priority), mTrigger()
    {
    }
    virtual ~ThresholdAlarm() {}

    void SetAlarmConfiguration(double alarm, double warning, double hysteresis, int delay)
    {
        std::lock_guard<std::mutex> lock(mAlarmMutex);
        mTrigger.SetAlarmConfiguration(alarm, warning, hysteresis, delay);
    }

    void SystemDataUpdated(CoreModule::SystemData* data) override
    {
        std::lock_guard<std::mutex> lock(mAlarmMutex);
        double value = 0.0;
        if (ReadThresholdValue(static_cast<Derived*>(this), data, value))
        {
            CheckAndReport(mTrigger, value, value, Now());
        }
    }

private:
    Trigger<Compare> mTrigger; // guarded by mAlarmMutex
};

} // namespace EventModule

#endif
