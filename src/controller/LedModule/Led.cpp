/*
 * Drives one tri-colour LED by writing sysfs trigger and brightness files through the Osal. Each
 * state code is mapped by PatternOf to a fixed row of six writes, and WriteAll applies that row to
 * the orange, red and green directories built by Initialize. Initialize must succeed before
 * Update, because Update fails while no Osal is bound. Update records the new state only after
 * every write has succeeded.
 */
#include "LedModule/Led.h"

#include "LoggingModule/LoggerManager.h"
#include "UtilitiesModule/Osal.h"

using LoggingModule::LoggerManager;

namespace LedModule
{

namespace
{
const char* const gscLedClassDirectory = "/sys/class/leds/led-";
const char* const gscTriggerFile = "/trigger";
const char* const gscBrightnessFile = "/brightness";

// What each state writes (orange, red, green) and the line logged when a write fails.
struct sPattern
{
    int mState;
    // Indexed [colour][0 = trigger value, 1 = brightness value], with the colours in the order
    // orange, red, green that WriteAll uses.
    const char* mWrites[3][2];
    const char* mError;
};

const sPattern gscPatterns[] = {
    {LED_STATE_RED, {{"none", "0"}, {"none", "1"}, {"none", "0"}}, "Failed to set led red continuous"},
    {LED_STATE_RED_BLINK, {{"none", "0"}, {"timer", "1"}, {"none", "0"}}, "Failed to set led red blink"},
    {LED_STATE_GREEN, {{"none", "0"}, {"none", "0"}, {"none", "1"}}, "Failed to set led green continuous"},
    {LED_STATE_GREEN_BLINK, {{"none", "0"}, {"none", "0"}, {"timer", "1"}}, "Failed to set led green blink"},
    {LED_STATE_ORANGE, {{"none", "1"}, {"none", "0"}, {"none", "0"}}, "Failed to set led orange continuous"},
    {LED_STATE_ORANGE_BLINK, {{"timer", "1"}, {"none", "0"}, {"none", "0"}}, "Failed to set led orange blink"},
};
const sPattern gscOffPattern = {LED_STATE_OFF, {{"none", "0"}, {"none", "0"}, {"none", "0"}}, "Failed to set led off"};

// Linear search of the table. A state that is not in it, LED_STATE_OFF included, yields the
// all-off pattern, so Update(42) switches the LED off.
const sPattern& PatternOf(int state)
{
    for (const sPattern& pattern : gscPatterns)
    {
        if (pattern.mState == state)
        {
            return pattern;
        }
    }
    return gscOffPattern;
}
} // namespace

Led::Led() : mNumber("0"), mCurrentState(LED_STATE_OFF), mpOsal(nullptr) {}

Led::~Led() {}

bool Led::Initialize(std::string number, UtilitiesModule::Osal* osal)
{
    const std::string label = LoggingModule::LogLabel(this, "Initialize");
    LoggerManager::LogInformationMessage(LoggerManager::LOG_LED_MODULE, label, "");
    // An empty number fails before any member changes, so the previous directories and Osal stay
    // in place.
    if (number.empty())
    {
        return false;
    }
    mNumber = number;
    // For number "5" this gives "/sys/class/leds/led-green-5"; WriteAll appends the trigger and
    // brightness file names.
    mGreenDirectory = std::string(gscLedClassDirectory) + "green-" + number;
    mRedDirectory = std::string(gscLedClassDirectory) + "red-" + number;
    mOrangeDirectory = std::string(gscLedClassDirectory) + "orange-" + number;
    if (osal == nullptr)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, label, "Led::Initialize: Null osal pointer");
        return false;
    }
    mpOsal = osal;
    // mCurrentState is not touched here and keeps the value it already had.
    return WriteAll(gscOffPattern.mWrites);
}

bool Led::Update(int state)
{
    const sPattern& pattern = PatternOf(state);
    // A failed write leaves mCurrentState unchanged and logs the pattern's own error text; writes
    // made before the failure are not undone.
    if (mpOsal == nullptr || !WriteAll(pattern.mWrites))
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, LoggingModule::LogLabel(this, "Update"),
                                       pattern.mError);
        return false;
    }
    mCurrentState = state;
    return true;
}

bool Led::WriteAll(const char* const (&writes)[3][2])
{
    const std::string* const directories[3] = {&mOrangeDirectory, &mRedDirectory, &mGreenDirectory};
    for (int colour = 0; colour < 3; ++colour)
    {
        if (!mpOsal->WriteFile(*directories[colour], gscTriggerFile, writes[colour][0]) ||
            !mpOsal->WriteFile(*directories[colour], gscBrightnessFile, writes[colour][1]))
        {
            return false;
        }
    }
    return true;
}

} // namespace LedModule
