#ifndef EVENTMODULE_ALARMHIGHTHRESHOLD_H
#define EVENTMODULE_ALARMHIGHTHRESHOLD_H

#include "EventModule/ThresholdAlarm.h"

#include <functional>

namespace EventModule
{

// Alarm on a measurement rising past its warning and alarm levels.
class AlarmHighThreshold : public ThresholdAlarm<AlarmHighThreshold, std::less<double>>
{
public:
    using ThresholdAlarm::ThresholdAlarm;
    // Unbinds before any part of the alarm is destroyed.
    ~AlarmHighThreshold() override { UnbindSystemData(); }
};

} // namespace EventModule

#endif
