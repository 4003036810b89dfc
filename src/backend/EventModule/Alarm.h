#ifndef EVENTMODULE_ALARM_H
#define EVENTMODULE_ALARM_H

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataListener.h"
#include "EventModule/InternalAlarm.h"
#include "EventModule/Trigger.h"
#include "LoggingModule/LoggerManager.h"

#include <functional>

namespace EventModule
{

// A configured alarm bound to one measurement: it hears of the measurement's
// changes as its listener, and is told through the delete callback when the
// measurement goes away.
//
// Threads: bound, unbound and destroyed on the hub thread (the main thread at
// start-up and shutdown); evaluated on the thread that updates the measurement
// (the fieldbus server thread) and, for binary alarms, on the event timer's
// thread. mpSystemData is guarded by mAlarmMutex (lock order in InternalAlarm.h).
// A bound alarm is unbound by its most derived destructor, first thing, so a
// notification in progress ends before any part of the alarm is destroyed.
class Alarm : public CoreModule::SystemDataListener, public InternalAlarm
{
public:
    Alarm();
    Alarm(EventNotifier* notifier, int identifier, int scope, int priority);
    virtual ~Alarm();

    void SystemDataUpdated(CoreModule::SystemData* data) override;
    void SystemDataWaitInitalValue(CoreModule::SystemData* data) override;

    // Binds the alarm and evaluates the measurement's current value at once.
    bool SetSystemData(CoreModule::SystemData* data, std::function<void(CoreModule::SystemData*)> onDelete);
    // Forgets the measurement without telling it (it is going away).
    void ClearSystemData();
    CoreModule::SystemData* GetSystemData();
    int GetProductId();
    int GetChannelId();
    int GetServiceId();

protected:
    // Withdraws the delete callback and the listener from the bound measurement.
    void UnbindSystemData();

    // The value a threshold evaluation takes, read with mAlarmMutex held; false
    // (with the log line a missing measurement or notifier calls for) when there
    // is nothing to evaluate: no measurement, an invalid value, no notifier.
    template <class Self>
    bool ReadThresholdValue(Self* self, CoreModule::SystemData* data, double& value)
    {
        if (data == nullptr)
        {
            LogError(LoggingModule::LogLabel(self, "SystemDataUpdated"), "SystemData reference provided is undefined");
            return false;
        }
        const CoreModule::sSystemDataSnapShotType snapshot = data->GetSnapshot();
        if (snapshot.mValidity != 1)
        {
            return false;
        }
        if (mpEventNotifier == nullptr)
        {
            LogError(LoggingModule::LogLabel(self, "SystemDataUpdated"),
                     "EventNotifier reference provided is undefined");
            return false;
        }
        value = snapshot.mValue;
        return true;
    }

    static void LogError(const std::string& where, const std::string& text);

    CoreModule::SystemData* mpSystemData; // not owned
};

} // namespace EventModule

#endif
