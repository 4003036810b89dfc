/*
 * Declares the settings object that a fieldbus driver's Initialize receives by value: a fixed
 * identifier and name plus a dictionary of string settings. No accessor hands out a reference to
 * the dictionary; callers get a count, a copied key list or a copied value.
 */
#ifndef EXTENSIONMODULE_FIELDBUSSETTINGS_H
#define EXTENSIONMODULE_FIELDBUSSETTINGS_H

#include "ConfigurationModule/ConfigurationTypes.h"

#include <list>
#include <string>

namespace ExtensionModule
{

// Identifier, name and key/value settings of one fieldbus, as a driver gets them.
class FieldbusSettings
{
public:
    FieldbusSettings(int identifier, const std::string& name);
    // explicit, so a configuration record is never silently turned into settings where a
    // FieldbusSettings is expected.
    explicit FieldbusSettings(const ConfigurationModule::sFieldbusConfigurationType& record);
    FieldbusSettings(const FieldbusSettings& other);
    FieldbusSettings& operator=(const FieldbusSettings& other);
    virtual ~FieldbusSettings();

    int GetIdentifier() const;
    const std::string& GetName() const;
    int GetNbSettings();
    std::list<std::string> GetSettingList();
    bool IsSettingSet(const std::string& key);
    bool GetSettingValue(const std::string& key, std::string& value);

    bool AddSetting(const std::string& key, const std::string& value);
    bool SetSetting(const std::string& key, const std::string& value);
    bool RemoveSetting(const std::string& key);
    void ClearSettings();

private:
    int mIdentifier;
    std::string mName;
    // Keyed by setting name, with each key held at most once; AddSetting's false return depends on
    // this.
    ConfigurationModule::DictionnaryType mSettings;
};

} // namespace ExtensionModule

#endif
