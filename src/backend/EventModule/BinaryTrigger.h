#ifndef EVENTMODULE_BINARYTRIGGER_H
#define EVENTMODULE_BINARYTRIGGER_H

namespace EventModule
{

// Trigger on a truth value: an alarm when the value equals the alarm value, again
// whenever the report slot (the delay since the last alarm report) is free while
// it keeps it, and normal once when it leaves it. Nothing is reported as normal
// before a first alarm.
//
// No lock of its own: the alarm that owns it holds its lock around every call.
class BinaryTrigger
{
public:
    BinaryTrigger();
    virtual ~BinaryTrigger();

    void SetAlarmConfiguration(bool alarmValue, int delay);
    int GetState() const;
    int GetDelay() const;

    bool EvaluateValue(bool value, int& status, long& time);
    // The same, evaluated at `now` (seconds since the epoch).
    bool EvaluateValue(bool value, int& status, long& time, long now);

private:
    long mLastReportTime;
    int mState;
    bool mAlarmValue;
    int mDelay;
};

} // namespace EventModule

#endif
