#ifndef IOMODULE_ANALOGOUTPUT_H
#define IOMODULE_ANALOGOUTPUT_H

#include "IoModule/Io.h"

#include <string>

namespace IoModule
{

// The board's analogue output, a digital-to-analogue converter in sysfs, written
// only on request: volts in, millivolts written with six decimals, within what
// the converter's whole part can hold.
//
// Threads: no lock; initialised on the main thread, written on the timer thread.
class AnalogOutput : public Io
{
public:
    static const std::string gscGpioGain;         // "gain"
    static const std::string gscGpioVref;         // "vref"
    static const std::string gscGpioVrefVref;     // "vref"
    static const std::string gscGpioPullDown;     // "pull_down"
    static const std::string gscGpioPullDownNone; // "none"
    static const std::string gscGpioAbsoluteOut;  // "all_out_mv"

    AnalogOutput(eIoType type, const std::string& sysfsPath);
    ~AnalogOutput() override;

    bool Initialize(UtilitiesModule::Osal* osal);
    // 2.5 V is written "2500.000000", with no rounding. A value that is not a
    // number within +-2147483647 mV is refused with a log line, nothing written.
    void UpdateValue(double volts);
};

} // namespace IoModule

#endif
