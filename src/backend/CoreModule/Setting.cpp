/*
 * Overrides SystemData's value writes so a setting keeps only valid values. SetActiveValue drops
 * any validity other than 1 and notifies only on a real change, without counting unchanged
 * updates. The one-argument InitializeActiveValue ends a wait for the initial value, and the
 * two-argument form stores in any state.
 */
#include "CoreModule/Setting.h"

namespace CoreModule
{

Setting::Setting(int productId, int channelId, uint16_t id, ConfigurationModule::eValueFormatType format)
    : SystemData(productId, channelId, id, format)
{
    // This is set after the base constructor has run. The factory hands the setting to the watcher
    // only afterwards, so the watcher sees SettingType and queues no first update.
    mType = SettingType;
}

template <typename Value>
bool Setting::TakeValidValue(const int& validity, const Value& value, const UtilitiesModule::Timestamp& timestamp)
{
    if (validity != 1)
    {
        return false;
    }
    // UpdateActiveValue checks the format and stores without counting. An unchanged valid value
    // still takes the new timestamp but notifies no one.
    const bool changed = UpdateActiveValue(validity, value, timestamp);
    if (changed)
    {
        NotifyListeners();
    }
    return changed;
}

template <typename Value>
void Setting::EndWaitWith(Value& active, const Value& value)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    if (mState != SYSTEMDATA_STATE_WAIT_INITIAL_VALUE)
    {
        return;
    }
    // State, validity, value and time change under one lock, so no reader sees the active state
    // together with the old value.
    ChangeStateLocked(SYSTEMDATA_STATE_ACTIVATION);
    mValidity = 1;
    active = value;
    mTimestamp.TimeStampedYouNow();
}

bool Setting::SetActiveValue(const int& validity, const double& value)
{
    // The qualified call goes to this class's three-argument form even if a subclass overrides it.
    return Setting::SetActiveValue(validity, value, UtilitiesModule::Timestamp());
}

bool Setting::SetActiveValue(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp)
{
    return TakeValidValue(validity, value, timestamp);
}

bool Setting::SetActiveValue(const int& validity, const std::string& value)
{
    return Setting::SetActiveValue(validity, value, UtilitiesModule::Timestamp());
}

bool Setting::SetActiveValue(const int& validity, const std::string& value, const UtilitiesModule::Timestamp& timestamp)
{
    return TakeValidValue(validity, value, timestamp);
}

void Setting::InitializeActiveValue(const double& value) { EndWaitWith(mActiveValue, value); }

void Setting::InitializeActiveValue(const double& value, const UtilitiesModule::Timestamp& timestamp)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    mValidity = 1;
    mActiveValue = value;
    mTimestamp = timestamp;
}

void Setting::InitializeActiveValue(const std::string& value) { EndWaitWith(mActiveStringValue, value); }

void Setting::InitializeActiveValue(const std::string& value, const UtilitiesModule::Timestamp& timestamp)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    mValidity = 1;
    mActiveStringValue = value;
    mTimestamp = timestamp;
}

} // namespace CoreModule
