#include "EventModule/InternalAlarmHighThreshold.h"

#include "UtilitiesModule/Timestamp.h"

#include <utility>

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

void InternalAlarmHighThreshold::SetInternalAlarmConfiguration(double alarm, double warning, double hysteresis,
                                                               int delay, unsigned char state)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    mTrigger.SetAlarmConfiguration(alarm, warning, hysteresis, delay, state);
}

void InternalAlarmHighThreshold::Process(unsigned int value, unsigned int shownValue)
{
    Process(value, shownValue, static_cast<long>(UtilitiesModule::Timestamp().ExportInTime_t()));
}

void InternalAlarmHighThreshold::Process(unsigned int value, unsigned int shownValue, long now)
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    int status = 0;
    long time = 0;
    if (mTrigger.EvaluateValue(static_cast<double>(value), status, time, now))
    {
        CommunicationModule::InterprocessMessage writer("NONE", "NONE");
        CommunicationModule::JsonArray values;
        writer.AddValueToArray(values, shownValue);
        ReportOccurrence(status, time, std::move(values));
    }
}

int InternalAlarmHighThreshold::GetState()
{
    std::lock_guard<std::mutex> lock(mAlarmMutex);
    return mTrigger.GetState();
}

} // namespace EventModule
