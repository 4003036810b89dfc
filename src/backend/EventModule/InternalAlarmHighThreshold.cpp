/*
 * Feeds unsigned readings to a rising-value trigger under the alarm's lock, so configuration,
 * evaluation and state reads on one alarm never interleave.
 */
#include "EventModule/InternalAlarmHighThreshold.h"

namespace EventModule
{

InternalAlarmHighThreshold::InternalAlarmHighThreshold() : InternalAlarm(), mTrigger() {}

InternalAlarmHighThreshold::InternalAlarmHighThreshold(EventNotifier* notifier, int identifier, int scope, int priority)
    : InternalAlarm(notifier, identifier, scope, priority), mTrigger()
{
}

InternalAlarmHighThreshold::~InternalAlarmHighThreshold() {}

void InternalAlarmHighThreshold::SetInternalAlarmConfiguration(double alarm, double warning, double hysteresis,
                                                               int delay)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    mTrigger.SetAlarmConfiguration(alarm, warning, hysteresis, delay);
}

// Also sets the trigger's current state, so evaluation can start from a state other than normal.
void InternalAlarmHighThreshold::SetInternalAlarmConfiguration(double alarm, double warning, double hysteresis,
                                                               int delay, unsigned char state)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    mTrigger.SetAlarmConfiguration(alarm, warning, hysteresis, delay, state);
}

void InternalAlarmHighThreshold::Process(unsigned int value, unsigned int shownValue)
{
    Process(value, shownValue, Now());
}

// Example with alarm 100, warning 80, return level 70 and delay 60: 90 at t=1000 reports a
// warning; 120 at t=1010 still reports active because the state was warning; 60 at t=1020 is not
// above 70 and reports normal.
void InternalAlarmHighThreshold::Process(unsigned int value, unsigned int shownValue, long now)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    CheckAndReport(mTrigger, static_cast<double>(value), shownValue, now);
}

int InternalAlarmHighThreshold::GetState()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    return mTrigger.GetState();
}

} // namespace EventModule
