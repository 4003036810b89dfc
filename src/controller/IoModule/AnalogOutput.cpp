#include "IoModule/AnalogOutput.h"

#include "LoggingModule/LoggerManager.h"

#include <sstream>

using LoggingModule::LoggerManager;

namespace IoModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_IO_MODULE;

std::string MillivoltText(double volts)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << volts * 1000.0;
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
    struct sStep
    {
        const std::string& mAttribute;
        const std::string& mValue;
        const char* mFailure;
    };
    const sStep steps[] = {{gscGpioGain, gain, "Failed to configure gpio gain!"},
                           {gscGpioVref, gscGpioVrefVref, "Failed to configure gpio vref!"},
                           {gscGpioPullDown, gscGpioPullDownNone, "Failed to configure gpio pulldown!"}};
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
    if (mpOsal == nullptr || !mpOsal->WriteFile(mSysfsPath, gscGpioAbsoluteOut, MillivoltText(volts)))
    {
        LoggerManager::LogErrorMessage(gscModule, Label("UpdateValue"), "Failed to update value");
    }
}

} // namespace IoModule
