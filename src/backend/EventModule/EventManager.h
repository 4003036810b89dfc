#ifndef EVENTMODULE_EVENTMANAGER_H
#define EVENTMODULE_EVENTMANAGER_H

#include "ConfigurationModule/ConfigurationTypes.h"
#include "UtilitiesModule/Timer.h"

#include <cstddef>
#include <list>
#include <mutex>

namespace CoreModule
{
class SystemData;
}

namespace ProductModule
{
class IProductMI;
}

namespace EventModule
{

class Alarm;
class EventNotifier;

// Builds one alarm per activated process alarm of the configuration, binds it to
// its measurement, keeps the alarms and runs the timer of the binary alarms.
//
// Threads: Initialize on the main thread; InitializeEvent and RemoveEventFromList
// on the hub thread; DeleteSystemData on the thread that destroys a measurement
// (the hub thread; the main thread at shutdown), with that measurement's event
// mutex held; the binary alarms on the timer thread.
// Locks: mAlarmsMutex guards the list only. It is taken after a measurement's
// event mutex and before an alarm's own lock, and is never held while an alarm is
// bound, unbound or destroyed. An alarm is unbound before it
// leaves the list's ownership, so no thread evaluates it on a freed measurement:
// measurements are destroyed on the hub thread, where alarms are removed too.
class EventManager
{
public:
    static constexpr double mscTimerPeriodSeconds = 10.0;

    // The period is a seam for tests.
    explicit EventManager(double timerPeriodSeconds = mscTimerPeriodSeconds);
    virtual ~EventManager();

    bool Initialize(EventNotifier* notifier, ProductModule::IProductMI* productMI,
                    std::list<ConfigurationModule::sEventConfigurationType> events);
    bool InitializeEvent(ConfigurationModule::sEventConfigurationType event);
    bool InitializeAlarm(ConfigurationModule::sEventConfigurationType event);
    bool InitializeProcessAlarm(ConfigurationModule::sEventConfigurationType event);
    bool RemoveEventFromList(int identifier);
    void DeleteSystemData(CoreModule::SystemData* data);

    std::size_t GetAlarmCount();
    bool IsTimerRunning() { return mTimer.IsRunning(); }

private:
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // A new alarm of the event's type, configured; null for another type.
    Alarm* CreateAlarm(const ConfigurationModule::sEventConfigurationType& event);

    std::list<Alarm*> mAlarms; // owned
    std::mutex mAlarmsMutex;
    EventNotifier* mpEventNotifier;         // not owned
    ProductModule::IProductMI* mpProductMI; // not owned
    UtilitiesModule::Timer mTimer;
};

} // namespace EventModule

#endif
