#ifndef EVENTMODULE_ALARMLOWTHRESHOLD_H
#define EVENTMODULE_ALARMLOWTHRESHOLD_H

#include "EventModule/ThresholdAlarm.h"

#include <functional>

namespace EventModule
{

// Alarm on a measurement falling below its warning and alarm levels.
class AlarmLowThreshold : public ThresholdAlarm<AlarmLowThreshold, std::greater<double>>
{
public:
    using ThresholdAlarm::ThresholdAlarm;
    // Unbinds before any part of the alarm is destroyed.
    ~AlarmLowThreshold() override { UnbindSystemData(); }
};

} // namespace EventModule

#endif
