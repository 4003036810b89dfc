/*
 * Holds one catalogue record and answers lookups into it, keyed first by fieldbus name and then by
 * channel, setting, service, command or authentication name. FindFieldbus and FindChannel do the
 * shared walk down the record. Each public getter writes its output parameter only when the lookup
 * succeeds, and otherwise logs the miss under the calling method's label. RetrieveCommandSteps
 * builds a command sequence from GetCommandConfig and GetAuthenticationConfig. The record is
 * copied in at construction, and no method changes it afterwards.
 */
#include "ProductModule/ProductIdentityCard.h"

#include "LoggingModule/LoggerManager.h"

using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;
// The authentication type a command carries when it needs no front or back steps;
// RetrieveCommandSteps compares against it before doing any authentication lookup.
const char* const gscNoAuthentication = "none";
} // namespace

ProductIdentityCard::ProductIdentityCard(const ConfigurationModule::sProductConfigurationType& configuration)
    : mConfiguration(configuration), mValid(false)
{
    // mValid stays false from the initializer list until ValidateIdCard has run in the body.
    mValid = ValidateIdCard();
}

// The defaulted copy duplicates both the record and the validity flag, so a copy answers every
// lookup exactly as the source does.
ProductIdentityCard::ProductIdentityCard(const ProductIdentityCard& other) = default;

ProductIdentityCard::~ProductIdentityCard() {}

bool ProductIdentityCard::ValidateIdCard() { return true; }

bool ProductIdentityCard::IsValid() const { return mValid; }
// These getters return references into the held record, which stay valid for as long as the card
// exists.
const int& ProductIdentityCard::GetProductIdentifier() const { return mConfiguration.mId; }
const std::string& ProductIdentityCard::GetProductName() const { return mConfiguration.mName; }
const std::string& ProductIdentityCard::GetProductType() const { return mConfiguration.mType; }

const std::list<std::string>& ProductIdentityCard::GetSupportedFieldbus() const
{
    return mConfiguration.mSupportedFieldbus;
}

const ConfigurationModule::sProductConfigurationType& ProductIdentityCard::GetConfiguration() const
{
    return mConfiguration;
}

const ConfigurationModule::sFieldbusContentType* ProductIdentityCard::FindFieldbus(const std::string& fieldbus) const
{
    const auto found = mConfiguration.mFieldbusContent.find(fieldbus);
    // The returned pointer points into the card's own map, so it is only good while the card
    // lives.
    return found == mConfiguration.mFieldbusContent.end() ? nullptr : &found->second;
}

const ConfigurationModule::sChannelConfigType* ProductIdentityCard::FindChannel(const std::string& fieldbus,
                                                                                int channel, const char* method)
{
    // Both kinds of miss are logged here under the caller's method name, so callers just return
    // false.
    const ConfigurationModule::sFieldbusContentType* content = FindFieldbus(fieldbus);
    if (content == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                       "Unknown fieldbus : " + fieldbus);
        return nullptr;
    }
    // The channel map is keyed by uint16_t, so the int is reduced modulo 65536: 65537 looks up
    // channel 1 and -1 looks up 65535.
    const auto found = content->mChannels.find(static_cast<uint16_t>(channel));
    if (found == content->mChannels.end())
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                       "Unknown channel (" + std::to_string(channel) + ") from fieldbus : " + fieldbus);
        return nullptr;
    }
    return &found->second;
}

bool ProductIdentityCard::GetGroupData(const std::string& fieldbus, ConfigurationModule::GroupsConfigMap& groups)
{
    const ConfigurationModule::sFieldbusContentType* content = FindFieldbus(fieldbus);
    if (content == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetGroupData"),
                                       "Unknown fieldbus : " + fieldbus);
        return false;
    }
    // The whole group map is copied, replacing what groups held before.
    groups = content->mGroups;
    return true;
}

bool ProductIdentityCard::GetSettingData(const std::string& fieldbus, int channel, uint16_t settingId,
                                         ConfigurationModule::sSettingConfigType& setting)
{
    // FindChannel has already logged an unknown fieldbus or channel.
    const ConfigurationModule::sChannelConfigType* channelConfig = FindChannel(fieldbus, channel, "GetSettingData");
    if (channelConfig == nullptr)
    {
        return false;
    }
    const auto found = channelConfig->mSettings.find(settingId);
    if (found == channelConfig->mSettings.end())
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetSettingData"),
                                       "Setting not available in " + fieldbus + " for tuple: (" +
                                           std::to_string(channel) + "," + std::to_string(settingId) + ")");
        return false;
    }
    setting = found->second;
    return true;
}

bool ProductIdentityCard::GetServiceData(const std::string& fieldbus, int channel, uint16_t serviceId,
                                         ConfigurationModule::sServiceConfigType& service)
{
    const ConfigurationModule::sChannelConfigType* channelConfig = FindChannel(fieldbus, channel, "GetServiceData");
    if (channelConfig == nullptr)
    {
        return false;
    }
    // A lone configurable service describes every service of that channel.
    if (channelConfig->mServices.size() == 1 && channelConfig->mServices.begin()->second.mConfigurable)
    {
        // For example, a channel whose only service is configurable answers serviceId 7 and 42
        // with the same entry; a lone service that is not configurable falls through to the exact
        // lookup below.
        service = channelConfig->mServices.begin()->second;
        return true;
    }
    // With two or more services, or one that is not configurable, serviceId must match a key
    // exactly.
    const auto found = channelConfig->mServices.find(serviceId);
    if (found == channelConfig->mServices.end())
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetServiceData"),
                                       "Service not available in " + fieldbus + " for tuple: (" +
                                           std::to_string(channel) + "," + std::to_string(serviceId) + ")");
        return false;
    }
    service = found->second;
    return true;
}

bool ProductIdentityCard::GetCommandConfig(const std::string& fieldbus, const std::string& command,
                                           ConfigurationModule::sCommandConfigType& config)
{
    const ConfigurationModule::sFieldbusContentType* content = FindFieldbus(fieldbus);
    if (content == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetCommandConfig"),
                                       "No command available for the fieldbus " + fieldbus);
        return false;
    }
    const auto found = content->mCommands.find(command);
    if (found == content->mCommands.end())
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetCommandConfig"),
                                       "Unknown command " + command + " available for the fieldbus " + fieldbus);
        return false;
    }
    config = found->second;
    return true;
}

bool ProductIdentityCard::GetAuthenticationConfig(const std::string& fieldbus, const std::string& authenticationType,
                                                  ConfigurationModule::sAuthentConfigType& config)
{
    const ConfigurationModule::sFieldbusContentType* content = FindFieldbus(fieldbus);
    if (content == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetAuthenticationConfig"),
                                       "No authent available for the fieldbus " + fieldbus);
        return false;
    }
    const auto found = content->mAuthentications.find(authenticationType);
    if (found == content->mAuthentications.end())
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetAuthenticationConfig"),
                                       "No authent (" + authenticationType + ") for the fieldbus " + fieldbus);
        return false;
    }
    config = found->second;
    return true;
}

bool ProductIdentityCard::RetrieveCommandSteps(std::string& fieldbus, std::string& command,
                                               std::vector<ConfigurationModule::DictionnaryType>& steps)
{
    ConfigurationModule::sCommandConfigType config;
    if (!GetCommandConfig(fieldbus, command, config))
    {
        return false;
    }
    // steps is overwritten, not appended to, so whatever the caller passed in is dropped.
    steps = config.mSteps;

    // Only one level is expanded: a member contributes its own mSteps, and its own composite list
    // and authentication type are not consulted. Example: A has steps [a1], composite [B, C] and
    // authentication X; B has [b1], C has [c1], X has front [f] and back [k]; the result is [f,
    // a1, b1, c1, k].
    for (const std::string& member : config.mComposite)
    {
        ConfigurationModule::sCommandConfigType memberConfig;
        if (!GetCommandConfig(fieldbus, member, memberConfig))
        {
            LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "RetrieveCommandSteps"),
                                           "Failed to build composit command because one is unknwon");
            return false;
        }
        steps.insert(steps.end(), memberConfig.mSteps.begin(), memberConfig.mSteps.end());
    }

    // Any type other than the exact text in gscNoAuthentication must name an authentication entry
    // of this fieldbus, or the whole build fails.
    if (config.mAuthenticationType != gscNoAuthentication)
    {
        ConfigurationModule::sAuthentConfigType authentication;
        if (!GetAuthenticationConfig(fieldbus, config.mAuthenticationType, authentication))
        {
            LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "RetrieveCommandSteps"),
                                           "Failed to build command because authentication type unknwon");
            return false;
        }
        // Inserting at begin puts the front steps ahead of everything gathered so far, including
        // the members' steps.
        steps.insert(steps.begin(), authentication.mStepFront.begin(), authentication.mStepFront.end());
        steps.insert(steps.end(), authentication.mStepBack.begin(), authentication.mStepBack.end());
    }
    return true;
}

bool ProductIdentityCard::GetPeriodicCommandList(const std::string& fieldbus, std::list<std::string>& commands)
{
    const ConfigurationModule::sFieldbusContentType* content = FindFieldbus(fieldbus);
    if (content == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetPeriodicCommandList"),
                                       "No command available for the fieldbus " + fieldbus);
        return false;
    }
    // A known fieldbus with no periodic command returns false without logging, so false does not
    // by itself mean the fieldbus is unknown.
    bool appended = false;
    for (const auto& command : content->mCommands)
    {
        if (command.second.mPeriodic)
        {
            commands.push_back(command.first);
            appended = true;
        }
    }
    return appended;
}

} // namespace ProductModule
