#include "ExtensionModule/Fieldbus/SerialBUS/ModbusDriver.h"

#include "ExtensionModule/ExtensionManager.h"
#include "LoggingModule/LoggerManager.h"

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
const float gscMinimumTimeout = 0.25f;
} // namespace

ModbusDriver::ModbusDriver()
    : mActivated(false), mDefaultFunctionalMode(ASYNCHRONOUS), mCurrentFunctionalMode(ASYNCHRONOUS),
      mCurrentSettings(-1, gscName), mAsyncRequestCallback(), mLastError(NO_ERROR), mModbusCore(), mContainerMap(),
      mUniqueRequestMap(), mIdentifier(0), mpAddRequestQ(nullptr), mpRemoveRequestQ(nullptr), mpResponseQ(nullptr),
      mDelivering(false), mDeliveringId(0), mDeliveryWithdrawn(false)
{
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
            stillOwned = mOwnContainers.erase(container) != 0;
        }
        if (stillOwned)
        {
            delete container;
        }
    }
}

eFieldbusErrorType ModbusDriver::Initialize(FieldbusSettings aSettings)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    mDefaultFunctionalMode = ASYNCHRONOUS;
    mCurrentFunctionalMode = ASYNCHRONOUS;
    const bool wasRunning = mActivated;
    if (wasRunning)
    {
        mModbusCore.Deactivate();
        mActivated = false;
    }

    eFieldbusErrorType result = NO_ERROR;
    const char* const mandatory[] = {"serialPort", "baudRate", "dataLength", "stopBits",
                                     "parity",     "timeout",  "nbRetry"};
    std::map<std::string, std::string> values;
    for (const char* key : mandatory)
    {
        std::string value;
        if (!aSettings.GetSettingValue(key, value))
        {
            Log::LogErrorMessage(gscModule, where, "Missing mandatory settings");
            result = BAD_PARAMETERS;
            break;
        }
        values[key] = value;
    }

    if (result == NO_ERROR)
    {
        try
        {
            bool debug = false;
            std::string debugText;
            if (aSettings.GetSettingValue("debug", debugText))
            {
                debug = std::stoi(debugText) != 0;
            }
            const int baudRate = std::stoi(values["baudRate"]);
            const int dataLength = std::stoi(values["dataLength"]);
            const int stopBits = std::stoi(values["stopBits"]);
            const char parity = values["parity"].empty() ? '\0' : values["parity"][0];
            float timeout = std::stof(values["timeout"]);
            if (!(timeout >= gscMinimumTimeout))
            {
                timeout = gscMinimumTimeout;
            }
            const int8_t retries = static_cast<int8_t>(std::stoi(values["nbRetry"]));

            if (!mModbusCore.Initialize([this]() { ModbusResponseNotification(); }, values["serialPort"], baudRate,
                                        parity, dataLength, stopBits, timeout, retries, debug))
            {
                Log::LogErrorMessage(gscModule, where, "Modbus core intialization failed: Bad parameters");
                result = BAD_PARAMETERS;
            }
            else
            {
                std::lock_guard<std::mutex> lock(mSettingsMutex);
                mCurrentSettings = aSettings;
            }
        }
        catch (const std::exception& e)
        {
            Log::LogErrorMessage(gscModule, where, std::string("Exception raised: ") + e.what());
            result = BAD_PARAMETERS;
        }
    }

    if (wasRunning)
    {
        mActivated = mModbusCore.Activate();
    }
    return result;
}

eFieldbusErrorType ModbusDriver::ReturnToDefaultSettings() { return NOT_SUPPORTED; }

eFieldbusErrorType ModbusDriver::Activate()
{
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        if (mCurrentSettings.GetIdentifier() == -1)
        {
            return UNINITIALIZED_FIELDBUS;
        }
    }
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
    return mModbusCore.ResetStatistics(aIdentifier) ? NO_ERROR : BAD_PARAMETERS;
}

eFieldbusErrorType ModbusDriver::GetLastError() const { return mLastError; }

eFieldbusErrorType ModbusDriver::Request(IContainer* apRequest)
{
    const std::string where = LoggingModule::LogLabel(this, "Request");
    if (apRequest == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "No request container");
        return BAD_PARAMETERS;
    }
    ModbusContainer* container = dynamic_cast<ModbusContainer*>(apRequest);
    if (container == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "Unknown type of request");
        return NOT_SUPPORTED;
    }

    ModbusBlockRequest block;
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
            Log::LogWarnMessage(gscModule, where, "Failed to set request block from container");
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
            Log::LogWarnMessage(gscModule, where, "Failed to set request block from container");
            return BAD_PARAMETERS;
        }
        return Register(block, *container, "Added new request to modbus core",
                        "Failed to add new request to modbus core : duplicated identifier");
    case MODBUS_REQ_TIME_WRITE:
        if (!block.SetReadWriteFromContainer(identifier, *container))
        {
            Log::LogWarnMessage(gscModule, where, "Failed to set request block from container");
            return BAD_PARAMETERS;
        }
        return Register(block, *container, "Added new time write request to modbus core",
                        "Failed to add new time write request to modbus core : duplicated identifier");
    case MODBUS_REQ_REMOVE: return Withdraw(*container);
    case MODBUS_REQ_BROADCAST_TIME_SYNC: return Subscribe(*container);
    case MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC: return Unsubscribe();
    default: Log::LogErrorMessage(gscModule, where, "Unknown type of request"); return NOT_SUPPORTED;
    }
}

eFieldbusErrorType ModbusDriver::Register(ModbusBlockRequest& arBlock, ModbusContainer& arContainer,
                                          const char* apAddedText, const char* apDuplicateText)
{
    const std::string where = LoggingModule::LogLabel(this, "Request");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mContainerMap.count(mIdentifier) != 0)
        {
            Log::LogWarnMessage(gscModule, where, apDuplicateText);
            return DRIVER_ERROR;
        }
        // Stamped here: another caller may have taken the identifier the block was built with.
        arBlock.SetModbusIdentification(arBlock.GetModbusFunctionCode(), mIdentifier, arBlock.GetModbusIdentifier());
        arContainer.SetFieldbusRequestId(mIdentifier);
        mContainerMap[mIdentifier] = &arContainer;
        ++mIdentifier;
        // Queued under the lock, so a withdrawal can never overtake its own request.
        mpAddRequestQ->SetData(arBlock);
    }
    mModbusCore.NewRequestsQueued();
    Log::LogInformationMessage(gscModule, where, apAddedText);
    return NO_ERROR;
}

void ModbusDriver::WaitForDelivery(std::unique_lock<std::mutex>& arLock, uint64_t aIdentifier)
{
    if (mDelivering && mDeliveringId == aIdentifier)
    {
        mDeliveryWithdrawn = true;
        mDeliveryDone.wait(arLock, [this, aIdentifier]() { return !(mDelivering && mDeliveringId == aIdentifier); });
    }
}

eFieldbusErrorType ModbusDriver::Withdraw(ModbusContainer& arContainer)
{
    const std::string where = LoggingModule::LogLabel(this, "Request");
    const uint64_t identifier = arContainer.GetFieldbusRequestId();
    AsyncRequestCallbackFunction callback;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto it = mContainerMap.find(identifier);
        if (it == mContainerMap.end() || it->second != &arContainer)
        {
            lock.unlock();
            Log::LogWarnMessage(gscModule, where, "Could not find reference to request to remove");
            return DRIVER_ERROR;
        }
        mContainerMap.erase(it);
        uint64_t removed = identifier;
        mpRemoveRequestQ->SetData(removed);
        WaitForDelivery(lock, identifier);
        callback = mAsyncRequestCallback;
    }
    mModbusCore.NewRequestsQueued();
    if (callback)
    {
        callback(&arContainer, false);
    }
    Log::LogInformationMessage(gscModule, where, "Removed request from modbus core");
    return NO_ERROR;
}

eFieldbusErrorType ModbusDriver::Subscribe(ModbusContainer& arContainer)
{
    const std::string where = LoggingModule::LogLabel(this, "Request");
    std::string added;
    eFieldbusErrorType result = NO_ERROR;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto entry = mUniqueRequestMap.find(MODBUS_REQ_BROADCAST_TIME_SYNC);
        if (entry != mUniqueRequestMap.end() && entry->second.first != 0)
        {
            // Already registered: one broadcast at once for the new subscriber, under
            // an identifier of its own.
            ModbusBlockRequest block;
            block.SetTimeSynchroFromContainer(mIdentifier, arContainer);
            block.SetRequestType(REQUEST_TYPE_INSTANTANEOUS);
            ++mIdentifier;
            mpAddRequestQ->SetData(block);
        }
        else
        {
            mUniqueRequestMap[MODBUS_REQ_BROADCAST_TIME_SYNC] = std::make_pair(static_cast<uint16_t>(0), mIdentifier);
            ModbusBlockRequest block;
            if (!block.SetTimeSynchroFromContainer(mIdentifier, arContainer))
            {
                Log::LogWarnMessage(gscModule, where, "Failed to set request block from container");
                result = NOT_SUPPORTED;
            }
            else if (mContainerMap.count(mIdentifier) != 0)
            {
                Log::LogWarnMessage(gscModule, where,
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
        ++mUniqueRequestMap[MODBUS_REQ_BROADCAST_TIME_SYNC].first;
    }
    mModbusCore.NewRequestsQueued();
    if (!added.empty())
    {
        Log::LogInformationMessage(gscModule, where, added);
    }
    return result;
}

eFieldbusErrorType ModbusDriver::Unsubscribe()
{
    const std::string where = LoggingModule::LogLabel(this, "Request");
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto entry = mUniqueRequestMap.find(MODBUS_REQ_BROADCAST_TIME_SYNC);
        if (entry == mUniqueRequestMap.end() || entry->second.first == 0)
        {
            return NO_ERROR;
        }
        if (--entry->second.first > 0)
        {
            return NO_ERROR;
        }
        uint64_t identifier = entry->second.second;
        if (mContainerMap.erase(identifier) == 0)
        {
            Log::LogWarnMessage(gscModule, where, "Could not find reference to request to remove");
            return DRIVER_ERROR;
        }
        mpRemoveRequestQ->SetData(identifier);
    }
    mModbusCore.NewRequestsQueued();
    Log::LogInformationMessage(gscModule, where, "Removed request from modbus core");
    return NO_ERROR;
}

void ModbusDriver::ModbusResponseNotification()
{
    ModbusBlockResponse answer;
    while (mpResponseQ->GetData(answer))
    {
        ModbusContainer* container = nullptr;
        AsyncRequestCallbackFunction callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto it = mContainerMap.find(answer.GetMainIdentifier());
            if (it == mContainerMap.end())
            {
                continue;
            }
            container = it->second;
            const bool success = answer.GetErrorSeverity() == ERROR_SEVERITY_NONE;
            if (success && answer.GetRequestType() == REQUEST_TYPE_INSTANTANEOUS)
            {
                mContainerMap.erase(it);
            }
            mDelivering = true;
            mDeliveringId = answer.GetMainIdentifier();
            mDeliveryWithdrawn = false;
            callback = mAsyncRequestCallback;
        }

        // An earlier answer of a periodic request may still sit in the server's queue
        // or be in its result callback: take it out (waiting for the callback) before
        // the container is written again.
        if (callback)
        {
            callback(container, false);
        }
        if (answer.GetErrorSeverity() == ERROR_SEVERITY_NONE)
        {
            container->SetRequestError(NO_ERROR);
            container->SetResults(answer.GetResponseData());
        }
        else
        {
            container->SetRequestError(answer.GetErrorSeverity() == ERROR_SEVERITY_WARNING ? TIMEOUT_ERROR
                                                                                           : FRAME_ERROR);
        }
        bool withdrawn = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            withdrawn = mDeliveryWithdrawn;
        }
        if (callback && !withdrawn)
        {
            callback(container, true);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDelivering = false;
        }
        mDeliveryDone.notify_all();
    }
}

eFieldbusErrorType ModbusDriver::RequestOwnOneShot(eModbusContainerRequestType aType,
                                                   const ModbusContainer::RequestParameterMapType& arParameters,
                                                   std::function<void(ModbusContainer&)> aAnswer)
{
    if (aType != MODBUS_REQ_DATA_INSTANTANEOUS_READ && aType != MODBUS_REQ_DATA_INSTANTANEOUS_WRITE &&
        aType != MODBUS_REQ_TIME_WRITE)
    {
        return NOT_SUPPORTED;
    }
    ModbusContainer* container = new ModbusContainer(aType, [this, aAnswer](ModbusContainer* apAnswered) {
        if (aAnswer)
        {
            aAnswer(*apAnswered);
        }
        // Last: this frees the container and this function object with it.
        ReleaseOwnContainer(apAnswered);
    });
    for (const auto& parameter : arParameters)
    {
        container->AddRequestParameter(parameter.first, parameter.second);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOwnContainers.insert(container);
    }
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
        // A failed one-shot request is still pending; its block is gone from the lists.
        auto it = mContainerMap.find(apContainer->GetFieldbusRequestId());
        if (it != mContainerMap.end() && it->second == apContainer)
        {
            mContainerMap.erase(it);
        }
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
    mAsyncRequestCallback = aCallback;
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
    return static_cast<int>(mContainerMap.size());
}

void ModbusDriver::ProcessDirectAccess(eDirectOperation /*aOperation*/,
                                       CommunicationModule::InterprocessMessage& /*arIpcMessage*/,
                                       FieldbusCallbackType /*aCallback*/)
{
    Log::LogWarnMessage(gscModule, LoggingModule::LogLabel(this, "ProcessDirectAccess"),
                        "Direct access is not supported");
}

bool ModbusDriver::ProcessCommand(ConfigurationModule::DictionnaryType& /*arParam*/,
                                  std::function<void(bool, std::string)> /*aCallback*/)
{
    Log::LogWarnMessage(gscModule, LoggingModule::LogLabel(this, "ProcessCommand"), "Command steps are not supported");
    return false;
}

void ModbusDriver::RenewRegistration(int /*aOldType*/, int /*aNewType*/) {}

extern "C" {

std::string GetExtensionName() { return gscName; }

std::string GetExtensionVersion() { return gscVersion; }

std::string GetExtensionModuleVersion() { return gscEngineVersion; }

bool RegisterExtension(ExtensionManager& aExtensionManager, int aIdentifier)
{
    try
    {
        std::shared_ptr<IFieldbusDriver> driver = std::make_shared<ModbusDriver>();
        return aExtensionManager.AddFieldbusDriver(driver, aIdentifier);
    }
    catch (const std::exception& e)
    {
        Log::LogErrorMessage(gscModule, "SERIALBUS::RegisterExtension", std::string("Exception raised: ") + e.what());
        return false;
    }
}
}

} // namespace ExtensionModule
