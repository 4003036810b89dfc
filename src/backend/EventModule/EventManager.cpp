/*
 * Turns event configurations into live alarms and owns them. A configuration passes through
 * InitializeEvent, InitializeAlarm and InitializeProcessAlarm, which keep only activated
 * process-scope alarm events; CreateAlarm builds the matching kind, which is listed and then bound
 * to its measurement. Alarms leave the list through RemoveEventFromList, DeleteSystemData or the
 * destructor, each under mAlarmsMutex, and are deleted only after that lock is released.
 */
#include "EventModule/EventManager.h"

#include "CoreModule/SystemData.h"
#include "EventModule/AlarmBinary.h"
#include "EventModule/AlarmHighLowThreshold.h"
#include "EventModule/AlarmHighThreshold.h"
#include "EventModule/AlarmLowThreshold.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/IProductMI.h"

#include <vector>

using LoggingModule::LoggerManager;

namespace EventModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_EVENT_MODULE;

// Only configurations with this mType are alarms, and only those with this mScope are built; the
// rest are declined with a debug log.
const int gscAlarmEventType = 4;
const int gscProcessScope = 1;

// Values of the configuration's mAlarmType that CreateAlarm knows; any other value yields no
// alarm.
enum eAlarmType
{
    ALARM_TYPE_BINARY = 3,
    ALARM_TYPE_HIGH_THRESHOLD = 4,
    ALARM_TYPE_LOW_THRESHOLD = 5,
    ALARM_TYPE_HIGH_LOW_THRESHOLD = 6
};
} // namespace

// Out-of-class definition of the static constexpr member, required before C++17 whenever it is
// odr-used.
constexpr double EventManager::mscTimerPeriodSeconds;

EventManager::EventManager(double timerPeriodSeconds)
    : mAlarms(), mpEventNotifier(nullptr), mpProductMI(nullptr), mTimer(timerPeriodSeconds)
{
}

// The timer stops first so no binary alarm fires during teardown. The list is swapped out under
// the lock and the alarms are deleted after its release, since each destructor unbinds from its
// measurement and that must not happen with the list mutex held.
EventManager::~EventManager()
{
    mpEventNotifier = nullptr;
    mpProductMI = nullptr;
    mTimer.Stop();
    std::list<Alarm*> alarms;
    {
        std::lock_guard<std::mutex> lock(mAlarmsMutex);
        alarms.swap(mAlarms);
    }
    for (Alarm* alarm : alarms)
    {
        delete alarm;
    }
}

// Each failing event is only logged and skipped, so the result is true whatever the events were.
// The timer starts only after the start-up alarms exist.
bool EventManager::Initialize(EventNotifier* notifier, ProductModule::IProductMI* productMI,
                              std::list<ConfigurationModule::sEventConfigurationType> events)
{
    mpEventNotifier = notifier;
    mpProductMI = productMI;
    for (const ConfigurationModule::sEventConfigurationType& event : events)
    {
        InitializeEvent(event);
    }
    mTimer.Start();
    return true;
}

bool EventManager::InitializeEvent(ConfigurationModule::sEventConfigurationType event)
{
    if (event.mType != gscAlarmEventType)
    {
        LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "InitializeEvent"),
                                       "Non alarm event type not yet handled");
        return false;
    }
    return InitializeAlarm(event);
}

bool EventManager::InitializeAlarm(ConfigurationModule::sEventConfigurationType event)
{
    if (event.mScope != gscProcessScope)
    {
        LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "InitializeAlarm"),
                                       "Non process alarm not yet handled");
        return false;
    }
    return InitializeProcessAlarm(event);
}

// Only the binary alarm gets the timer. The high and low threshold alarms read the same settings
// member; the band alarm reads its own, with separate high and low levels.
Alarm* EventManager::CreateAlarm(const ConfigurationModule::sEventConfigurationType& event)
{
    const ConfigurationModule::sProcessScopeEventConfigurationType& process = event.mProcessScopeEvent;
    const ConfigurationModule::uAlarmSettingsType& settings = process.mAlarmSettings;
    switch (process.mAlarmType)
    {
    case ALARM_TYPE_BINARY:
    {
        AlarmBinary* alarm = new AlarmBinary(&mTimer, mpEventNotifier, event.mId, event.mScope, process.mPriority);
        alarm->SetAlarmConfiguration(settings.mBinary.mBinaryValue, settings.mBinary.mDelay);
        return alarm;
    }
    case ALARM_TYPE_HIGH_THRESHOLD:
    {
        AlarmHighThreshold* alarm = new AlarmHighThreshold(mpEventNotifier, event.mId, event.mScope, process.mPriority);
        const ConfigurationModule::sHighOrLowThresholdAlarmSettingsType& high = settings.mHighOrLowThreshold;
        alarm->SetAlarmConfiguration(high.mAlarmThreshold, high.mWarningThreshold, high.mHysteresis, high.mDelay);
        return alarm;
    }
    case ALARM_TYPE_LOW_THRESHOLD:
    {
        AlarmLowThreshold* alarm = new AlarmLowThreshold(mpEventNotifier, event.mId, event.mScope, process.mPriority);
        const ConfigurationModule::sHighOrLowThresholdAlarmSettingsType& low = settings.mHighOrLowThreshold;
        alarm->SetAlarmConfiguration(low.mAlarmThreshold, low.mWarningThreshold, low.mHysteresis, low.mDelay);
        return alarm;
    }
    case ALARM_TYPE_HIGH_LOW_THRESHOLD:
    {
        AlarmHighLowThreshold* alarm =
            new AlarmHighLowThreshold(mpEventNotifier, event.mId, event.mScope, process.mPriority);
        const ConfigurationModule::sHighAndLowThresholdAlarmSettingsType& band = settings.mHighAndLowThreshold;
        alarm->SetAlarmConfiguration(band.mAlarmHighThreshold, band.mAlarmLowThreshold, band.mWarningHighThreshold,
                                     band.mWarningLowThreshold, band.mHighHysteresis, band.mLowHysteresis, band.mDelay);
        return alarm;
    }
    default: return nullptr;
    }
}

// Rejects deactivated events and unknown alarm types before asking the product. An alarm whose
// measurement cannot be found, including when no product interface was given, is deleted here
// because it never reached the list.
bool EventManager::InitializeProcessAlarm(ConfigurationModule::sEventConfigurationType event)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeProcessAlarm");
    if (!event.mActivated)
    {
        LoggerManager::LogDebugMessage(gscModule, where, "Deactivated alarm should not instanciate trigger");
        return false;
    }
    Alarm* alarm = CreateAlarm(event);
    if (alarm == nullptr)
    {
        LoggerManager::LogDebugMessage(gscModule, where, "Alarm type not yet handled");
        return false;
    }

    const ConfigurationModule::sProcessScopeEventConfigurationType& process = event.mProcessScopeEvent;
    CoreModule::SystemData* data = nullptr;
    if (mpProductMI != nullptr)
    {
        data =
            mpProductMI->GetVirtualProductSystemData(process.mProductId, std::get<0>(process.mSystemDataId),
                                                     static_cast<unsigned short>(std::get<1>(process.mSystemDataId)));
    }
    if (data == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to register listener on null systemdata");
        delete alarm;
        return false;
    }
    // In the list before it is bound: the measurement's delete callback finds it.
    {
        std::lock_guard<std::mutex> lock(mAlarmsMutex);
        mAlarms.push_back(alarm);
    }
    // Binding happens outside mAlarmsMutex: registering with a measurement involves its event
    // mutex, which in the lock order comes before the list mutex.
    alarm->SetSystemData(data, [this](CoreModule::SystemData* gone) { DeleteSystemData(gone); });
    return true;
}

// Removes and deletes the first alarm with this identifier. Returns false when none matched;
// deleting the null pointer is then a no-op.
bool EventManager::RemoveEventFromList(int identifier)
{
    Alarm* removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(mAlarmsMutex);
        for (std::list<Alarm*>::iterator it = mAlarms.begin(); it != mAlarms.end(); ++it)
        {
            if ((*it)->GetEventIdentifier() == identifier)
            {
                removed = *it;
                mAlarms.erase(it);
                break;
            }
        }
    }
    // Its destructor unbinds it from its measurement.
    delete removed;
    return removed != nullptr;
}

// Runs when a measurement is destroyed. Every alarm bound to it, possibly several, is taken out of
// the list under the lock, then forgotten, unregistered and deleted outside it.
void EventManager::DeleteSystemData(CoreModule::SystemData* data)
{
    if (data == nullptr)
    {
        return;
    }
    std::vector<Alarm*> bound;
    {
        std::lock_guard<std::mutex> lock(mAlarmsMutex);
        for (std::list<Alarm*>::iterator it = mAlarms.begin(); it != mAlarms.end();)
        {
            if ((*it)->GetSystemData() == data)
            {
                bound.push_back(*it);
                // erase returns the following element, so the loop continues without touching the
                // removed one.
                it = mAlarms.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (Alarm* alarm : bound)
    {
        // The measurement holds its event mutex while it calls this: the alarm
        // forgets it instead of unregistering its callback; the listener goes, so
        // nothing evaluates the alarm from here on.
        alarm->ClearSystemData();
        data->UnregisterListener(static_cast<CoreModule::SystemDataListener*>(alarm));
        delete alarm;
    }
}

// A snapshot taken under the lock; the count may change as soon as it returns.
std::size_t EventManager::GetAlarmCount()
{
    std::lock_guard<std::mutex> lock(mAlarmsMutex);
    return mAlarms.size();
}

} // namespace EventModule
