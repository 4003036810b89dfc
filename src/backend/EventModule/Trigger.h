#ifndef EVENTMODULE_TRIGGER_H
#define EVENTMODULE_TRIGGER_H

#include "UtilitiesModule/Timestamp.h"

#include <cmath>
#include <functional>

namespace EventModule
{

// States an alarm reports ("AlarmStatus" of an occurrence).
enum eAlarmStatusType
{
    ALARM_STATUS_NORMAL = 1,
    ALARM_STATUS_ACTIVE = 2,
    ALARM_STATUS_WARNING = 3
};

// Threshold trigger. Compare is std::less<double> for rising values (high
// thresholds: a value passes a level by exceeding it) and std::greater<double>
// for falling ones (low thresholds). Levels: alarm A, warning W (0.0: none),
// return level H (an absolute level, not a distance); the delay D is the least
// time between two alarm or warning reports.
//
// No lock of its own: the alarm that owns it holds its lock around every call.
template <class Compare>
class Trigger
{
public:
    Trigger()
        : mAlarmThreshold(0.0), mWarningThreshold(0.0), mHysteresis(0.0), mDelay(0), mLastReportTime(0),
          mState(ALARM_STATUS_NORMAL), mCompare()
    {
    }
    virtual ~Trigger() {}

    void SetAlarmConfiguration(double alarm, double warning, double hysteresis, int delay)
    {
        mAlarmThreshold = alarm;
        mWarningThreshold = warning;
        mHysteresis = hysteresis;
        mDelay = delay;
    }

    void SetAlarmConfiguration(double alarm, double warning, double hysteresis, int delay, unsigned char state)
    {
        SetAlarmConfiguration(alarm, warning, hysteresis, delay);
        mState = state;
    }

    // True when the value makes the trigger report; status and time are then the
    // reported state and the evaluation time, else they are left untouched.
    bool EvaluateValue(double value, int& status, long& time)
    {
        return EvaluateValue(value, status, time, static_cast<long>(UtilitiesModule::Timestamp().ExportInTime_t()));
    }

    // The same, evaluated at `now` (seconds since the epoch).
    bool EvaluateValue(double value, int& status, long& time, long now)
    {
        // NaN compares false with every level, which would read as a return to
        // normal: a reading that says nothing changes nothing.
        if (std::isnan(value))
        {
            return false;
        }
        if (mLastReportTime != 0 && mLastReportTime + mDelay < now)
        {
            mLastReportTime = 0;
        }
        if (!mCompare(mHysteresis, value))
        {
            if (mState == ALARM_STATUS_NORMAL)
            {
                return false;
            }
            mState = ALARM_STATUS_NORMAL;
            return Report(status, time, now);
        }
        const bool hasWarning = mWarningThreshold != 0.0;
        if (hasWarning && !mCompare(mWarningThreshold, value))
        {
            return false;
        }
        if (mCompare(mAlarmThreshold, value))
        {
            if (mState != ALARM_STATUS_WARNING && mLastReportTime != 0)
            {
                return false;
            }
            mState = ALARM_STATUS_ACTIVE;
        }
        else
        {
            if (!hasWarning || mLastReportTime != 0)
            {
                return false;
            }
            mState = ALARM_STATUS_WARNING;
        }
        mLastReportTime = now;
        return Report(status, time, now);
    }

    int GetState() const { return mState; }

private:
    bool Report(int& status, long& time, long now)
    {
        status = mState;
        time = now;
        return true;
    }

    double mAlarmThreshold;
    double mWarningThreshold;
    double mHysteresis;
    int mDelay;
    long mLastReportTime;
    int mState;
    Compare mCompare;
};

} // namespace EventModule

#endif
