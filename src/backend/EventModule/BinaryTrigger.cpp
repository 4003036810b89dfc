/*
 * Tracks a boolean alarm's state and a report slot. EvaluateValue returns true, with the new
 * status and the time, only when there is something to report; the shorter overload evaluates at
 * the current time in seconds since the epoch.
 */
#include "EventModule/BinaryTrigger.h"

#include "EventModule/Trigger.h"
#include "UtilitiesModule/Timestamp.h"

namespace EventModule
{

BinaryTrigger::BinaryTrigger() : mLastReportTime(0), mState(0), mAlarmValue(false), mDelay(0) {}

BinaryTrigger::~BinaryTrigger() {}

void BinaryTrigger::SetAlarmConfiguration(bool alarmValue, int delay)
{
    mAlarmValue = alarmValue;
    mDelay = delay;
}

int BinaryTrigger::GetState() const { return mState; }

int BinaryTrigger::GetDelay() const { return mDelay; }

bool BinaryTrigger::EvaluateValue(bool value, int& status, long& time)
{
    return EvaluateValue(value, status, time, static_cast<long>(UtilitiesModule::Timestamp().ExportInTime_t()));
}

bool BinaryTrigger::EvaluateValue(bool value, int& status, long& time, long now)
{
    // The slot frees once more than mDelay seconds have passed; for example, with a last report at
    // 100 and a delay of 10, it is still held at 110 and free at 111.
    if (mLastReportTime != 0 && mLastReportTime + mDelay < now)
    {
        mLastReportTime = 0;
    }
    if (value == mAlarmValue)
    {
        // While the slot is held, a repeated alarm value reports nothing.
        if (mLastReportTime != 0)
        {
            return false;
        }
        mLastReportTime = now;
        mState = ALARM_STATUS_ACTIVE;
    }
    else
    {
        // Leaving the alarm value reports normal only from the active state, so once.
        if (mState != ALARM_STATUS_ACTIVE)
        {
            return false;
        }
        mState = ALARM_STATUS_NORMAL;
    }
    status = mState;
    time = now;
    return true;
}

} // namespace EventModule
