#ifndef PRODUCTMODULE_PRODUCTIDENTITYCARD_H
#define PRODUCTMODULE_PRODUCTIDENTITYCARD_H

// Catalogue entry of one product type. Product plug-ins call the group, service and
// setting lookups: their signatures, results and the untouched output on failure
// are part of the plug-in interface.
//
// Immutable after construction: lookups run on any thread without a lock.

#include "ConfigurationModule/ConfigurationTypes.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace ProductModule
{

class ProductIdentityCard
{
public:
    explicit ProductIdentityCard(const ConfigurationModule::sProductConfigurationType& configuration);
    ProductIdentityCard(const ProductIdentityCard& other);
    virtual ~ProductIdentityCard();

    bool ValidateIdCard();

    bool IsValid() const;
    const int& GetProductIdentifier() const;
    const std::string& GetProductName() const;
    const std::string& GetProductType() const;
    const std::list<std::string>& GetSupportedFieldbus() const;
    // The catalogue record the card was made from.
    const ConfigurationModule::sProductConfigurationType& GetConfiguration() const;

    bool GetGroupData(const std::string& fieldbus, ConfigurationModule::GroupsConfigMap& groups);
    bool GetSettingData(const std::string& fieldbus, int channel, uint16_t settingId,
                        ConfigurationModule::sSettingConfigType& setting);
    bool GetServiceData(const std::string& fieldbus, int channel, uint16_t serviceId,
                        ConfigurationModule::sServiceConfigType& service);
    bool GetCommandConfig(const std::string& fieldbus, const std::string& command,
                          ConfigurationModule::sCommandConfigType& config);
    bool GetAuthenticationConfig(const std::string& fieldbus, const std::string& authenticationType,
                                 ConfigurationModule::sAuthentConfigType& config);
    // Authentication front steps, own steps, composite members' own steps,
    // authentication back steps. After a failure steps holds a partial list.
    bool RetrieveCommandSteps(std::string& fieldbus, std::string& command,
                              std::vector<ConfigurationModule::DictionnaryType>& steps);
    // Appends the periodic commands in name order; true when one was appended.
    bool GetPeriodicCommandList(const std::string& fieldbus, std::list<std::string>& commands);

private:
    // Null when the card has no content for that fieldbus (nothing logged).
    const ConfigurationModule::sFieldbusContentType* FindFieldbus(const std::string& fieldbus) const;
    const ConfigurationModule::sChannelConfigType* FindChannel(const std::string& fieldbus, int channel,
                                                               const char* method);

    ConfigurationModule::sProductConfigurationType mConfiguration;
    bool mValid;
};

} // namespace ProductModule

#endif
