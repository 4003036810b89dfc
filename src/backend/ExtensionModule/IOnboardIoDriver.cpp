/*
 * Translates between on-board input types and the suffixes of their "IO" message types, in both
 * directions, and picks out the status inputs. One suffix table, indexed by type, serves both
 * directions.
 */
#include "ExtensionModule/IOnboardIoDriver.h"

namespace ExtensionModule
{

namespace
{
// Indexed by eOnboardIoType value, so its order must follow the enum; slot 0 is null because
// ONBOARDIO_NONE names no input.
const char* const gscSuffixes[] = {nullptr, "CI1", "CI2", "BI1", "BI2", "AIIN1", "AIIN2", "AITEMP", "AIPT100"};
const int gscLastType = ONBOARDIO_TEMPERATURE_PT100;
const char* const gscReportPrefix = "IOUPD";
} // namespace

// Out of line so that the type information lives in the backend alone.
IOnboardIoDriver::~IOnboardIoDriver() {}

const char* OnboardIoSuffix(int aType)
{
    // The range check keeps values such as 0 or 9 from reading outside the table.
    return aType > ONBOARDIO_NONE && aType <= gscLastType ? gscSuffixes[aType] : nullptr;
}

eOnboardIoType OnboardIoTypeOfReport(const std::string& arReportType)
{
    const std::string prefix = gscReportPrefix;
    // Texts shorter than the prefix also compare unequal, so they end here.
    if (arReportType.compare(0, prefix.size(), prefix) != 0)
    {
        return ONBOARDIO_NONE;
    }
    // The whole remainder must match: "IOUPDCI1" gives type 1, while "IOUPDCI" or "IOUPDCI12"
    // match no suffix and give ONBOARDIO_NONE.
    for (int type = ONBOARDIO_NONE + 1; type <= gscLastType; ++type)
    {
        if (arReportType.compare(prefix.size(), std::string::npos, gscSuffixes[type]) == 0)
        {
            return static_cast<eOnboardIoType>(type);
        }
    }
    return ONBOARDIO_NONE;
}

bool IsOnboardIoStatus(int aType)
{
    return aType == ONBOARDIO_DIGITAL_INPUT_STATUS1 || aType == ONBOARDIO_DIGITAL_INPUT_STATUS2;
}

} // namespace ExtensionModule
