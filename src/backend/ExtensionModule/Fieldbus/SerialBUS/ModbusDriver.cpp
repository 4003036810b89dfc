/*
 * Implements a serial-line fieldbus driver as a loadable plug-in. Requests arrive as containers
 * and are turned into request blocks on the add or remove queues of SerialBusCore. The bus thread
 * calls ModbusResponseNotification, which drains the response queue and writes each answer back
 * into its container between two calls of the asynchronous callback. mMutex guards the
 * pending-request map, the identifier counter, the time-sync subscription, the callbacks and the
 * driver's own containers; mSettingsMutex guards only the settings in force. Initialize must have
 * accepted settings once before Activate starts the core. Command steps and direct accesses use
 * containers the driver creates and frees after their single answer.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusDriver.h"

#include "CommunicationModule/InterprocessMessage.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/Fieldbus/FieldbusPlugin.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_EXTENSION_MODULE;
const char* const gscName = "SERIALBUS";
const char* const gscVersion = "2.0";
const char* const gscEngineVersion = "1.8.7";
// Smallest timeout handed to the core: ConfigureLine raises any lower configured value to it, so
// 0.1 becomes 0.25.
const float gscMinimumTimeout = 0.25f;
} // namespace

// Settings start with identifier -1, which Activate and the restore path in Initialize read as "no
// settings accepted yet".
ModbusDriver::ModbusDriver()
    : mActivated(false), mDefaultFunctionalMode(ASYNCHRONOUS), mCurrentFunctionalMode(ASYNCHRONOUS),
      mCurrentSettings(-1, gscName), mAsyncRequestCallback(), mLastError(NO_ERROR), mModbusCore(), mContainerMap(),
      mUniqueRequestMap(), mIdentifier(0), mpAddRequestQ(nullptr), mpRemoveRequestQ(nullptr), mpResponseQ(nullptr),
      mDelivering(false), mDeliveringId(0), mDeliveryWithdrawn(false)
{
    // Cached once: every request and answer path goes through these pointers instead of asking the
    // core again.
    mpAddRequestQ = mModbusCore.GetAddRequestQptr();
    mpRemoveRequestQ = mModbusCore.GetRemoveRequestQptr();
    mpResponseQ = mModbusCore.GetResponseQptr();
}

ModbusDriver::~ModbusDriver()
{
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        mCurrentSettings.ClearSettings();
    }
    // Always: the bus thread calls back into this object until it has ended.
    mModbusCore.Deactivate();

    // Both are copied under the lock because the callback and ReleaseOwnContainer lock mMutex
    // themselves, and containers leave mOwnContainers while this loop runs.
    std::set<ModbusContainer*> own;
    AsyncRequestCallbackFunction callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        own = mOwnContainers;
        callback = mAsyncRequestCallback;
    }
    for (ModbusContainer* container : own)
    {
        // Out of the server's queue first; a result callback of it that is running
        // frees it itself.
        if (callback)
        {
            callback(container, false);
        }
        bool stillOwned = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Checked again after the callback: a result callback that ran meanwhile has already
            // erased and freed the container, so it must not be touched.
            stillOwned = mOwnContainers.count(container) != 0;
        }
        if (stillOwned)
        {
            // Never answered, and now never will be: its caller still hears of it,
            // once. The callback frees the container.
            container->SetRequestError(DRIVER_ERROR);
            // ResultCallback runs the function set in RequestOwnOneShot, which hands the error to
            // its answer function and ends in ReleaseOwnContainer.
            container->ResultCallback();
        }
    }
}

eFieldbusErrorType ModbusDriver::Initialize(FieldbusSettings aSettings)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    // The driver only works asynchronously, whatever mode was asked before.
    mDefaultFunctionalMode = ASYNCHRONOUS;
    mCurrentFunctionalMode = ASYNCHRONOUS;
    // A running core is stopped while the line is reconfigured and started again at the end,
    // whether the new settings were accepted or not.
    const bool wasRunning = mActivated;
    if (wasRunning)
    {
        mModbusCore.Deactivate();
        mActivated = false;
    }

    bool lineTried = false;
    const eFieldbusErrorType result = ConfigureLine(aSettings, where, lineTried);
    if (result == NO_ERROR)
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        // New settings become current only once the line has accepted them.
        mCurrentSettings = aSettings;
    }
    else if (lineTried)
    {
        // Refused settings leave those in force, and the line with them: it was closed
        // to try the new ones, so it is opened again as it was.
        FieldbusSettings inForce(-1, gscName);
        {
            std::lock_guard<std::mutex> lock(mSettingsMutex);
            inForce = mCurrentSettings;
        }
        bool ignored = false;
        // Identifier -1 means no settings were ever accepted, so there is no earlier line to
        // reopen.
        if (inForce.GetIdentifier() != -1)
        {
            if (ConfigureLine(inForce, where, ignored) == NO_ERROR)
            {
                Log::LogInformationMessage(gscModule, where, "Settings refused: the line keeps the settings in force");
            }
            else
            {
                Log::LogErrorMessage(gscModule, where,
                                     "Settings refused, and the line of the settings in force could not be opened "
                                     "again: it is opened by its name later");
            }
        }
    }

    if (wasRunning)
    {
        // mActivated takes the core's answer here, so a restart that fails leaves the driver
        // marked inactive.
        mActivated = mModbusCore.Activate();
    }
    return result;
}

eFieldbusErrorType ModbusDriver::ConfigureLine(FieldbusSettings aSettings, const std::string& arWhere,
                                               bool& arLineTried)
{
    // Every key is required; the first missing one returns BAD_PARAMETERS before the line is
    // touched, so arLineTried stays false.
    const char* const mandatory[] = {"serialPort", "baudRate", "dataLength", "stopBits",
                                     "parity",     "timeout",  "nbRetry"};
    std::map<std::string, std::string> values;
    for (const char* key : mandatory)
    {
        std::string value;
        if (!aSettings.GetSettingValue(key, value))
        {
            Log::LogErrorMessage(gscModule, arWhere, "Missing mandatory settings");
            return BAD_PARAMETERS;
        }
        values[key] = value;
    }

    // std::stoi and std::stof throw on text that does not convert or is out of range; the catch
    // below turns that into BAD_PARAMETERS.
    try
    {
        bool debug = false;
        std::string debugText;
        if (aSettings.GetSettingValue("debug", debugText))
        {
            // Any non-zero integer turns debugging on; text such as "yes" throws and refuses the
            // whole configuration.
            debug = std::stoi(debugText) != 0;
        }
        const int baudRate = std::stoi(values["baudRate"]);
        const int dataLength = std::stoi(values["dataLength"]);
        const int stopBits = std::stoi(values["stopBits"]);
        // Only the first character is passed, so "Even" gives 'E'; an empty text gives '\0'.
        const char parity = values["parity"].empty() ? '\0' : values["parity"][0];
        float timeout = std::stof(values["timeout"]);
        // std::stof accepts "inf" and "nan", which the clamp below would not handle sensibly, so
        // they are refused here.
        if (!std::isfinite(timeout))
        {
            throw std::invalid_argument("timeout not finite");
        }
        // Written as a negated comparison so that any value below the minimum, negative ones
        // included, is raised to it.
        if (!(timeout >= gscMinimumTimeout))
        {
            timeout = gscMinimumTimeout;
        }
        const int8_t retries = static_cast<int8_t>(std::stoi(values["nbRetry"]));

        // Set just before the core is called: from here the old line may be closed, and Initialize
        // uses this flag to decide whether to reopen it.
        arLineTried = true;
        // The core calls this lambda on the bus thread after each block, so answers reach
        // ModbusResponseNotification without polling.
        if (!mModbusCore.Initialize([this]() { ModbusResponseNotification(); }, values["serialPort"], baudRate, parity,
                                    dataLength, stopBits, timeout, retries, debug))
        {
            Log::LogErrorMessage(gscModule, arWhere, "Modbus core intialization failed: Bad parameters");
            return BAD_PARAMETERS;
        }
    }
    catch (const std::exception& e)
    {
        Log::LogErrorMessage(gscModule, arWhere, std::string("Exception raised: ") + e.what());
        return BAD_PARAMETERS;
    }
    return NO_ERROR;
}

eFieldbusErrorType ModbusDriver::ReturnToDefaultSettings() { return NOT_SUPPORTED; }

eFieldbusErrorType ModbusDriver::Activate()
{
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        // Only an Initialize that succeeded replaces the -1 identifier.
        if (mCurrentSettings.GetIdentifier() == -1)
        {
            return UNINITIALIZED_FIELDBUS;
        }
    }
    // The core's result is kept in mActivated, which Initialize uses to decide on a restart; the
    // return value reflects only the settings check.
    mActivated = mModbusCore.Activate();
    return NO_ERROR;
}

const std::string ModbusDriver::GetName() const
{
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    return mCurrentSettings.GetName();
}

const std::string ModbusDriver::GetVersion() const { return gscVersion; }

bool ModbusDriver::GetStatisticRecord(std::map<int, std::map<eStatisticIdentifier, unsigned int>>& aList,
                                      int aIdentifier, eStatisticIdentifier aStatId)
{
    return mModbusCore.GetStatistics(aList, aIdentifier, aStatId);
}

eFieldbusErrorType ModbusDriver::ResetStatisticRecord(int aIdentifier)
{
    // A statistics record the core does not accept is reported as BAD_PARAMETERS.
    return mModbusCore.ResetStatistics(aIdentifier) ? NO_ERROR : BAD_PARAMETERS;
}

eFieldbusErrorType ModbusDriver::GetLastError() const { return mLastError; }

std::string ModbusDriver::RequestLabel() { return LoggingModule::LogLabel(this, "Request"); }

void ModbusDriver::LogRequestInfo(const char* apText)
{
    // The label is built only when information lines are written.
    if (Log::IsLogActive(gscModule, Log::LOG_LEVEL_INFO))
    {
        Log::LogInformationMessage(gscModule, RequestLabel(), apText);
    }
}

eFieldbusErrorType ModbusDriver::Request(IContainer* apRequest)
{
    if (apRequest == nullptr)
    {
        Log::LogErrorMessage(gscModule, RequestLabel(), "No request container");
        return BAD_PARAMETERS;
    }
    // Only ModbusContainer requests are understood; any other IContainer is NOT_SUPPORTED.
    ModbusContainer* container = dynamic_cast<ModbusContainer*>(apRequest);
    if (container == nullptr)
    {
        Log::LogErrorMessage(gscModule, RequestLabel(), "Unknown type of request");
        return NOT_SUPPORTED;
    }

    ModbusBlockRequest block;
    // A snapshot used to build the block; Register stamps the final identifier under the lock.
    const uint64_t identifier = [this]() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mIdentifier;
    }();
    switch (container->GetContainerRequestType())
    {
    case MODBUS_REQ_DIAG_READ:
    case MODBUS_REQ_IDENT_READ:
        if (!block.SetDiagFromContainer(identifier, *container))
        {
            Log::LogWarnMessage(gscModule, RequestLabel(), "Failed to set request block from container");
            return BAD_PARAMETERS;
        }
        return Register(block, *container, "Added new request to modbus core",
                        "Failed to add new request to modbus core : duplicated identifier");
    case MODBUS_REQ_DATA_CYCLIC_READ:
    case MODBUS_REQ_DATA_LONG_TIME_READ:
    case MODBUS_REQ_DATA_INSTANTANEOUS_READ:
    case MODBUS_REQ_DATA_INSTANTANEOUS_WRITE:
        if (!block.SetReadWriteFromContainer(identifier, *container))
        {
            Log::LogWarnMessage(gscModule, RequestLabel(), "Failed to set request block from container");
            return BAD_PARAMETERS;
        }
        return Register(block, *container, "Added new request to modbus core",
                        "Failed to add new request to modbus core : duplicated identifier");
    // Built by the same builder as the data requests and differs only in its log texts.
    case MODBUS_REQ_TIME_WRITE:
        if (!block.SetReadWriteFromContainer(identifier, *container))
        {
            Log::LogWarnMessage(gscModule, RequestLabel(), "Failed to set request block from container");
            return BAD_PARAMETERS;
        }
        return Register(block, *container, "Added new time write request to modbus core",
                        "Failed to add new time write request to modbus core : duplicated identifier");
    case MODBUS_REQ_REMOVE: return Withdraw(*container);
    case MODBUS_REQ_BROADCAST_TIME_SYNC: return Subscribe(*container);
    case MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC: return Unsubscribe();
    default: Log::LogErrorMessage(gscModule, RequestLabel(), "Unknown type of request"); return NOT_SUPPORTED;
    }
}

eFieldbusErrorType ModbusDriver::Register(ModbusBlockRequest& arBlock, ModbusContainer& arContainer,
                                          const char* apAddedText, const char* apDuplicateText)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Refused when the counter's current value is already pending, so two containers never
        // share an identifier.
        if (mContainerMap.count(mIdentifier) != 0)
        {
            Log::LogWarnMessage(gscModule, RequestLabel(), apDuplicateText);
            return DRIVER_ERROR;
        }
        // Stamped here: another caller may have taken the identifier the block was built with.
        arBlock.SetModbusIdentification(arBlock.GetModbusFunctionCode(), mIdentifier, arBlock.GetModbusIdentifier());
        // Withdraw finds the container again through this identifier.
        arContainer.SetFieldbusRequestId(mIdentifier);
        mContainerMap[mIdentifier] = &arContainer;
        // Incremented only after a successful registration, so a refused request consumes no
        // identifier.
        ++mIdentifier;
        // Queued under the lock, so a withdrawal can never overtake its own request.
        mpAddRequestQ->SetData(arBlock);
    }
    // The core is woken after mMutex is released.
    mModbusCore.NewRequestsQueued();
    LogRequestInfo(apAddedText);
    return NO_ERROR;
}

void ModbusDriver::WaitForDelivery(std::unique_lock<std::mutex>& arLock, uint64_t aIdentifier)
{
    // Returns at once unless this very request is being delivered. Setting mDeliveryWithdrawn
    // makes the bus thread skip the final result callback, and wait releases mMutex so the bus
    // thread can clear mDelivering.
    if (mDelivering && mDeliveringId == aIdentifier)
    {
        mDeliveryWithdrawn = true;
        mDeliveryDone.wait(arLock, [this, aIdentifier]() { return !(mDelivering && mDeliveringId == aIdentifier); });
    }
}

eFieldbusErrorType ModbusDriver::Withdraw(ModbusContainer& arContainer)
{
    const uint64_t identifier = arContainer.GetFieldbusRequestId();
    AsyncRequestCallbackFunction callback;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto it = mContainerMap.find(identifier);
        // Both the identifier and the pointer must match, so a container carrying another
        // request's identifier cannot remove that request.
        if (it == mContainerMap.end() || it->second != &arContainer)
        {
            lock.unlock();
            Log::LogWarnMessage(gscModule, RequestLabel(), "Could not find reference to request to remove");
            return DRIVER_ERROR;
        }
        // Erased first so that any later answer for this identifier is dropped by
        // ModbusResponseNotification.
        mContainerMap.erase(it);
        uint64_t removed = identifier;
        mpRemoveRequestQ->SetData(removed);
        WaitForDelivery(lock, identifier);
        callback = mAsyncRequestCallback;
    }
    mModbusCore.NewRequestsQueued();
    if (callback)
    {
        // Takes the container out of the server's queue; after this it is never written or queued
        // again by the driver.
        callback(&arContainer, false);
    }
    LogRequestInfo("Removed request from modbus core");
    return NO_ERROR;
}

eFieldbusErrorType ModbusDriver::Subscribe(ModbusContainer& arContainer)
{
    const char* added = nullptr;
    eFieldbusErrorType result = NO_ERROR;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The pair holds the subscriber count and the identifier of the periodic request
        // registered for the first subscriber.
        auto entry = mUniqueRequestMap.find(MODBUS_REQ_BROADCAST_TIME_SYNC);
        if (entry != mUniqueRequestMap.end() && entry->second.first != 0)
        {
            // Already registered: one broadcast at once for the new subscriber, under
            // an identifier of its own.
            ModbusBlockRequest block;
            // This one-shot block is not put in mContainerMap, so ModbusResponseNotification drops
            // its answer; only the broadcast goes out.
            block.SetTimeSynchroFromContainer(mIdentifier, arContainer);
            block.SetRequestType(REQUEST_TYPE_INSTANTANEOUS);
            ++mIdentifier;
            mpAddRequestQ->SetData(block);
        }
        else
        {
            // The identifier is recorded before the block is built, with a count of 0 that the
            // increment below raises.
            mUniqueRequestMap[MODBUS_REQ_BROADCAST_TIME_SYNC] = std::make_pair(static_cast<uint16_t>(0), mIdentifier);
            ModbusBlockRequest block;
            if (!block.SetTimeSynchroFromContainer(mIdentifier, arContainer))
            {
                Log::LogWarnMessage(gscModule, RequestLabel(), "Failed to set request block from container");
                result = NOT_SUPPORTED;
            }
            else if (mContainerMap.count(mIdentifier) != 0)
            {
                Log::LogWarnMessage(gscModule, RequestLabel(),
                                    "Failed to add new request to modbus core : duplicated identifier");
                result = DRIVER_ERROR;
            }
            else
            {
                arContainer.SetFieldbusRequestId(mIdentifier);
                mContainerMap[mIdentifier] = &arContainer;
                ++mIdentifier;
                mpAddRequestQ->SetData(block);
                added = "Added new request of time synchro";
            }
        }
        // Raised on every call, failed ones included; Unsubscribe lowers it by one per call. For
        // example, two Subscribe calls give count 2, the first Unsubscribe leaves 1 and returns,
        // and the second reaches 0 and removes the periodic request.
        ++mUniqueRequestMap[MODBUS_REQ_BROADCAST_TIME_SYNC].first;
    }
    mModbusCore.NewRequestsQueued();
    if (added != nullptr)
    {
        LogRequestInfo(added);
    }
    return result;
}

eFieldbusErrorType ModbusDriver::Unsubscribe()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto entry = mUniqueRequestMap.find(MODBUS_REQ_BROADCAST_TIME_SYNC);
        // With no subscription, unsubscribing does nothing and succeeds.
        if (entry == mUniqueRequestMap.end() || entry->second.first == 0)
        {
            return NO_ERROR;
        }
        // The periodic request stays while other subscribers remain.
        if (--entry->second.first > 0)
        {
            return NO_ERROR;
        }
        uint64_t identifier = entry->second.second;
        // The entry stays in mUniqueRequestMap with count 0, so the next Subscribe registers a
        // fresh periodic request.
        if (mContainerMap.erase(identifier) == 0)
        {
            Log::LogWarnMessage(gscModule, RequestLabel(), "Could not find reference to request to remove");
            return DRIVER_ERROR;
        }
        mpRemoveRequestQ->SetData(identifier);
    }
    mModbusCore.NewRequestsQueued();
    LogRequestInfo("Removed request from modbus core");
    return NO_ERROR;
}

void ModbusDriver::ModbusResponseNotification()
{
    ModbusBlockResponse answer;
    // Drains every queued answer in one call.
    while (mpResponseQ->GetData(answer))
    {
        ModbusContainer* container = nullptr;
        std::shared_ptr<const AsyncRequestCallbackFunction> callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mContainerMap.find(answer.GetMainIdentifier());
            if (it == mContainerMap.end())
            {
                // Answers for withdrawn requests, or for broadcasts never put in the map, are
                // dropped; leaving the block releases the lock.
                continue;
            }
            container = it->second;
            // A one-shot request is done with its answer, failed or not: its block is
            // gone from the lists, and its owner may free it once answered.
            if (answer.GetRequestType() == REQUEST_TYPE_INSTANTANEOUS)
            {
                mContainerMap.erase(it);
            }
            // Marked under the same lock that found the container, so a concurrent Withdraw either
            // erased it first or sees this delivery and waits.
            mDelivering = true;
            mDeliveringId = answer.GetMainIdentifier();
            mDeliveryWithdrawn = false;
            // A shared copy: if ConnectAsyncRequestCallBack replaces the callback meanwhile, the
            // function in use stays alive until this answer ends.
            callback = mpSharedCallback;
        }

        // An earlier answer of a periodic request may still sit in the server's queue
        // or be in its result callback: take it out (waiting for the callback) before
        // the container is written again.
        if (callback)
        {
            (*callback)(container, false);
        }
        // A warning counts as TIMEOUT_ERROR; any other severity than none counts as FRAME_ERROR.
        if (answer.GetErrorSeverity() == ERROR_SEVERITY_NONE)
        {
            container->SetRequestError(NO_ERROR);
            // The response data is moved into the container, not copied.
            container->SetResults(answer.TakeResponseData());
        }
        else
        {
            container->SetRequestError(answer.GetErrorSeverity() == ERROR_SEVERITY_WARNING ? TIMEOUT_ERROR
                                                                                           : FRAME_ERROR);
        }
        bool withdrawn = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Read after the container was written: a withdrawal that came in during the write
            // keeps the container from being queued again.
            withdrawn = mDeliveryWithdrawn;
        }
        if (callback && !withdrawn)
        {
            (*callback)(container, true);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Cleared before notifying so a waiting Withdraw sees the delivery as ended when it
            // wakes.
            mDelivering = false;
        }
        mDeliveryDone.notify_all();
    }
}

eFieldbusErrorType ModbusDriver::RequestOwnOneShot(eModbusContainerRequestType aType,
                                                   const ModbusContainer::RequestParameterMapType& arParameters,
                                                   std::function<void(ModbusContainer&)> aAnswer)
{
    // Only requests that get exactly one answer are allowed here, since the container is freed
    // after that answer.
    if (aType != MODBUS_REQ_DATA_INSTANTANEOUS_READ && aType != MODBUS_REQ_DATA_INSTANTANEOUS_WRITE &&
        aType != MODBUS_REQ_TIME_WRITE)
    {
        return NOT_SUPPORTED;
    }
    // Empty when the driver is not owned by a shared_ptr; lock() then yields null and nothing is
    // kept alive.
    const std::weak_ptr<ModbusDriver> self = weak_from_this();
    ModbusContainer* container = new ModbusContainer(aType, [this, self, aAnswer](ModbusContainer* apAnswered) {
        // The answer may send a command's next step, whose caller may then hold the
        // last reference to the driver: the driver goes after this callback, not
        // inside it. (When it is already going, its destructor waits for us.)
        const std::shared_ptr<ModbusDriver> keep = self.lock();
        if (aAnswer)
        {
            aAnswer(*apAnswered);
        }
        // Last use of this function object: this frees the container with it.
        ReleaseOwnContainer(apAnswered);
    });
    for (const auto& parameter : arParameters)
    {
        container->AddRequestParameter(parameter.first, parameter.second);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Inserted before Request: an answer may arrive on the bus thread at once, and
        // ReleaseOwnContainer frees only containers found in this set.
        mOwnContainers.insert(container);
    }
    // Every refusal in Request happens before the block is queued, so deleting the container
    // afterwards cannot race with an answer.
    const eFieldbusErrorType result = Request(container);
    if (result != NO_ERROR)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOwnContainers.erase(container);
        }
        delete container;
    }
    return result;
}

void ModbusDriver::ReleaseOwnContainer(ModbusContainer* apContainer)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A container not in the set is not freed, so a container can never be freed twice.
        if (mOwnContainers.erase(apContainer) == 0)
        {
            return;
        }
    }
    delete apContainer;
}

eFieldbusErrorType ModbusDriver::ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Copied before aCallback is moved into the shared copy; an empty callback leaves
    // mpSharedCallback null, and the bus thread then calls nothing.
    mAsyncRequestCallback = aCallback;
    mpSharedCallback = aCallback ? std::make_shared<const AsyncRequestCallbackFunction>(std::move(aCallback)) : nullptr;
    return NO_ERROR;
}

eFieldbusErrorType ModbusDriver::ConnectErrorCallback(CallbackFunction /*aCallback*/) { return NOT_SUPPORTED; }

IFieldbusDriver::eFunctionalMode ModbusDriver::GetDefaultFunctionalMode() const { return ASYNCHRONOUS; }

IFieldbusDriver::eFunctionalMode ModbusDriver::GetFunctionalMode() const { return ASYNCHRONOUS; }

eFieldbusErrorType ModbusDriver::SetFunctionalMode(eFunctionalMode /*aMode*/) { return NOT_SUPPORTED; }

const FieldbusSettings ModbusDriver::GetCurrentSettings()
{
    std::lock_guard<std::mutex> lock(mSettingsMutex);
    return mCurrentSettings;
}

void ModbusDriver::AutotestYou()
{
    Log::LogInformationObjectMethod(gscModule, LoggingModule::LogLabel(this, "AutotestYou"));
}

int ModbusDriver::GetActiveRequestNumber()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Counts pending map entries: the periodic time-sync request is counted, the extra broadcasts
    // of later subscribers are not.
    return static_cast<int>(mContainerMap.size());
}

namespace
{
// Keys shared by direct-access messages, command steps and the answers built for both.
const char* const gscOperationKey = "operation";
const char* const gscSlaveKey = "productAddress";
const char* const gscRegisterKey = "registerAddress";
const char* const gscCountKey = "regDataLength";
const char* const gscValueKey = "regValue";

// Leaves arValue untouched when the key is absent.
bool Lookup(const ConfigurationModule::DictionnaryType& arStep, const char* apKey, std::string& arValue)
{
    const auto found = arStep.find(apKey);
    if (found == arStep.end())
    {
        return false;
    }
    arValue = found->second;
    return true;
}

// Why a direct access failed, for the peer that asked.
std::string FailureText(eFieldbusErrorType aError)
{
    switch (aError)
    {
    case TIMEOUT_ERROR: return "No answer from the slave";
    case FRAME_ERROR: return "The slave refused the request or its answer was invalid";
    default: return "The request was abandoned by the fieldbus driver";
    }
}
} // namespace

void ModbusDriver::ProcessDirectAccess(eDirectOperation aOperation,
                                       CommunicationModule::InterprocessMessage& arIpcMessage,
                                       FieldbusCallbackType aCallback)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessDirectAccess");
    const bool write = aOperation == DIRECT_WRITE_REGISTER;
    // Only register reads and writes are handled; other operations never reach the caller's
    // callback.
    if (aOperation != DIRECT_READ_REGISTER && !write)
    {
        Log::LogWarnMessage(gscModule, where, "Unhandled operation type");
        return;
    }
    int slave = 0;
    int address = 0;
    int count = 0;
    std::string value;
    bool complete = false;
    try
    {
        // Stops at the first missing value; the value is asked for only on a write.
        complete =
            arIpcMessage.GetValueFor(gscSlaveKey, &slave) && arIpcMessage.GetValueFor(gscRegisterKey, &address) &&
            arIpcMessage.GetValueFor(gscCountKey, &count) && (!write || arIpcMessage.GetValueFor(gscValueKey, &value));
    }
    catch (const std::exception& e)
    {
        // A parameter of another kind: refused like a missing one, never thrown on.
        Log::LogErrorMessage(gscModule, where, "Invalid parameters: " + PrintableText(e.what()));
        return;
    }
    if (!complete)
    {
        Log::LogErrorMessage(gscModule, where, "Missing parameters.");
        return;
    }

    // Numbers go to the container as decimal text, the form the block builders parse.
    ModbusContainer::RequestParameterMapType parameters = {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, std::to_string(slave)},
                                                           {MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(address)},
                                                           {MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(count)}};
    if (write)
    {
        parameters[MODBUS_REQ_PARAM_DATA_VALUE] = value;
    }
    // The block builders refuse a slave outside 1-247, an address or count outside
    // 0-65535, and a write whose values do not match its count: no frame is sent.
    const eFieldbusErrorType result =
        RequestOwnOneShot(write ? MODBUS_REQ_DATA_INSTANTANEOUS_WRITE : MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters,
                          [this, aCallback](ModbusContainer& arAnswered) { DirectAccessCB(&arAnswered, aCallback); });
    // On a refused request aCallback is never called; only the log reports it.
    if (result != NO_ERROR)
    {
        Log::LogErrorMessage(gscModule, where, "Request failed");
        return;
    }
    // For register 100 on slave 3 this reads "100 at address 3".
    const std::string target = std::to_string(address) + " at address " + std::to_string(slave);
    Log::LogInformationMessage(
        gscModule, where,
        write ? "Direct access: write value " +
                    QuotedText(value, CommunicationModule::InterprocessMessage::mscLoggedTextLimit) + " to register " +
                    target
              : "Direct access: read register " + target);
}

void ModbusDriver::DirectAccessCB(IContainer* apContainer, FieldbusCallbackType aCallback)
{
    // Checked for null before the cast so a missing container is ignored quietly.
    ModbusContainer* container = apContainer == nullptr ? nullptr : dynamic_cast<ModbusContainer*>(apContainer);
    if (container == nullptr)
    {
        return;
    }
    const std::string where = LoggingModule::LogLabel(this, "DirectAccessCB");
    ConfigurationModule::DictionnaryType answer;
    const std::pair<const char*, eModbusRequestParameterType> keys[] = {{gscSlaveKey, MODBUS_REQ_PARAM_SLAVE_ADDRESS},
                                                                        {gscRegisterKey, MODBUS_REQ_PARAM_DATA_ADDRESS},
                                                                        {gscCountKey, MODBUS_REQ_PARAM_DATA_LENGTH}};
    for (const auto& key : keys)
    {
        // Echoes the request's addresses back to the peer as text, one key each.
        container->GetRequestParameterValue(key.second, answer[key.first]);
    }

    const eFieldbusErrorType error = container->GetRequestError();
    std::string text;
    if (error != NO_ERROR)
    {
        // A failure is never answered like a success.
        const std::string reason = FailureText(error);
        answer["success"] = "false";
        answer["errorMessage"] = reason;
        Log::LogWarnMessage(gscModule, where,
                            "Direct access: request failed on register " + answer[gscRegisterKey] + " at address " +
                                answer[gscSlaveKey] + ": " + reason);
    }
    else if (ConvertRawDataToBytesString(container->GetResults(), text))
    {
        answer[gscValueKey] = text;
        Log::LogDebugMessage(gscModule, where, "Direct access: request response " + text);
    }
    else
    {
        Log::LogWarnMessage(gscModule, where, "Direct access: Empty request response");
    }
    if (aCallback)
    {
        aCallback(answer);
    }
}

bool ModbusDriver::ProcessCommand(ConfigurationModule::DictionnaryType& arParam,
                                  std::function<void(bool, std::string)> aCallback)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessCommand");
    std::string operation;
    // A missing operation leaves the text empty and is refused below as unhandled.
    Lookup(arParam, gscOperationKey, operation);
    eModbusContainerRequestType type = MODBUS_REQ_DATA_INSTANTANEOUS_READ;
    bool withValue = false;
    if (operation == "read")
    {
        type = MODBUS_REQ_DATA_INSTANTANEOUS_READ;
    }
    else if (operation == "write")
    {
        type = MODBUS_REQ_DATA_INSTANTANEOUS_WRITE;
        withValue = true;
        Log::LogInformationMessage(gscModule, where, "Write Command");
    }
    else if (operation == "writeTime")
    {
        type = MODBUS_REQ_TIME_WRITE;
        withValue = true;
        Log::LogInformationMessage(gscModule, where, "Write Time Command");
    }
    else
    {
        Log::LogWarnMessage(gscModule, where, "Unhandled operation type");
        return false;
    }

    std::string slave;
    std::string address;
    std::string count;
    std::string value;
    if (!Lookup(arParam, gscSlaveKey, slave) || !Lookup(arParam, gscRegisterKey, address) ||
        !Lookup(arParam, gscCountKey, count) || (withValue && !Lookup(arParam, gscValueKey, value)))
    {
        Log::LogErrorMessage(gscModule, where, "Missing parameters.");
        return false;
    }
    // The texts as the step gives them; the block builders check them. Step values
    // (passwords among them) never reach a log line.
    ModbusContainer::RequestParameterMapType parameters = {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, slave},
                                                           {MODBUS_REQ_PARAM_DATA_ADDRESS, address},
                                                           {MODBUS_REQ_PARAM_DATA_LENGTH, count}};
    if (withValue)
    {
        parameters[MODBUS_REQ_PARAM_DATA_VALUE] = value;
    }
    // A true result only means the request was queued; the answer reaches aCallback later on the
    // fieldbus server thread.
    if (RequestOwnOneShot(type, parameters, [this, aCallback](ModbusContainer& arAnswered) {
            ProcessCommandCB(&arAnswered, aCallback);
        }) != NO_ERROR)
    {
        Log::LogErrorMessage(gscModule, where, "Request failed");
        return false;
    }
    // Only reads are logged here, since writes are logged above without their values.
    if (type == MODBUS_REQ_DATA_INSTANTANEOUS_READ)
    {
        Log::LogInformationMessage(gscModule, where,
                                   "Command: read register " + PrintableText(address) + " at address " +
                                       PrintableText(slave));
    }
    return true;
}

void ModbusDriver::ProcessCommandCB(ModbusContainer* apContainer, std::function<void(bool, std::string)> aCallback)
{
    if (apContainer == nullptr || !aCallback)
    {
        return;
    }
    // Every failure, timeout or refusal, gives (false, "") with no reason.
    if (apContainer->GetRequestError() != NO_ERROR)
    {
        aCallback(false, "");
        return;
    }
    std::string text;
    // With no result bytes the text stays empty, so the caller gets (true, "").
    ConvertRawDataToBytesString(apContainer->GetResults(), text);
    aCallback(true, text);
}

bool ModbusDriver::ConvertRawDataToBytesString(const CoreModule::RawData::UndecodedRawDataType& arRawData,
                                               std::string& arData)
{
    if (arRawData.empty())
    {
        return false;
    }
    std::string text;
    // Up to three digits plus ", " per byte. For bytes 1 and 255 the text appended is "1, 255".
    text.reserve(arRawData.size() * 5);
    for (const unsigned char byte : arRawData)
    {
        if (!text.empty())
        {
            text += ", ";
        }
        text += std::to_string(static_cast<unsigned int>(byte));
    }
    // Appended, not assigned: whatever arData already held stays in front.
    arData += text;
    return true;
}

// Registrations are not renewed by this driver.
void ModbusDriver::RenewRegistration(int /*aOldType*/, int /*aNewType*/) {}

extern "C" {

std::string GetExtensionName() { return gscName; }

std::string GetExtensionVersion() { return gscVersion; }

std::string GetExtensionModuleVersion() { return gscEngineVersion; }

bool RegisterExtension(ExtensionManager& aExtensionManager, int aIdentifier)
{
    // Registers this driver type with the extension manager under the plug-in name.
    return RegisterFieldbusDriver<ModbusDriver>(aExtensionManager, aIdentifier, gscName);
}
}

} // namespace ExtensionModule
