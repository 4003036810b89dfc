#ifndef COREMODULE_SETTING_H
#define COREMODULE_SETTING_H

#include "CoreModule/SystemData.h"

namespace CoreModule
{

// One monitored setting of a device. Only valid values are taken: a failed read
// keeps the last good value. Listeners hear of changes only.
class Setting : public SystemData
{
public:
    Setting(int productId, int channelId, uint16_t id, ConfigurationModule::eValueFormatType format);

    using SystemData::InitializeActiveValue;

    bool SetActiveValue(const int& validity, const double& value) override;
    bool SetActiveValue(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp) override;
    bool SetActiveValue(const int& validity, const std::string& value) override;
    bool SetActiveValue(const int& validity, const std::string& value,
                        const UtilitiesModule::Timestamp& timestamp) override;

    // End a wait with the given value (valid, stamped now); no notification.
    virtual void InitializeActiveValue(const double& value);
    // Any state: store the value as valid with the given time; no notification.
    virtual void InitializeActiveValue(const double& value, const UtilitiesModule::Timestamp& timestamp);
    virtual void InitializeActiveValue(const std::string& value);
    virtual void InitializeActiveValue(const std::string& value, const UtilitiesModule::Timestamp& timestamp);

private:
    // The same for numbers and texts: a valid value is stored, and listeners hear of a change.
    template <typename Value>
    bool TakeValidValue(const int& validity, const Value& value, const UtilitiesModule::Timestamp& timestamp);
    // Ends a wait for the initial value with the given value, stamped now.
    template <typename Value>
    void EndWaitWith(Value& active, const Value& value);
};

} // namespace CoreModule

#endif
