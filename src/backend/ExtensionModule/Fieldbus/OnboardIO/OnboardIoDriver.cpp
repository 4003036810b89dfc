/*
 * Turns on-board input reports from the controller into raw data on the product containers that
 * subscribed to them. The "IO" handler of ExtensionMI calls UpdateLocalInput, which finds the one
 * container filed for that input type in mContainerMap, stages the converted value on it and calls
 * the async callback. Request files and removes containers, and the renewal methods move a filed
 * container to another input; each change tells the controller to start or stop reporting through
 * RegisterProductOnOnboardIo. mMutex guards the map, the modes and the callback. The driver is
 * stored in ExtensionMI from construction until destruction.
 */
#include "ExtensionModule/Fieldbus/OnboardIO/OnboardIoDriver.h"

#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/PeerText.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/Fieldbus/FieldbusPlugin.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

using CommunicationModule::QuotedPeerText;

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const Log::eLogModuleType gscModule = Log::LOG_EXTENSION_MODULE;
const char* const gscName = "ONBOARDIO";
const char* const gscVersion = "1.1";
// Reported as the engine version, which LoadExtension accepts only when it is not older than the
// application's own version.
const char* const gscEngineVersion = "1.8.7";
const int gscDefaultIdentifier = -1;
// "= = ", a no-break space, "NULL!".
const char* const gscNullContainer = "wContainerItr->second = = \xc2\xa0NULL!";

// A type counts as an input when OnboardIoSuffix gives a suffix for it; the renewal methods refuse
// any other.
bool IsInput(int aType) { return OnboardIoSuffix(aType) != nullptr; }

// A renewal onto an input that another container holds.
std::string TakenText(eOnboardIoType aType)
{
    return "A request for I/O " + std::to_string(aType) +
           " has already been subscribed and cannot be subscribed again!";
}
} // namespace

OnboardIoDriver::OnboardIoDriver()
    : mDefaultFunctionalMode(ASYNCHRONOUS), mCurrentFunctionalMode(ASYNCHRONOUS),
      mDefaultSettings(gscDefaultIdentifier, gscName), mCurrentSettings(gscDefaultIdentifier, gscName),
      mAsyncRequestCallback(), mLastError(NO_ERROR), mContainerMap()
{
    // Known to the "IO" handler before the loader hands the driver over.
    ReturnToDefaultSettings();
}

OnboardIoDriver::~OnboardIoDriver()
{
    // Cleared before anything else, so the "IO" handler stops finding a driver that is being
    // destroyed.
    ExtensionMI::SetTheOnboardIoDriver(nullptr);
    // The containers stay their owners'; none of them stays queued for an answer
    // from a driver that is gone.
    std::vector<OnboardIoContainer*> subscribed;
    AsyncRequestCallbackFunction callback;
    {
        // The containers and the callback are copied under the lock; the callback then runs
        // without it, once per container with false.
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& entry : mContainerMap)
        {
            subscribed.push_back(entry.second);
        }
        callback = mAsyncRequestCallback;
    }
    if (callback)
    {
        for (OnboardIoContainer* container : subscribed)
        {
            callback(container, false);
        }
    }
}

// --- reports ----------------------------------------------------------------------

void OnboardIoDriver::UpdateLocalInput(eOnboardIoType aType, const std::string& arValueString)
{
    // Capturing arValueString by reference holds because UpdateInput runs the encoder before it
    // returns. Each pair of types shares one encoder, and any other type is logged and counts as a
    // failed update.
    UpdateInput(aType, [this, aType, &arValueString](OnboardIoContainer* apContainer) {
        switch (aType)
        {
        case ONBOARDIO_DIGITAL_INPUT_PULSE1:
        case ONBOARDIO_DIGITAL_INPUT_PULSE2: return UpdateDigitalPulseInput(apContainer, arValueString);
        case ONBOARDIO_ANALOG_INPUT1:
        case ONBOARDIO_ANALOG_INPUT2: return UpdateLevelInput(apContainer, arValueString);
        case ONBOARDIO_TEMPERATURE_INTERNAL:
        case ONBOARDIO_TEMPERATURE_PT100: return UpdateTemperaturInput(apContainer, arValueString);
        default:
            Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "UpdateLocalInput"), "Unknown I/O type!");
            return false;
        }
    });
}

void OnboardIoDriver::UpdateLocalInput(eOnboardIoType aType, bool aValueBool)
{
    // Only status types take a bool; any other type is logged and counts as a failed update.
    UpdateInput(aType, [this, aType, aValueBool](OnboardIoContainer* apContainer) {
        if (IsOnboardIoStatus(aType))
        {
            return UpdateDigitalStatusInput(apContainer, aValueBool);
        }
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "UpdateLocalInput"), "Unknown I/O type!");
        return false;
    });
}

template <typename Encode>
void OnboardIoDriver::UpdateInput(eOnboardIoType aType, Encode aEncode)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateLocalInput");
    // The lock is held through lookup, encoding and the callback, so a container cannot be
    // unsubscribed or moved while its report is staged and announced.
    std::lock_guard<std::mutex> lock(mMutex);
    ContainerMapType::iterator found = mContainerMap.find(aType);
    if (found == mContainerMap.end())
    {
        // Nobody uses this input: the controller stops reporting it.
        ExtensionMI::RegisterProductOnOnboardIo(aType, false);
        Log::LogErrorMessage(gscModule, where,
                             "No subscription available for digital input pulse " + std::to_string(aType) +
                                 " => Force unregistration from controller!");
        return;
    }
    if (found->second == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, gscNullContainer);
        return;
    }
    // A failed conversion stages nothing and skips the callback.
    if (!aEncode(found->second))
    {
        Log::LogErrorMessage(gscModule, where, "Unable to update onboardio with result!");
        return;
    }
    if (mAsyncRequestCallback)
    {
        // Called with true after a report is staged, whereas the destructor and an unsubscription
        // pass false.
        mAsyncRequestCallback(found->second, true);
    }
}

bool OnboardIoDriver::UpdateDigitalPulseInput(OnboardIoContainer* apContainer, const std::string& arValueString)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateDigitalPulseInput");
    int count = 0;
    try
    {
        // std::stoi throws for text with no leading number or for a value beyond int, and both are
        // caught below. Trailing text is ignored, so "12abc" reads as 12.
        count = std::stoi(arValueString);
    }
    catch (const std::exception& error)
    {
        Log::LogErrorMessage(gscModule, where,
                             "Unable to convert digital pulse input value '" + QuotedPeerText(arValueString) +
                                 "' to int: " + error.what());
        return false;
    }
    // The cast only affects the log line: a count of -1 prints as 4294967295.
    Log::LogDebugMessage(gscModule, where, "Raw pulse count: " + std::to_string(static_cast<uint32_t>(count)));
    // A count still waiting for its product is added to, never replaced.
    if (!apContainer->StageCount(static_cast<int32_t>(count)))
    {
        Log::LogWarnMessage(gscModule, where,
                            "Pulse counts waiting for delivery exceed the 32-bit range: held at "
                            "the limit");
    }
    return true;
}

bool OnboardIoDriver::UpdateDigitalStatusInput(OnboardIoContainer* apContainer, bool aValueBool)
{
    const unsigned char status = aValueBool ? 1 : 0;
    Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "UpdateDigitalStatusInput"),
                         "Raw status: " + std::to_string(status));
    // One byte: 1 for true, 0 for false.
    apContainer->StageReport(CoreModule::RawData::UndecodedRawDataType{status});
    return true;
}

bool OnboardIoDriver::UpdateLevelInput(OnboardIoContainer* apContainer, const std::string& arValueString)
{
    // Level and temperature inputs differ only in scale, log label and whether the raw value is
    // logged.
    return StageScaled(apContainer, arValueString, gscLevelInputResolution, "UpdateLevelInput", "analog", true);
}

bool OnboardIoDriver::UpdateTemperaturInput(OnboardIoContainer* apContainer, const std::string& arValueString)
{
    return StageScaled(apContainer, arValueString, gscTemperaturInputResolution, "UpdateTemperaturInput", "temperatur",
                       false);
}

bool OnboardIoDriver::StageScaled(OnboardIoContainer* apContainer, const std::string& arValueString, double aScale,
                                  const char* apMethod, const char* apInput, bool aLogRaw)
{
    const std::string where = LoggingModule::LogLabel(this, apMethod);
    const std::string failure = std::string("Unable to convert ") + apInput + " input value '" +
                                QuotedPeerText(arValueString) + "' to double: ";
    float value = 0.0f;
    try
    {
        // std::stof throws for text with no number or beyond float range, and both are caught;
        // "inf" and "nan" parse and are refused by the range test below.
        value = std::stof(arValueString);
    }
    catch (const std::exception& error)
    {
        Log::LogErrorMessage(gscModule, where, failure + error.what());
        return false;
    }
    // Half away from zero; what does not fit 32 bits (or is no number) is dropped.
    const double scaled = std::round(static_cast<double>(value) * aScale);
    // A negated range test, so NaN, for which both comparisons are false, also fails. With a scale
    // of 10, "1.25" gives 12.5, rounded to 13, and "-1.25" gives -13.
    if (!(scaled >= std::numeric_limits<int32_t>::min() && scaled <= std::numeric_limits<int32_t>::max()))
    {
        Log::LogErrorMessage(gscModule, where, failure + (std::isnan(scaled) ? "not a number" : "out of range"));
        return false;
    }
    const int32_t raw = static_cast<int32_t>(scaled);
    if (aLogRaw)
    {
        Log::LogDebugMessage(gscModule, where, "Raw analog input: " + std::to_string(raw));
    }
    // Staged as the 32-bit encoding of the rounded value.
    apContainer->StageReport(OnboardIoContainer::EncodeInt32(raw));
    return true;
}

// --- subscriptions ----------------------------------------------------------------

OnboardIoDriver::ContainerMapType::iterator OnboardIoDriver::FindContainer(const OnboardIoContainer* apContainer)
{
    // The map is keyed by input type, so finding a container by its pointer scans every entry.
    for (ContainerMapType::iterator entry = mContainerMap.begin(); entry != mContainerMap.end(); ++entry)
    {
        if (entry->second == apContainer)
        {
            return entry;
        }
    }
    return mContainerMap.end();
}

eFieldbusErrorType OnboardIoDriver::Request(IContainer* apRequest)
{
    const std::string where = LoggingModule::LogLabel(this, "Request");
    // Only on-board containers are accepted; any other container type gets NOT_SUPPORTED.
    OnboardIoContainer* container = dynamic_cast<OnboardIoContainer*>(apRequest);
    if (container == nullptr)
    {
        Log::LogWarnMessage(gscModule, where, "Unsupported type of request!");
        return NOT_SUPPORTED;
    }
    const bool subscribe = container->IsSubscription();
    const std::string refusal = "A request for I/O " + std::to_string(container->GetType()) + " ";
    eOnboardIoType released = ONBOARDIO_NONE;
    AsyncRequestCallbackFunction callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ContainerMapType::iterator filed = FindContainer(container);
        if (subscribe)
        {
            // One subscription per input, and a container subscribes once.
            if (filed != mContainerMap.end() || mContainerMap.count(container->GetType()) != 0)
            {
                Log::LogWarnMessage(gscModule, where,
                                    refusal + "has already been subscribed and cannot be subscribed again!");
                return BAD_PARAMETERS;
            }
            // Filed and announced to the controller while the lock is held, so a report for this
            // input finds the container.
            mContainerMap[container->GetType()] = container;
            ExtensionMI::RegisterProductOnOnboardIo(container->GetType(), true);
        }
        else
        {
            // Found where it is filed, which a renewal may have changed.
            if (filed == mContainerMap.end())
            {
                Log::LogWarnMessage(gscModule, where,
                                    refusal + "has never been subscribed and cannot be unsubscribed!");
                return BAD_PARAMETERS;
            }
            // The filed type is read before the erase because the iterator is invalid afterwards,
            // and it may differ from the container's own type.
            released = filed->first;
            ExtensionMI::RegisterProductOnOnboardIo(released, false);
            mContainerMap.erase(filed);
            // Copied under the lock and called after its release; a subscription runs no callback.
            callback = mAsyncRequestCallback;
        }
    }
    if (subscribe)
    {
        Log::LogInformationMessage(gscModule, where,
                                   "Set the container for I/O type " + std::to_string(container->GetType()));
        return NO_ERROR;
    }
    // Out of the server's queue before the owner may free it.
    if (callback)
    {
        callback(container, false);
    }
    Log::LogInformationMessage(gscModule, where, "Reset the container for I/O type " + std::to_string(released));
    return NO_ERROR;
}

void OnboardIoDriver::RenewRegistration(int aOldType, int aNewType)
{
    const std::string where = LoggingModule::LogLabel(this, "RenewRegistration");
    // Same type: nothing is sent to the controller.
    if (aOldType == aNewType)
    {
        return;
    }
    if (!IsInput(aNewType))
    {
        Log::LogWarnMessage(gscModule, where, "Unknown I/O type!");
        return;
    }
    const eOnboardIoType newType = static_cast<eOnboardIoType>(aNewType);
    std::lock_guard<std::mutex> lock(mMutex);
    // The old type is not checked as an input; RegisterProductOnOnboardIo does nothing for a type
    // that names none.
    const ContainerMapType::iterator previous = mContainerMap.find(static_cast<eOnboardIoType>(aOldType));
    // Refused only when a container holds the old type and the new one is taken. With no container
    // on the old type, the controller is still told to switch inputs and the map is left as it is.
    if (previous != mContainerMap.end() && mContainerMap.count(newType) != 0)
    {
        // The other input's subscriber keeps it; this one stays where it is.
        Log::LogWarnMessage(gscModule, where, TakenText(newType));
        return;
    }
    // Both controller messages go out with the lock held, stop before start.
    ExtensionMI::RegisterProductOnOnboardIo(static_cast<eOnboardIoType>(aOldType), false);
    ExtensionMI::RegisterProductOnOnboardIo(newType, true);
    if (previous != mContainerMap.end())
    {
        MoveEntry(previous, newType);
    }
}

bool OnboardIoDriver::RenewSubscription(const OnboardIoContainer* apContainer, eOnboardIoType aNewType)
{
    const std::string where = LoggingModule::LogLabel(this, "RenewSubscription");
    if (!IsInput(aNewType))
    {
        Log::LogWarnMessage(gscModule, where, "Unknown I/O type!");
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    const ContainerMapType::iterator filed = FindContainer(apContainer);
    if (filed == mContainerMap.end())
    {
        Log::LogWarnMessage(gscModule, where, "The container holds no subscription and cannot be renewed!");
        return false;
    }
    // Already on the requested input: success with no controller messages.
    if (filed->first == aNewType)
    {
        return true;
    }
    if (mContainerMap.count(aNewType) != 0)
    {
        Log::LogWarnMessage(gscModule, where, TakenText(aNewType));
        return false;
    }
    // Every refusal is checked before the controller is told anything, so a refused renewal sends
    // no message.
    ExtensionMI::RegisterProductOnOnboardIo(filed->first, false);
    ExtensionMI::RegisterProductOnOnboardIo(aNewType, true);
    MoveEntry(filed, aNewType);
    return true;
}

void OnboardIoDriver::MoveEntry(ContainerMapType::iterator aEntry, eOnboardIoType aNewType)
{
    // The pointer is copied before the erase because the iterator is invalid afterwards; the
    // caller holds mMutex.
    OnboardIoContainer* container = aEntry->second;
    mContainerMap.erase(aEntry);
    mContainerMap[aNewType] = container;
}

// --- the driver interface ---------------------------------------------------------

eFieldbusErrorType OnboardIoDriver::Initialize(FieldbusSettings /*aSettings*/)
{
    // The settings are ignored. Both modes are forced to asynchronous and this driver is stored in
    // ExtensionMI; any std::exception on the way is reported as BAD_PARAMETERS.
    try
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDefaultFunctionalMode = ASYNCHRONOUS;
            mCurrentFunctionalMode = ASYNCHRONOUS;
        }
        ExtensionMI::SetTheOnboardIoDriver(this);
    }
    catch (const std::exception& error)
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Initialize"),
                             std::string("Exception raised: ") + error.what());
        return BAD_PARAMETERS;
    }
    return NO_ERROR;
}

// Re-runs Initialize, so it also stores this driver in ExtensionMI again.
eFieldbusErrorType OnboardIoDriver::ReturnToDefaultSettings() { return Initialize(mDefaultSettings); }

eFieldbusErrorType OnboardIoDriver::Activate() { return NO_ERROR; }

// The name given at construction.
const std::string OnboardIoDriver::GetName() const { return mCurrentSettings.GetName(); }

// The engine version, not gscVersion.
const std::string OnboardIoDriver::GetVersion() const { return gscEngineVersion; }

// No statistics are kept, so every request is answered false.
bool OnboardIoDriver::GetStatisticRecord(std::map<int, std::map<eStatisticIdentifier, unsigned int>>& /*aList*/,
                                         int /*aIdentifier*/, eStatisticIdentifier /*aStatId*/)
{
    return false;
}

eFieldbusErrorType OnboardIoDriver::ResetStatisticRecord(int /*aIdentifier*/) { return NO_ERROR; }

eFieldbusErrorType OnboardIoDriver::GetLastError() const { return mLastError; }

eFieldbusErrorType OnboardIoDriver::ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAsyncRequestCallback = aCallback;
    return NO_ERROR;
}

eFieldbusErrorType OnboardIoDriver::ConnectErrorCallback(CallbackFunction /*aCallback*/) { return NOT_SUPPORTED; }

IFieldbusDriver::eFunctionalMode OnboardIoDriver::GetDefaultFunctionalMode() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDefaultFunctionalMode;
}

IFieldbusDriver::eFunctionalMode OnboardIoDriver::GetFunctionalMode() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCurrentFunctionalMode;
}

// The mode stays asynchronous; any change is refused.
eFieldbusErrorType OnboardIoDriver::SetFunctionalMode(eFunctionalMode /*aMode*/) { return NOT_SUPPORTED; }

const FieldbusSettings OnboardIoDriver::GetCurrentSettings() { return mCurrentSettings; }

void OnboardIoDriver::AutotestYou() {}

int OnboardIoDriver::GetActiveRequestNumber()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // One active request per subscribed input.
    return static_cast<int>(mContainerMap.size());
}

void OnboardIoDriver::ProcessDirectAccess(eDirectOperation /*aOperation*/,
                                          CommunicationModule::InterprocessMessage& /*arIpcMessage*/,
                                          FieldbusCallbackType /*aCallback*/)
{
}

bool OnboardIoDriver::ProcessCommand(ConfigurationModule::DictionnaryType& /*arParam*/,
                                     std::function<void(bool, std::string)> /*aCallback*/)
{
    return false;
}

extern "C" {

// Exported with C linkage so the loader can look these up by plain names;
// GetExtensionModuleVersion is the value LoadExtension checks against the application version.
std::string GetExtensionName() { return gscName; }

std::string GetExtensionVersion() { return gscVersion; }

std::string GetExtensionModuleVersion() { return gscEngineVersion; }

bool RegisterExtension(ExtensionManager& aExtensionManager, int aIdentifier)
{
    // The driver's constructor already stores it in ExtensionMI; the result says whether the
    // fieldbus server took it.
    return RegisterFieldbusDriver<OnboardIoDriver>(aExtensionManager, aIdentifier, gscName);
}
}

} // namespace ExtensionModule
