#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSDRIVER_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSDRIVER_H

#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusCore.h"
#include "ExtensionModule/FieldbusSettings.h"
#include "ExtensionModule/IFieldbusDriver.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace ExtensionModule
{

class ExtensionManager;

// Modbus RTU master of the RS-485 line (plug-in "SERIALBUS").
//
// Threads: callers (main, message hub, fieldbus server, timers) run the driver
// operations; the bus thread runs ModbusResponseNotification and, from it, the
// asynchronous callback.
// Locks: mSettingsMutex guards the settings in force. mMutex guards the
// pending-request map, the shared time synchronisation, the identifier counter,
// the callback and the driver's own containers; it is never held while calling
// the fieldbus server. An answer is delivered to its container without any lock
// held: the container is first taken out of the server's queue (which also waits
// for a result callback of it still running), then written, then queued again.
// Meanwhile mDeliveringId names it, and a withdrawal of that container waits for
// the delivery to end, so a withdrawn container is never queued or written
// afterwards. Hence a container's own result callback must not withdraw it.
// A one-shot request leaves the pending map with its answer, failed or not: its
// block is gone from the bus thread's lists, and its owner may free it once the
// answer has been handed back.
// Command steps (hub, timer or fieldbus server thread) and direct accesses (hub
// thread) run on containers the driver owns (RequestOwnOneShot); their answers
// reach the caller's callback on the fieldbus server thread, exactly once.
class ModbusDriver : public IFieldbusDriver, public std::enable_shared_from_this<ModbusDriver>
{
public:
    typedef std::map<uint64_t, ModbusContainer*> tContainerMapType;
    typedef std::map<eModbusContainerRequestType, std::pair<uint16_t, uint64_t>> tUniqueRequestMapType;

    ModbusDriver();
    virtual ~ModbusDriver();

    ModbusDriver(const ModbusDriver&) = delete;
    ModbusDriver& operator=(const ModbusDriver&) = delete;

    virtual eFieldbusErrorType Initialize(FieldbusSettings aSettings) override;
    virtual eFieldbusErrorType ReturnToDefaultSettings() override;
    virtual eFieldbusErrorType Activate() override;
    virtual const std::string GetName() const override;
    virtual const std::string GetVersion() const override;
    virtual bool GetStatisticRecord(std::map<int, std::map<eStatisticIdentifier, unsigned int>>& aList, int aIdentifier,
                                    eStatisticIdentifier aStatId) override;
    virtual eFieldbusErrorType ResetStatisticRecord(int aIdentifier) override;
    virtual eFieldbusErrorType GetLastError() const override;
    virtual eFieldbusErrorType Request(IContainer* apRequest) override;
    virtual eFieldbusErrorType ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback) override;
    virtual eFieldbusErrorType ConnectErrorCallback(CallbackFunction aCallback) override;
    virtual eFunctionalMode GetDefaultFunctionalMode() const override;
    virtual eFunctionalMode GetFunctionalMode() const override;
    virtual eFieldbusErrorType SetFunctionalMode(eFunctionalMode aMode) override;
    virtual const FieldbusSettings GetCurrentSettings() override;
    virtual void AutotestYou() override;
    virtual int GetActiveRequestNumber() override;
    virtual void ProcessDirectAccess(eDirectOperation aOperation,
                                     CommunicationModule::InterprocessMessage& arIpcMessage,
                                     FieldbusCallbackType aCallback) override;
    virtual bool ProcessCommand(ConfigurationModule::DictionnaryType& arParam,
                                std::function<void(bool, std::string)> aCallback) override;
    virtual void RenewRegistration(int aOldType, int aNewType) override;

    // Bus thread, after each block.
    void ModbusResponseNotification();

    // A one-shot request (types 4, 5, 6) on a container the driver makes and owns,
    // for command steps and direct accesses: aAnswer gets the answered container
    // once, on the fieldbus server thread, then the container is freed. A refused
    // request frees it at once and aAnswer is never called. A container still
    // waiting for its answer when the driver goes is answered with DRIVER_ERROR on
    // the destroying thread, then freed.
    eFieldbusErrorType RequestOwnOneShot(eModbusContainerRequestType aType,
                                         const ModbusContainer::RequestParameterMapType& arParameters,
                                         std::function<void(ModbusContainer&)> aAnswer);

    // Seams for tests: the wall clock of time synchronisation and time writes; the
    // sleep of a bus thread with nothing to do.
    void SetClock(SerialBusCore::ClockFunction aClock) { mModbusCore.SetClock(aClock); }
    void SetIdleSleep(double aSeconds) { mModbusCore.SetIdleSleep(aSeconds); }

private:
    // Reads the mandatory settings (and "debug"), converts them and hands them to the
    // bus thread, which opens the line with them; a missing setting, a text that does
    // not convert or a line refused is logged (with arWhere) and returned.
    // arLineTried tells whether the line was closed to try them.
    eFieldbusErrorType ConfigureLine(FieldbusSettings aSettings, const std::string& arWhere, bool& arLineTried);
    // Log label and information lines of Request and its helpers; an information
    // line is built only when it would be written.
    std::string RequestLabel();
    void LogRequestInfo(const char* apText);
    eFieldbusErrorType Register(ModbusBlockRequest& arBlock, ModbusContainer& arContainer, const char* apAddedText,
                                const char* apDuplicateText);
    eFieldbusErrorType Withdraw(ModbusContainer& arContainer);
    eFieldbusErrorType Subscribe(ModbusContainer& arContainer);
    eFieldbusErrorType Unsubscribe();
    // Waits (mMutex held by arLock) until no answer is being delivered to aIdentifier.
    void WaitForDelivery(std::unique_lock<std::mutex>& arLock, uint64_t aIdentifier);
    // Fieldbus server thread, at the end of the container's own result callback.
    void ReleaseOwnContainer(ModbusContainer* apContainer);
    // Answer of a command step: (true, register value text) or (false, "").
    void ProcessCommandCB(ModbusContainer* apContainer, std::function<void(bool, std::string)> aCallback);
    // Answer of a direct access: the address keys, and "regValue" when bytes came
    // back; a failed access also carries "success" "false" and "errorMessage".
    void DirectAccessCB(IContainer* apContainer, FieldbusCallbackType aCallback);
    // Appends each byte as an unsigned decimal number, ", " between them; false
    // (nothing appended) without bytes.
    bool ConvertRawDataToBytesString(const CoreModule::RawData::UndecodedRawDataType& arRawData, std::string& arData);

    bool mActivated;
    eFunctionalMode mDefaultFunctionalMode;
    eFunctionalMode mCurrentFunctionalMode;
    FieldbusSettings mCurrentSettings;
    AsyncRequestCallbackFunction mAsyncRequestCallback;
    eFieldbusErrorType mLastError;
    SerialBusCore mModbusCore;
    tContainerMapType mContainerMap;
    tUniqueRequestMapType mUniqueRequestMap;
    uint64_t mIdentifier;
    UtilitiesModule::ProtectedSharedQueue<ModbusBlockRequest>* mpAddRequestQ;
    UtilitiesModule::ProtectedSharedQueue<uint64_t>* mpRemoveRequestQ;
    UtilitiesModule::ProtectedSharedQueue<ModbusBlockResponse>* mpResponseQ;

    std::mutex mMutex;
    std::condition_variable mDeliveryDone;
    bool mDelivering;                          // an answer is on its way to a container
    uint64_t mDeliveringId;                    // ... of this request
    bool mDeliveryWithdrawn;                   // ... which was withdrawn meanwhile
    std::set<ModbusContainer*> mOwnContainers; // made by RequestOwnOneShot, not yet freed
    // mCurrentSettings is replaced on the hub thread while lookups by name read it
    // on other threads.
    mutable std::mutex mSettingsMutex;
    // The same callback as mAsyncRequestCallback, shared (guarded by mMutex): the
    // bus thread takes it for each answer without copying the function.
    std::shared_ptr<const AsyncRequestCallbackFunction> mpSharedCallback;
};

// Plug-in entry points: the only symbols the plug-in exports.
#define SERIALBUS_EXPORT __attribute__((visibility("default")))
extern "C" {
SERIALBUS_EXPORT std::string GetExtensionName();
SERIALBUS_EXPORT std::string GetExtensionVersion();
SERIALBUS_EXPORT std::string GetExtensionModuleVersion();
SERIALBUS_EXPORT bool RegisterExtension(ExtensionManager& aExtensionManager, int aIdentifier);
}

} // namespace ExtensionModule

#endif
