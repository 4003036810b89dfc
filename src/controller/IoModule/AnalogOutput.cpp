/*
 * Drives the board's analogue output through sysfs. Initialize stores the OS services and writes
 * the converter's fixed configuration once. Each UpdateValue then turns volts into a millivolt
 * text and writes it to the output attribute. Values that the converter's whole part cannot hold
 * are refused before any write.
 */
#include "IoModule/AnalogOutput.h"

#include "LoggingModule/LoggerManager.h"

#include <cmath>
#include <iomanip>
#include <sstream>

using LoggingModule::LoggerManager;

namespace IoModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_IO_MODULE;

// The converter parses its millivolts as an IIO fixed-point text: a whole part
// held in a signed 32-bit int and six decimals. A larger whole part would wrap in
// the driver, so the output must stay within +-2147483647 mV.
const double gscMaxMillivolts = 2147483647.0;

// std::fixed with the default precision gives six decimals; the classic locale keeps the decimal
// point a '.' whatever the process locale is.
std::string MillivoltText(double millivolts)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << millivolts;
    return text.str();
}

// Twelve significant digits, used for the log line only, so a refused value is shown close to what
// was asked for.
std::string VoltText(double volts)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::setprecision(12) << volts;
    return text.str();
}
} // namespace

const std::string AnalogOutput::gscGpioGain = "gain";
const std::string AnalogOutput::gscGpioVref = "vref";
const std::string AnalogOutput::gscGpioVrefVref = "vref";
const std::string AnalogOutput::gscGpioPullDown = "pull_down";
const std::string AnalogOutput::gscGpioPullDownNone = "none";
const std::string AnalogOutput::gscGpioAbsoluteOut = "all_out_mv";

AnalogOutput::AnalogOutput(eIoType type, const std::string& sysfsPath) : Io(type, sysfsPath) {}

AnalogOutput::~AnalogOutput() {}

bool AnalogOutput::Initialize(UtilitiesModule::Osal* osal)
{
    const std::string where = Label("Initialize");
    LoggerManager::LogInformationMessage(gscModule, where, std::string());
    mpOsal = osal;
    if (mpOsal == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize message service!");
        return false;
    }
    const std::string gain("1");
    // References are enough here, because the local gain and the static texts outlive the loop.
    struct sStep
    {
        const std::string& mAttribute;
        const std::string& mValue;
        const char* mFailure;
    };
    const sStep steps[] = {{gscGpioGain, gain, "Failed to configure gpio gain!"},
                           {gscGpioVref, gscGpioVrefVref, "Failed to configure gpio vref!"},
                           {gscGpioPullDown, gscGpioPullDownNone, "Failed to configure gpio pulldown!"}};
    // Writes gain, then vref, then pull-down, and stops at the first failed write; the later
    // attributes are then left unwritten.
    for (const sStep& step : steps)
    {
        if (!Configure(step.mAttribute, step.mValue, std::string()))
        {
            LoggerManager::LogErrorMessage(gscModule, where, step.mFailure);
            return false;
        }
    }
    return true;
}

void AnalogOutput::UpdateValue(double volts)
{
    // 2.5 V becomes 2500 mV; 3,000,000 V becomes 3e9 mV, which is above the limit and is refused.
    const double millivolts = volts * 1000.0;
    // Also false for NaN: "nan", "inf" and 300-digit texts never reach the converter.
    if (!(std::fabs(millivolts) <= gscMaxMillivolts))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("UpdateValue"),
                                       "Refused " + VoltText(volts) +
                                           " V: not within +-2147483647 mV, nothing written");
        return;
    }
    // Before Initialize there are no OS services, and this is logged like a failed write.
    if (mpOsal == nullptr || !mpOsal->WriteFile(mSysfsPath, gscGpioAbsoluteOut, MillivoltText(millivolts)))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("UpdateValue"), "Failed to update value");
    }
}

} // namespace IoModule
