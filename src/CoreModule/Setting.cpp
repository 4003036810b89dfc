/*
 * Setting is a SystemData tagged as SettingType whose active value, numeric or text, is changed by
 * SetActiveValue and seeded by InitializeActiveValue. SetActiveValue accepts only validity 1,
 * hands the update to UpdateActiveValue and notifies listeners only when that reports a change.
 * The InitializeActiveValue forms without a timestamp act only in the waiting-for-initial-value
 * state; they move it to activation and stamp the current time, under mValueMutex. The timestamped
 * forms overwrite the value and time in any state.
 */
#include "CoreModule/Setting.h"

namespace CoreModule
{

Setting::Setting(int productId, int channelId, uint16_t id, ConfigurationModule::eValueFormatType format)
    : SystemData(productId, channelId, id, format)
{
    mType = SettingType;
}

bool Setting::SetActiveValue(const int& validity, const double& value)
{
    // A default-constructed Timestamp is passed as the update time.
    return Setting::SetActiveValue(validity, value, UtilitiesModule::Timestamp());
}

bool Setting::SetActiveValue(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp)
{
    // Any validity other than 1 is refused before the value is touched, so an invalid reading
    // cannot overwrite a setting.
    if (validity != 1)
    {
        return false;
    }
    const bool changed = UpdateActiveValue(validity, value, timestamp);
    if (changed)
    {
        NotifyListeners();
    }
    return changed;
}

bool Setting::SetActiveValue(const int& validity, const std::string& value)
{
    return Setting::SetActiveValue(validity, value, UtilitiesModule::Timestamp());
}

bool Setting::SetActiveValue(const int& validity, const std::string& value,
                             const UtilitiesModule::Timestamp& timestamp)
{
    if (validity != 1)
    {
        return false;
    }
    const bool changed = UpdateActiveValue(validity, value, timestamp);
    if (changed)
    {
        NotifyListeners();
    }
    return changed;
}

void Setting::InitializeActiveValue(const double& value)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    if (mState != SYSTEMDATA_STATE_WAIT_INITIAL_VALUE)
    {
        return;
    }
    ChangeStateLocked(SYSTEMDATA_STATE_ACTIVATION);
    mValidity = 1;
    mActiveValue = value;
    mTimestamp.TimeStampedYouNow();
}

// No state check or state change here: the value and the given time are set whatever the state.
void Setting::InitializeActiveValue(const double& value, const UtilitiesModule::Timestamp& timestamp)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    mValidity = 1;
    mActiveValue = value;
    mTimestamp = timestamp;
}

void Setting::InitializeActiveValue(const std::string& value)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    if (mState != SYSTEMDATA_STATE_WAIT_INITIAL_VALUE)
    {
        return;
    }
    ChangeStateLocked(SYSTEMDATA_STATE_ACTIVATION);
    mValidity = 1;
    mActiveStringValue = value;
    mTimestamp.TimeStampedYouNow();
}

void Setting::InitializeActiveValue(const std::string& value, const UtilitiesModule::Timestamp& timestamp)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    mValidity = 1;
    mActiveStringValue = value;
    mTimestamp = timestamp;
}

} // namespace CoreModule
