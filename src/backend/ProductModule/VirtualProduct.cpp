/*
 * A virtual product: the settings it was configured with, its measurements and its monitored
 * settings, and its command processor. The measurements and settings are each held in a
 * SystemDataRegistry over a map field. Initialize picks the fieldbus driver named by the active
 * communication, then creates the monitored settings and active services. UpdateConfiguration
 * compares new settings with the kept ones and deletes, creates or recreates entries to match.
 * Each creation stores the object before adding its fieldbus request, and each deletion withdraws
 * the request before removing the object. Device answers reach the objects through
 * UpdateFromRawData under a registry Use, while commands run through a CommandProcessor made on
 * first use.
 */
#include "ProductModule/VirtualProduct.h"

#include "CommunicationModule/InterprocessMessage.h"
#include "CoreModule/RawData.h"
#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "CoreModule/SystemDataListener.h"
#include "ExtensionModule/CommandProcessor.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/GuardedCall.h"
#include "SystemReferentialModule/SystemUnitManagement.h"
#include "UtilitiesModule/Timer.h"
#include "UtilitiesModule/Timestamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

using ExtensionModule::PrintableText;
using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;
// Returned by GetConnectedFieldbusType when the weak driver pointer cannot be locked.
const char* const gscNoDriver = "NO_DRV";

// A configured number text, read as std::stod would but without exceptions.
bool ParseDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is reset first because strtod sets it only on failure. end == begin means no number
    // was read, so "abc" is refused, while "12.5kg" gives 12.5 because trailing text is accepted.
    errno = 0;
    const double parsed = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE)
    {
        return false;
    }
    value = parsed;
    return true;
}

// Two service settings present alike when all five compared fields match; any difference makes
// UpdateActiveServices recreate the measurement.
bool SamePresentation(const ConfigurationModule::sServiceSettingType& a,
                      const ConfigurationModule::sServiceSettingType& b)
{
    return a.mConfigurable == b.mConfigurable && a.mUnit == b.mUnit && a.mResolution == b.mResolution &&
           a.mOffset == b.mOffset && a.mPrecision == b.mPrecision;
}

// A peer's text in a log line: printable and bounded.
std::string PeerText(const std::string& text)
{
    return ExtensionModule::QuotedText(text, CommunicationModule::InterprocessMessage::mscLoggedTextLimit);
}

// Key(3, 17) gives "(3, 17)" for log lines.
std::string Key(int channel, uint16_t id) { return "(" + std::to_string(channel) + ", " + std::to_string(id) + ")"; }
} // namespace

// Each registry is bound to the map field passed to it here; mCommandAddress stays -1 until
// KeepCommandSettings runs.
VirtualProduct::VirtualProduct()
    : mId(-1), mpProductIdentityCard(), mpFieldbusDriver(), mSystemDatas(), mSettings(), mProductSettings(),
      mpCommandProcessor(nullptr), mpTimer(nullptr), mSystemDataRegistry(mSystemDatas), mSettingRegistry(mSettings),
      mCommandMutex(), mCommandFieldbus(), mCommandAddress(-1)
{
}

// A prototype has no command processor; a copy never shares one (each deletes its own).
VirtualProduct::VirtualProduct(const VirtualProduct& other)
    : UtilitiesModule::ITimerListener(other), mId(other.mId), mpProductIdentityCard(other.mpProductIdentityCard),
      mpFieldbusDriver(other.mpFieldbusDriver), mSystemDatas(other.mSystemDataRegistry.Entries()),
      mSettings(other.mSettingRegistry.Entries()), mProductSettings(other.mProductSettings),
      mpCommandProcessor(nullptr), mpTimer(other.mpTimer), mSystemDataRegistry(mSystemDatas),
      mSettingRegistry(mSettings), mCommandMutex(), mCommandFieldbus(), mCommandAddress(-1)
{
    // mCommandFieldbus and mCommandAddress start empty in the list above, so they are filled here
    // from the copied settings.
    KeepCommandSettings(mProductSettings);
}

VirtualProduct::~VirtualProduct()
{
    // No tick reaches the product any more once this returns (it waits for one
    // running); then a late answer to a command step finds no processor.
    if (mpTimer != nullptr)
    {
        mpTimer->UnregisterListener(this);
    }
    delete mpCommandProcessor;
    mpCommandProcessor = nullptr;
    // Clear waits until other threads' uses of each object have ended, so a device answer still
    // updating a measurement finishes before the product goes.
    mSystemDataRegistry.Clear();
    mSettingRegistry.Clear();
}

// Acquires with logging in one place: a missing key is logged under the caller's method name. A
// key stored with null returns an empty Use and writes no log line.
SystemDataRegistry::Use VirtualProduct::AcquireKnown(SystemDataRegistry& registry, int channel, uint16_t id,
                                                     const char* method)
{
    bool found = false;
    SystemDataRegistry::Use use = registry.Acquire(channel, id, found);
    if (!found)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                       "Unable to find system data corresponding to " + Key(channel, id));
    }
    return use;
}

// --- Timer and commands ----------------------------------------------------------

void VirtualProduct::TimeElapsed() {}

// The fieldbus name and the numeric address are copied under mCommandMutex, so command threads
// read a matching pair without touching mProductSettings.
void VirtualProduct::KeepCommandSettings(const ExtensionModule::ProductSettings& settings)
{
    std::lock_guard<std::mutex> lock(mCommandMutex);
    mCommandFieldbus = settings.GetActiveCommunication();
    mCommandAddress = ExtensionModule::ProductSettings::AddressNumber(settings.GetCommAddress());
}

ExtensionModule::CommandProcessor* VirtualProduct::CommandProcessorOfProduct()
{
    std::lock_guard<std::mutex> lock(mCommandMutex);
    if (mpCommandProcessor == nullptr)
    {
        // The processor is built on the first command with the address known at that moment. Later
        // address changes reach it through UpdateAddress in UpdateConfiguration.
        mpCommandProcessor = new ExtensionModule::CommandProcessor(mCommandAddress, mpFieldbusDriver);
    }
    return mpCommandProcessor;
}

bool VirtualProduct::RetrieveSteps(std::string command, std::vector<ConfigurationModule::DictionnaryType>& steps)
{
    std::string fieldbus;
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        fieldbus = mCommandFieldbus;
    }
    // Fails when no identity card is set, or when the card has no steps for that command on that
    // fieldbus.
    return mpProductIdentityCard && mpProductIdentityCard->RetrieveCommandSteps(fieldbus, command, steps);
}

// Runs one periodic command registered in SetTimer. Failures are only logged, because no caller
// waits for a result.
void VirtualProduct::TimeElapsed(std::string command)
{
    const std::string where = LoggingModule::LogLabel(this, "TimeElapsed");
    std::vector<ConfigurationModule::DictionnaryType> steps;
    if (!RetrieveSteps(command, steps))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Unable to retrieve steps for periodic command " + PrintableText(command));
        return;
    }
    ExtensionModule::CommandProcessor* processor = CommandProcessorOfProduct();
    const std::string label = LoggingModule::LogLabel(this, "operator()");
    // The completion captures copies of label and command, not this, so it does not reach the
    // product.
    const auto completion = [label, command](bool success, ConfigurationModule::DictionnaryType&) {
        if (!success)
        {
            LoggerManager::LogErrorMessage(gscModule, label,
                                           "An error occurs during the execution of periodic command : " +
                                               PrintableText(command));
        }
    };
    if (!processor->PrepareCommand(steps, "", completion))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to register periodic command to process.");
        return;
    }
    if (!processor->Run())
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Unable to execute periodic command: " + PrintableText(command));
    }
}

// Starts a command with value passed to the steps. False covers missing steps, a refused
// preparation or a failed start, each of them logged. True means only that the command was
// started; its outcome arrives later through callback.
bool VirtualProduct::ProcessCommand(std::string command, std::string value, CommandCallbackType callback)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessCommand");
    std::vector<ConfigurationModule::DictionnaryType> steps;
    if (!RetrieveSteps(command, steps))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to retrieve steps for command " + PeerText(command));
        return false;
    }
    ExtensionModule::CommandProcessor* processor = CommandProcessorOfProduct();
    // The completion captures this; CommandCallback adds productId and commandId before passing
    // the result on to the caller's callback.
    const auto completion = [this, command, callback](bool success, ConfigurationModule::DictionnaryType& result) {
        CommandCallback(success, result, command, callback);
    };
    if (!processor->PrepareCommand(steps, value, completion))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to register command to process.");
        return false;
    }
    if (!processor->Run())
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to execute command.");
        return false;
    }
    return true;
}

void VirtualProduct::SetTimer(UtilitiesModule::Timer* timer)
{
    // Switching timers unregisters from the old one first; setting the same timer again keeps the
    // registration.
    if (mpTimer != nullptr && mpTimer != timer)
    {
        mpTimer->UnregisterListener(this);
    }
    mpTimer = timer;
    // A null timer only detaches the product. Without an identity card there is no periodic
    // command list to register.
    if (timer == nullptr || !mpProductIdentityCard)
    {
        return;
    }
    std::string fieldbus;
    {
        std::lock_guard<std::mutex> lock(mCommandMutex);
        fieldbus = mCommandFieldbus;
    }
    std::list<std::string> commands;
    if (!mpProductIdentityCard->GetPeriodicCommandList(fieldbus, commands))
    {
        return;
    }
    for (const std::string& command : commands)
    {
        timer->RegisterListener(this, command);
        // Once now, then once per period.
        TimeElapsed(command);
    }
}

// The device's answer confirms the value: the product's write callback stores it
// as the setting's value, and only then is it published.
bool VirtualProduct::UpdateSettings(int channel, int settingId, std::string value)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateSettings");
    // Truncated to 16 bits: a settingId of 65537 becomes 1.
    const uint16_t id = static_cast<uint16_t>(settingId);
    ConfigurationModule::sSettingConfigType setting;
    // The definition comes from the identity card for the connected fieldbus. A setting the card
    // lacks returns false without a log line.
    if (!mpProductIdentityCard ||
        !mpProductIdentityCard->GetSettingData(GetConnectedFieldbusType(), channel, id, setting))
    {
        return false;
    }
    if (value.empty())
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to update a setting with empty string value");
        return false;
    }
    // The card's definition becomes a write request that carries the new value.
    setting.mValue = value;
    setting.mType = ConfigurationModule::REQUEST_TYPE_WRITE_DATA;
    // Only settings already created through CreateSetting may be written.
    if (!mSettingRegistry.Contains(channel, id))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Update of settings not monitored, VP:" + std::to_string(mId) + ", setting: (" +
                                           std::to_string(channel) + ", " + std::to_string(settingId) +
                                           "), value:" + PeerText(value));
        return false;
    }
    if (!GuardedCall(where, false, [this, channel, id, &setting]() {
            return AddFieldbusRequest(static_cast<uint16_t>(channel), id, setting);
        }))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to add fieldbus request for setting " + std::to_string(settingId) +
                                           " for product of type " + PrintableText(GetProductType()));
        return false;
    }
    return true;
}

void VirtualProduct::CommandCallback(bool success, ConfigurationModule::DictionnaryType& result, std::string command,
                                     CommandCallbackType callback)
{
    // Written into the result before the callback so the receiver can tell which product and
    // command it answers. Keys of the same name already in the result are overwritten.
    result["productId"] = std::to_string(mId);
    result["commandId"] = command;
    if (callback)
    {
        callback(success, result);
    }
}

bool VirtualProduct::SetInitialValue(int channel, int serviceId, double value, bool valid)
{
    (void)channel;
    (void)serviceId;
    (void)value;
    (void)valid;
    return false;
}

void VirtualProduct::FieldbusDedicatedCallback(ExtensionModule::IContainer* container) { (void)container; }

// --- Identity ----------------------------------------------------------------

int VirtualProduct::GetId() { return mId; }
void VirtualProduct::SetId(int id) { mId = id; }
std::shared_ptr<ProductIdentityCard> VirtualProduct::GetProductIdentityCard() { return mpProductIdentityCard; }

void VirtualProduct::SetProductIdentityCard(std::shared_ptr<ProductIdentityCard> card) { mpProductIdentityCard = card; }

const ExtensionModule::ProductSettings& VirtualProduct::GetProductSettings() const { return mProductSettings; }

std::string VirtualProduct::GetProductType() { return mProductSettings.GetType(); }

// When the driver has gone or was never set, NO_DRV is returned, and the identity-card lookups
// that use this name are made with it.
std::string VirtualProduct::GetConnectedFieldbusType()
{
    const std::shared_ptr<ExtensionModule::IFieldbusDriver> driver = mpFieldbusDriver.lock();
    if (!driver)
    {
        return gscNoDriver;
    }
    return driver->GetName();
}

std::weak_ptr<ExtensionModule::IFieldbusDriver> VirtualProduct::GetConnectedFieldbus() { return mpFieldbusDriver; }

// --- Configuration -------------------------------------------------------------

bool VirtualProduct::Initialize(ExtensionModule::FieldbusServer* server,
                                const ExtensionModule::ProductSettings& settings)
{
    // Invalid settings change nothing: the identifier and the kept settings stay as they were.
    if (!settings.IsValid())
    {
        return false;
    }
    mProductSettings = settings;
    // mId and the command settings are set before the guarded part, so they hold even when the
    // driver setup below fails.
    mId = mProductSettings.GetIdentifier();
    KeepCommandSettings(mProductSettings);

    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    return GuardedCall(where, false, [this, server, &where]() {
        const std::string fieldbus = mProductSettings.GetActiveCommunication();
        ConfigurationModule::DictionnaryType commSettings;
        std::weak_ptr<ExtensionModule::IFieldbusDriver> driver;
        // With no comm settings for the active fieldbus, or with a null server, commSettings or
        // the driver stays empty and InitializeCommunication receives it that way.
        const auto found = mProductSettings.GetCommSettings().find(fieldbus);
        if (found != mProductSettings.GetCommSettings().end())
        {
            commSettings = found->second;
            if (server != nullptr)
            {
                driver = server->GetFieldbusDriver(fieldbus);
            }
        }

        if (!mpProductIdentityCard)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Product identity card not available in virtual product of type " +
                                               PrintableText(GetProductType()));
            return false;
        }
        const std::list<std::string>& supported = mpProductIdentityCard->GetSupportedFieldbus();
        // The active fieldbus must be listed by the identity card.
        if (std::find(supported.begin(), supported.end(), fieldbus) == supported.end())
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Fieldbus " + PrintableText(fieldbus) + " is not supported");
            return false;
        }
        if (!InitializeCommunication(driver, commSettings))
        {
            LoggerManager::LogErrorMessage(
                gscModule, where, "Failed to initialize communication using fieldbus " + PrintableText(fieldbus));
            return false;
        }
        // Set only after communication succeeded, so GetConnectedFieldbusType, used by the
        // creations below, names this fieldbus.
        mpFieldbusDriver = driver;
        LoggerManager::LogInformationMessage(gscModule, where, "Communication initialized.");

        // Both are evaluated even when the settings fail, so active services are still created;
        // the result is false if either one failed.
        const bool settingsCreated = InitializeMonitoredSettings(mProductSettings.GetProductSettings());
        const bool servicesCreated = InitializeActiveServices(mProductSettings.GetActiveSystemDatas());
        return settingsCreated && servicesCreated;
    });
}

bool VirtualProduct::UpdateConfiguration(const ExtensionModule::ProductSettings& settings)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateConfiguration");
    if (!settings.IsValid())
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to update product " + std::to_string(mId) + ": Invalid settings");
        return false;
    }
    const std::string type = GetProductType();
    const std::string comm = GetConnectedFieldbusType();
    // Identifier, type and active fieldbus cannot change through an update. Because comm is NO_DRV
    // when no driver is connected, any update naming another fieldbus is refused in that case.
    if (settings.GetIdentifier() != mId || settings.GetType() != type || settings.GetActiveCommunication() != comm)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where,
            PrintableText("Failed to update product " + std::to_string(mId) + " " + "(type:" + type + ", comm:" + comm +
                          ") - " + "with configuration (id:" + std::to_string(settings.GetIdentifier()) +
                          ", type:" + settings.GetType() + ", comm:" + settings.GetActiveCommunication() + ")"));
        return false;
    }

    // Communication is touched only when the comm settings map differs, and a failure is logged
    // while the update goes on.
    if (settings.GetCommSettings() != mProductSettings.GetCommSettings())
    {
        LoggerManager::LogInformationMessage(gscModule, where, "Update product communication settings");
        const auto found = settings.GetCommSettings().find(settings.GetActiveCommunication());
        if (found != settings.GetCommSettings().end())
        {
            const ConfigurationModule::DictionnaryType& commSettings = found->second;
            if (!GuardedCall(where, false, [this, &commSettings]() { return UpdateCommunication(commSettings); }))
            {
                LoggerManager::LogErrorMessage(gscModule, where, "Failed to update communication");
            }
            // mCommandMutex is held to the end of this block, so the processor cannot be created
            // while its address changes. Without an address key or a processor nothing changes
            // here, and a processor made later takes the address that KeepCommandSettings stores
            // below.
            const auto address = commSettings.find("address");
            std::lock_guard<std::mutex> lock(mCommandMutex);
            if (mpCommandProcessor != nullptr && address != commSettings.end())
            {
                mpCommandProcessor->UpdateAddress(ExtensionModule::ProductSettings::AddressNumber(address->second));
            }
        }
    }

    // Both functions compare against mProductSettings, so it is replaced only after them. Their
    // results are not used: once the identity checks pass, the method returns true.
    UpdateMonitoredSettings(settings.GetProductSettings());
    UpdateActiveServices(settings.GetActiveSystemDatas());
    mProductSettings = settings;
    KeepCommandSettings(mProductSettings);
    return true;
}

bool VirtualProduct::InitializeMonitoredSettings(
    const ExtensionModule::ProductSettings::ProductSettingsMapType& settings)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeMonitoredSettings");
    bool result = true;
    for (const auto& entry : settings)
    {
        const int channel = entry.first.first;
        const int identifier = entry.first.second;
        // The card check is inside the loop, so each entry logs and fails when no card is set; an
        // empty map returns true.
        if (!mpProductIdentityCard)
        {
            LoggerManager::LogErrorMessage(gscModule, where, "mpProductIdentityCard == NULL");
            result = false;
            continue;
        }
        ConfigurationModule::sSettingConfigType setting;
        if (!mpProductIdentityCard->GetSettingData(GetConnectedFieldbusType(), channel,
                                                   static_cast<uint16_t>(identifier), setting))
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Setting on channel " + std::to_string(channel) + " with identifier " +
                                               std::to_string(identifier) + " is not available for product of type " +
                                               PrintableText(GetProductType()));
            result = false;
            continue;
        }
        // CreateSetting is called before the && so that an earlier failure does not skip the
        // settings that follow.
        result = CreateSetting(channel, static_cast<uint16_t>(identifier), entry.second, setting) && result;
    }
    return result;
}

bool VirtualProduct::InitializeActiveServices(
    const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& services)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeActiveServices");
    bool result = true;
    for (const auto& entry : services)
    {
        const int channel = std::get<0>(entry.first);
        const uint16_t identifier = static_cast<uint16_t>(std::get<1>(entry.first));
        if (CreateSystemData(channel, identifier, entry.second))
        {
            LoggerManager::LogDebugMessage(gscModule, where,
                                           "Active service on channel " + std::to_string(channel) + " of id (" +
                                               std::to_string(identifier) + ") created");
        }
        else
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Failed to create active service on channel " + std::to_string(channel) +
                                               " of id (" + std::to_string(identifier) + ")");
            result = false;
        }
    }
    return result;
}

bool VirtualProduct::UpdateMonitoredSettings(const ExtensionModule::ProductSettings::ProductSettingsMapType& settings)
{
    // The first pass deletes settings missing from the new map. The second creates new keys; keys
    // present in both are left alone, even when their value changed.
    const ExtensionModule::ProductSettings::ProductSettingsMapType old = mProductSettings.GetProductSettings();
    bool result = true;
    for (const auto& entry : old)
    {
        if (settings.count(entry.first) == 0)
        {
            result = DeleteSetting(entry.first.first, static_cast<uint16_t>(entry.first.second)) && result;
        }
    }
    for (const auto& entry : settings)
    {
        // Without a card, no new setting is created and no failure is counted.
        if (old.count(entry.first) != 0 || !mpProductIdentityCard)
        {
            continue;
        }
        const int channel = entry.first.first;
        const uint16_t identifier = static_cast<uint16_t>(entry.first.second);
        ConfigurationModule::sSettingConfigType setting;
        // A key the card doesn't know is skipped without counting as a failure.
        if (mpProductIdentityCard->GetSettingData(GetConnectedFieldbusType(), channel, identifier, setting))
        {
            result = CreateSetting(channel, identifier, entry.second, setting) && result;
        }
    }
    return result;
}

bool VirtualProduct::UpdateActiveServices(const ExtensionModule::ProductSettings::ActiveSystemDatasMapType& services)
{
    const ExtensionModule::ProductSettings::ActiveSystemDatasMapType old = mProductSettings.GetActiveSystemDatas();
    bool result = true;
    for (const auto& entry : old)
    {
        const int channel = std::get<0>(entry.first);
        const uint16_t identifier = static_cast<uint16_t>(std::get<1>(entry.first));
        // Example: old {(1,5), (1,6)} and new {(1,6) with another unit, (2,7)}. (1,5) is deleted,
        // (1,6) is deleted and created again, and (2,7) is created in the second loop.
        const auto updated = services.find(entry.first);
        if (updated == services.end())
        {
            result = DeleteSystemData(channel, identifier) && result;
        }
        else if (!SamePresentation(entry.second, updated->second))
        {
            // Both steps run even when the deletion fails, for instance when the entry was never
            // created.
            const bool deleted = DeleteSystemData(channel, identifier);
            const bool created = CreateSystemData(channel, identifier, updated->second);
            result = deleted && created && result;
        }
        else if (!mSystemDataRegistry.Contains(channel, identifier))
        {
            // Refused when it was asked for (its input held by another product, a
            // bad address...): the update may have mended that, so it is asked again.
            result = CreateSystemData(channel, identifier, updated->second) && result;
        }
    }
    for (const auto& entry : services)
    {
        if (old.count(entry.first) == 0)
        {
            result = CreateSystemData(std::get<0>(entry.first), static_cast<uint16_t>(std::get<1>(entry.first)),
                                      entry.second) &&
                     result;
        }
    }
    return result;
}

void VirtualProduct::ClearSystemDatas()
{
    // The keys are copied first, so the deletions don't disturb the iteration.
    for (const SystemDataKeyType& key : mSystemDataRegistry.Keys())
    {
        DeleteSystemData(std::get<0>(key), std::get<1>(key));
    }
    for (const SystemDataKeyType& key : mSettingRegistry.Keys())
    {
        DeleteSetting(std::get<0>(key), std::get<1>(key));
    }
}

// --- Measurements and settings --------------------------------------------------

bool VirtualProduct::CreateSystemData(int channel, uint16_t id,
                                      const ConfigurationModule::sServiceSettingType& presentation)
{
    const std::string where = LoggingModule::LogLabel(this, "CreateSystemData");
    // An existing key is refused without a log line.
    if (mSystemDataRegistry.Contains(channel, id))
    {
        return false;
    }
    if (!mpProductIdentityCard)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpProductIdentityCard == NULL");
        return false;
    }
    ConfigurationModule::sServiceConfigType service;
    if (!mpProductIdentityCard->GetServiceData(GetConnectedFieldbusType(), channel, id, service))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "System data on channel " + std::to_string(channel) + " of service (" +
                                           std::to_string(id) + ") is not available for product of type " +
                                           PrintableText(GetProductType()));
        return false;
    }

    // In the map before the request goes out, so that an early answer finds it.
    if (!mSystemDataRegistry.Insert(
            channel, id, CoreModule::SystemDataFactory::CreateSystemData(mId, channel, id, service.mFormatId)))
    {
        // Created meanwhile on another thread: that one stays.
        return false;
    }

    // Only the copy sent with the request carries the presentation: the offset always, the
    // resolution and unit only when configurable. The stored measurement was created with the
    // format alone.
    service.mConfigured = true;
    service.mOffset = presentation.mOffset;
    if (presentation.mConfigurable)
    {
        service.mResolution = presentation.mResolution;
        service.mUnitId = static_cast<uint16_t>(presentation.mUnit);
    }

    if (GuardedCall(where, false, [this, channel, id, &service]() {
            return AddFieldbusRequest(static_cast<uint16_t>(channel), id, service);
        }))
    {
        LoggerManager::LogDebugMessage(gscModule, where,
                                       "Created system data " + Key(channel, id) + " of product " +
                                           std::to_string(mId) + " of type " + PrintableText(GetProductType()));
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, where,
                                   "Failed to add fieldbus request for system data (" + std::to_string(id) +
                                       " on channel " + std::to_string(channel) + " for product " +
                                       std::to_string(mId) + " of type " + PrintableText(GetProductType()));
    // A refused request removes the measurement just inserted, so a failed creation leaves no
    // entry behind.
    mSystemDataRegistry.Remove(channel, id);
    return false;
}

bool VirtualProduct::DeleteSystemData(int channel, uint16_t id)
{
    // WithdrawAndRemove logs a missing key itself; only a success is logged here.
    if (!WithdrawAndRemove(mSystemDataRegistry, channel, id, "DeleteSystemData"))
    {
        return false;
    }
    LoggerManager::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "DeleteSystemData"),
                                   "Deleted system data " + Key(channel, id) + " of product " + std::to_string(mId) +
                                       " of type " + PrintableText(GetProductType()));
    return true;
}

bool VirtualProduct::CreateSetting(int channel, uint16_t id, std::string value,
                                   const ConfigurationModule::sSettingConfigType& setting)
{
    const std::string where = LoggingModule::LogLabel(this, "CreateSetting");
    // Text formats take the value as given. Others must parse as a number: "3.5" gives 3.5, while
    // "x" is refused.
    const bool text = CoreModule::SystemData::IsTextFormat(setting.mFormatId);
    double number = 0.0;
    if (!text && !ParseDouble(value, number))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Invalid value '" + PrintableText(value) + "' of setting " + Key(channel, id) +
                                           " for product of type " + PrintableText(GetProductType()));
        return false;
    }
    // Parsing comes before the duplicate check, so a bad value is logged even for a key that
    // already exists.
    if (mSettingRegistry.Contains(channel, id))
    {
        return false;
    }

    // The setting starts with the configured value stamped with the current time, before it is
    // stored and its request goes out.
    CoreModule::Setting* created = CoreModule::SystemDataFactory::CreateSetting(mId, channel, id, setting.mFormatId);
    UtilitiesModule::Timestamp now;
    now.TimeStampedYouNow();
    if (text)
    {
        created->InitializeActiveValue(value, now);
    }
    else
    {
        created->InitializeActiveValue(number, now);
    }
    // When the key was taken meanwhile, Insert has already deleted created.
    if (!mSettingRegistry.Insert(channel, id, created))
    {
        return false;
    }

    if (GuardedCall(where, false, [this, channel, id, &setting]() {
            return AddFieldbusRequest(static_cast<uint16_t>(channel), id, setting);
        }))
    {
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, where,
                                   "Failed to add fieldbus request for system data of type " + std::to_string(id) +
                                       " for product of type " + PrintableText(GetProductType()));
    // As in CreateSystemData, the entry is removed again when its request was refused.
    mSettingRegistry.Remove(channel, id);
    return false;
}

// Settings are withdrawn the same way as measurements, but a success writes no log line.
bool VirtualProduct::DeleteSetting(int channel, uint16_t id)
{
    return WithdrawAndRemove(mSettingRegistry, channel, id, "DeleteSetting");
}

bool VirtualProduct::WithdrawAndRemove(SystemDataRegistry& registry, int channel, uint16_t id, const char* method)
{
    // A missing key is logged and no request is withdrawn. Contains and the Remove below each take
    // the registry lock on their own.
    if (!registry.Contains(channel, id))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                       "Unable to find system data corresponding to " + Key(channel, id));
        return false;
    }
    // Withdraw first: once the product has withdrawn its request, no answer for
    // it runs or waits, and the measurement can go. A refusal still releases it.
    GuardedCall(LoggingModule::LogLabel(this, "RemoveFieldbusRequest"), false,
                [this, channel, id]() { return RemoveFieldbusRequest(static_cast<uint16_t>(channel), id); });
    // Remove waits for other threads' uses to end, or leaves the deletion to this thread's last
    // use.
    registry.Remove(channel, id);
    return true;
}

// Shared by measurements and settings; inSystemUnit chooses whether numbers are converted.
bool VirtualProduct::UpdateFromRawData(SystemDataRegistry& registry, CoreModule::RawData& raw, bool inSystemUnit,
                                       const char* method)
{
    // The Use keeps the object counted as in use until this method returns, so a concurrent Remove
    // waits instead of deleting it during the update.
    const SystemDataRegistry::Use data = AcquireKnown(registry, raw.GetChannel(), raw.GetIdentifier(), method);
    if (!data)
    {
        return false;
    }
    if (CoreModule::SystemData::IsTextFormat(data->GetFormat()))
    {
        data->SetActiveValue(raw.GetStatus(), raw.GetStringValue(), raw.GetTimeStamp());
    }
    else if (inSystemUnit)
    {
        // The offset is added before conversion: value 20 with offset 1 converts 21 from the raw
        // unit into the system unit.
        const double value = SystemReferentialModule::SystemUnitManagement::ConvertToSystemUnit(
            raw.GetUnit(), raw.GetValue() + raw.GetOffset());
        data->SetActiveValue(raw.GetStatus(), value, raw.GetTimeStamp());
    }
    else
    {
        // Settings keep the device's number as it is, without offset or conversion.
        data->SetActiveValue(raw.GetStatus(), raw.GetValue(), raw.GetTimeStamp());
    }
    return true;
}

bool VirtualProduct::UpdateSystemDataFromRawData(CoreModule::RawData& raw)
{
    return UpdateFromRawData(mSystemDataRegistry, raw, true, "UpdateSystemDataFromRawData");
}

bool VirtualProduct::UpdateSettingFromRawData(CoreModule::RawData& raw)
{
    return UpdateFromRawData(mSettingRegistry, raw, false, "UpdateSettingFromRawData");
}

bool VirtualProduct::UpdateSystemDataValueOfType(int channel, uint16_t id, double value)
{
    const SystemDataRegistry::Use data = AcquireKnown(mSystemDataRegistry, channel, id, "UpdateSystemDataValueOfType");
    if (!data)
    {
        return false;
    }
    data->SetActiveValue(1, value);
    return true;
}

bool VirtualProduct::GetSystemDataValueOfType(int channel, uint16_t id, double* value, int* unit)
{
    const SystemDataRegistry::Use data = AcquireKnown(mSystemDataRegistry, channel, id, "GetSystemDataValueOfType");
    if (!data)
    {
        return false;
    }
    // Either out pointer may be null to skip that output.
    if (value != nullptr)
    {
        *value = data->GetActiveValue();
    }
    if (unit != nullptr)
    {
        *unit = data->GetUnit();
    }
    return true;
}

CoreModule::SystemData* VirtualProduct::GetSystemDataOfType(int channel, uint16_t id)
{
    bool found = false;
    // Find counts no use, so the returned pointer may be deleted by a later Remove; it is meant
    // for the thread that removes entries.
    CoreModule::SystemData* data = mSystemDataRegistry.Find(channel, id, found);
    if (!found)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetSystemDataOfType"),
                                       "Unable to find system data corresponding to " + Key(channel, id));
    }
    return data;
}

CoreModule::SystemData* VirtualProduct::GetSettingOfType(int channel, uint16_t id)
{
    bool found = false;
    CoreModule::SystemData* data = mSettingRegistry.Find(channel, id, found);
    if (!found)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "GetSettingOfType"),
                                       "Unable to find setting corresponding to " + Key(channel, id));
    }
    return data;
}

bool VirtualProduct::RegisterMeToYourSystemDataOfType(CoreModule::SystemDataListener* listener, int channel,
                                                      uint16_t id)
{
    const std::string where = LoggingModule::LogLabel(this, "RegisterMeToYourSystemDataOfType");
    bool found = false;
    const SystemDataRegistry::Use data = mSystemDataRegistry.Acquire(channel, id, found);
    const std::string service = std::to_string(id) + " on channel " + std::to_string(channel);
    // found tells a missing service, which gets a warning, from a stored null, which gets an
    // error.
    if (!found)
    {
        LoggerManager::LogWarnMessage(gscModule, where,
                                      "Service " + service + " not available for product " + std::to_string(mId) +
                                          " of type " + PrintableText(GetProductType()));
        return false;
    }
    if (!data)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Null pointer for service " + service + " of product " + std::to_string(mId) +
                                           " of type " + PrintableText(GetProductType()));
        return false;
    }
    // Registered while the Use holds the measurement, so it cannot be deleted between the lookup
    // and the registration.
    data->RegisterListener(listener);
    std::ostringstream address;
    // The listener is identified in the log by its address.
    address << static_cast<const void*>(listener);
    LoggerManager::LogDebugMessage(gscModule, where,
                                   "Listener " + address.str() + " registered to service " + service + " of product " +
                                       std::to_string(mId) + " of type " + PrintableText(GetProductType()));
    return true;
}

bool VirtualProduct::UnRegisterMeToYourSystemDataOfType(CoreModule::SystemDataListener* listener, int channel,
                                                        uint16_t id)
{
    bool found = false;
    const SystemDataRegistry::Use data = mSystemDataRegistry.Acquire(channel, id, found);
    // Missing and null entries both give false, without a log line.
    if (!data)
    {
        return false;
    }
    data->UnregisterListener(listener);
    return true;
}

} // namespace ProductModule
