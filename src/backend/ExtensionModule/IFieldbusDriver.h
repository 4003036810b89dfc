#ifndef EXTENSIONMODULE_IFIELDBUSDRIVER_H
#define EXTENSIONMODULE_IFIELDBUSDRIVER_H

// Contract between the backend, the fieldbus drivers and the products. Enum values
// and the virtual slot order are the plug-in ABI: never reorder or renumber.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/FieldbusSettings.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IStatisticRecord.h"

#include <functional>
#include <map>
#include <string>

namespace CommunicationModule
{
class InterprocessMessage;
}

namespace ExtensionModule
{

enum eFieldbusErrorType
{
    NO_ERROR = 0,
    CONNECTION_NOT_OPEN = 1,
    OPEN_GROUP_ERROR = 2,
    ADPU_SEND_ERROR = 3,
    FD_SELECT_ERROR = 4,
    EIB_POLL_ERROR = 5,
    TIMEOUT_ERROR = 6,
    FRAME_ERROR = 7,
    NORMAL = 8,
    FATCH = 9,
    BAD_PARAMETERS = 10,
    UNINITIALIZED_FIELDBUS = 11,
    DRIVER_ERROR = 12,
    NOT_SUPPORTED = 13
};

// A fixed underlying type (the size and values are unchanged), so that an
// operation outside the two is a value a driver can refuse, not undefined.
enum eDirectOperation : int
{
    DIRECT_READ_REGISTER = 0,
    DIRECT_WRITE_REGISTER = 1
};

// Rules for the asynchronous callback (given by the fieldbus server):
// - (container, true) queues the container for its ResultCallback on the server
//   thread; it never waits for a result callback, so a driver may call it while
//   holding its own locks.
// - (container, false) takes the container out of the queue. Called from any
//   thread but the server's, it also waits until a result callback of that
//   container already running has returned, so the owner may free the container
//   once the withdrawal is accepted. Do not call it while holding a lock that a
//   result callback may need (a result callback may call Request).
class IFieldbusDriver
{
public:
    enum eFunctionalMode
    {
        SYNCHRONOUS = 0,
        ASYNCHRONOUS = 1
    };

    typedef std::function<void(IContainer*, bool)> AsyncRequestCallbackFunction;
    typedef std::function<void(void*)> CallbackFunction;
    typedef std::function<void(ConfigurationModule::DictionnaryType&)> FieldbusCallbackType;

    virtual ~IFieldbusDriver();

    virtual eFieldbusErrorType Initialize(FieldbusSettings aSettings) = 0;
    virtual eFieldbusErrorType ReturnToDefaultSettings() = 0;
    virtual eFieldbusErrorType Activate() = 0;
    virtual const std::string GetName() const = 0;
    virtual const std::string GetVersion() const = 0;
    virtual bool GetStatisticRecord(std::map<int, std::map<eStatisticIdentifier, unsigned int>>& aList, int aIdentifier,
                                    eStatisticIdentifier aStatId) = 0;
    virtual eFieldbusErrorType ResetStatisticRecord(int aIdentifier) = 0;
    virtual eFieldbusErrorType GetLastError() const = 0;
    virtual eFieldbusErrorType Request(IContainer* apRequest) = 0;
    virtual eFieldbusErrorType ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback) = 0;
    virtual eFieldbusErrorType ConnectErrorCallback(CallbackFunction aCallback) = 0;
    virtual eFunctionalMode GetDefaultFunctionalMode() const = 0;
    virtual eFunctionalMode GetFunctionalMode() const = 0;
    virtual eFieldbusErrorType SetFunctionalMode(eFunctionalMode aMode) = 0;
    virtual const FieldbusSettings GetCurrentSettings() = 0;
    virtual void AutotestYou() = 0;
    virtual int GetActiveRequestNumber() = 0;
    virtual void ProcessDirectAccess(eDirectOperation aOperation,
                                     CommunicationModule::InterprocessMessage& arIpcMessage,
                                     FieldbusCallbackType aCallback) = 0;
    virtual bool ProcessCommand(ConfigurationModule::DictionnaryType& arParam,
                                std::function<void(bool, std::string)> aCallback) = 0;
    virtual void RenewRegistration(int aOldType, int aNewType) = 0;
};

} // namespace ExtensionModule

#endif
