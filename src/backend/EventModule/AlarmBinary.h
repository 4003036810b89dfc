#ifndef EVENTMODULE_ALARMBINARY_H
#define EVENTMODULE_ALARMBINARY_H

#include "EventModule/Alarm.h"
#include "EventModule/BinaryTrigger.h"
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include <string>

namespace EventModule
{

// Alarm on the truth value of a measurement (true when it is not 0.0), evaluated
// on each update of the measurement and on every tick of the event timer.
// Threads and locks: see Alarm.h. The two evaluating threads take turns on
// mAlarmMutex; the timer registration is made by the constructor and withdrawn
// first thing by the destructor (which waits for a tick in progress).
class AlarmBinary : public Alarm, public UtilitiesModule::ITimerListener
{
public:
    AlarmBinary();
    AlarmBinary(UtilitiesModule::ITimerNotifier* timer, EventNotifier* notifier, int identifier, int scope,
                int priority);
    virtual ~AlarmBinary();

    void SetAlarmConfiguration(bool alarmValue, int delay);

    void SystemDataUpdated(CoreModule::SystemData* data) override;
    void TimeElapsed() override;
    void TimeElapsed(std::string key) override;

private:
    // Evaluates the trigger and sends what it reports; mAlarmMutex held.
    void CheckTrigger(bool value);
    // The truth value of a valid reading; false when there is none to evaluate.
    static bool ReadTruthValue(const CoreModule::sSystemDataSnapShotType& snapshot, bool& value);

    BinaryTrigger mTrigger;                           // guarded by mAlarmMutex
    UtilitiesModule::ITimerNotifier* mpTimerNotifier; // not owned
};

} // namespace EventModule

#endif
