/*
 * Keeps one fieldbus's fixed identifier and name together with an editable dictionary of string
 * settings. The dictionary is filled from a configuration record or through AddSetting, and
 * changed by the other setters. Add, set and remove each return a bool that tells whether the
 * key's presence allowed the change. This lets a caller tell creating a key apart from overwriting
 * one.
 */
#include "ExtensionModule/FieldbusSettings.h"

namespace ExtensionModule
{

FieldbusSettings::FieldbusSettings(int identifier, const std::string& name) : mIdentifier(identifier), mName(name) {}

FieldbusSettings::FieldbusSettings(const ConfigurationModule::sFieldbusConfigurationType& record)
    : mIdentifier(record.mId), mName(record.mName), mSettings(record.mSettings)
{
}

FieldbusSettings::FieldbusSettings(const FieldbusSettings& other) = default;
FieldbusSettings& FieldbusSettings::operator=(const FieldbusSettings& other) = default;
FieldbusSettings::~FieldbusSettings() {}

int FieldbusSettings::GetIdentifier() const { return mIdentifier; }
const std::string& FieldbusSettings::GetName() const { return mName; }
int FieldbusSettings::GetNbSettings() { return static_cast<int>(mSettings.size()); }

// Builds a fresh list on each call, so the caller may change it without touching the stored
// settings.
std::list<std::string> FieldbusSettings::GetSettingList()
{
    std::list<std::string> keys;
    for (const auto& entry : mSettings)
    {
        keys.push_back(entry.first);
    }
    return keys;
}

bool FieldbusSettings::IsSettingSet(const std::string& key) { return mSettings.count(key) != 0; }

// On a missing key, value keeps whatever it held before, so read it only after a true return.
bool FieldbusSettings::GetSettingValue(const std::string& key, std::string& value)
{
    auto it = mSettings.find(key);
    if (it == mSettings.end())
    {
        return false;
    }
    value = it->second;
    return true;
}

bool FieldbusSettings::AddSetting(const std::string& key, const std::string& value)
{
    // emplace never overwrites: adding "baud" a second time keeps the first value and returns
    // false.
    return mSettings.emplace(key, value).second;
}

// Only overwrites a key that is already present; unlike AddSetting it never creates one.
bool FieldbusSettings::SetSetting(const std::string& key, const std::string& value)
{
    auto it = mSettings.find(key);
    if (it == mSettings.end())
    {
        return false;
    }
    it->second = value;
    return true;
}

// erase returns how many entries it removed, so false means the key was absent.
bool FieldbusSettings::RemoveSetting(const std::string& key) { return mSettings.erase(key) != 0; }

void FieldbusSettings::ClearSettings() { mSettings.clear(); }

} // namespace ExtensionModule
