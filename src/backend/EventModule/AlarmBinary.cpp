/*
 * Evaluates a boolean alarm from its measurement on each update and on each timer tick, both under
 * mAlarmMutex. Each evaluation feeds the truth value to the BinaryTrigger through CheckAndReport.
 * The tick re-reads the current snapshot, so an alarm value that holds steady is reported again
 * once the trigger's delay has passed. The constructor registers with the timer, and the
 * destructor withdraws that registration before unbinding the measurement.
 */
#include "EventModule/AlarmBinary.h"

#include <cmath>

namespace EventModule
{

AlarmBinary::AlarmBinary() : Alarm(), mTrigger(), mpTimerNotifier(nullptr) {}

AlarmBinary::AlarmBinary(UtilitiesModule::ITimerNotifier* timer, EventNotifier* notifier, int identifier, int scope,
                         int priority)
    : Alarm(notifier, identifier, scope, priority), mTrigger(), mpTimerNotifier(timer)
{
    if (mpTimerNotifier != nullptr)
    {
        // Ticks can arrive before SetSystemData; TimeElapsed then logs and returns.
        mpTimerNotifier->RegisterListener(static_cast<UtilitiesModule::ITimerListener*>(this));
    }
}

AlarmBinary::~AlarmBinary()
{
    if (mpTimerNotifier != nullptr)
    {
        // The timer goes first, so no tick evaluates while the measurement is being unbound.
        mpTimerNotifier->UnregisterListener(static_cast<UtilitiesModule::ITimerListener*>(this));
    }
    UnbindSystemData();
}

void AlarmBinary::SetAlarmConfiguration(bool alarmValue, int delay)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    mTrigger.SetAlarmConfiguration(alarmValue, delay);
}

// For example, 2.5 gives true, 0.0 gives false, and NaN gives nothing to evaluate.
bool AlarmBinary::ReadTruthValue(const CoreModule::sSystemDataSnapShotType& snapshot, bool& value)
{
    // A valid NaN says nothing: neither an alarm nor a return to normal.
    if (snapshot.mValidity != 1 || std::isnan(snapshot.mValue))
    {
        return false;
    }
    value = snapshot.mValue != 0.0;
    return true;
}

void AlarmBinary::SystemDataUpdated(CoreModule::SystemData* data)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    // Rejects notifications from any measurement other than the bound one.
    if (data == nullptr || data != mpSystemData)
    {
        LogError(LoggingModule::LogLabel(this, "SystemDataUpdated"),
                 "SystemData reference provided is undefined or unknown");
        return;
    }
    const CoreModule::sSystemDataSnapShotType snapshot = data->GetSnapshot();
    // An invalid reading is logged here, while a valid NaN is skipped silently by ReadTruthValue.
    if (snapshot.mValidity != 1)
    {
        LogError(LoggingModule::LogLabel(this, "SystemDataUpdated"), "SystemData output value is not in a valid state");
        return;
    }
    bool value = false;
    if (ReadTruthValue(snapshot, value))
    {
        CheckTrigger(value);
    }
}

void AlarmBinary::TimeElapsed()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    if (mpSystemData == nullptr)
    {
        LogError(LoggingModule::LogLabel(this, "TimeElapsed"), "SystemData reference is undefined");
        return;
    }
    bool value = false;
    if (ReadTruthValue(mpSystemData->GetSnapshot(), value))
    {
        CheckTrigger(value);
    }
}

// Keyed ticks are ignored.
void AlarmBinary::TimeElapsed(std::string) {}

void AlarmBinary::CheckTrigger(bool value)
{
    if (mpEventNotifier == nullptr)
    {
        LogError(LoggingModule::LogLabel(this, "CheckTrigger"), "EventNotifier reference provided is undefined");
        return;
    }
    // The truth value serves both as the trigger input and as the reported value.
    CheckAndReport(mTrigger, value, value, Now());
}

} // namespace EventModule
