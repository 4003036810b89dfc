#ifndef EXTENSIONMODULE_FIELDBUS_ONBOARDIO_ONBOARDIODRIVER_H
#define EXTENSIONMODULE_FIELDBUS_ONBOARDIO_ONBOARDIODRIVER_H

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/FieldbusSettings.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/IOnboardIoDriver.h"

#include <map>
#include <mutex>
#include <string>

namespace ExtensionModule
{

class ExtensionManager;

// Driver of the board's own inputs (plug-in "ONBOARDIO"). It reads nothing
// itself: the controller reports the inputs that products subscribed to, and the
// driver passes each report to the subscriber's container.
//
// One container per input, found by pointer as well as by input: a renewal moves
// a subscription to another input without changing the container's own type, and
// its end still finds it; no entry is ever empty. Products renew by container
// (RenewSubscription), so a renewal moves only the asking product's subscription;
// RenewRegistration, which names inputs only, stays for other callers.
//
// Threads: Request and the renewals on the threads that create, change and
// delete products (main at start-up, then the message hub); UpdateLocalInput on
// the message hub thread; the containers' result callbacks on the fieldbus server
// thread. mMutex guards the subscription map, the server's callback and the
// functional modes. Under it the driver stages reports, queues containers (which
// never waits) and sends registrations (so they leave in the map's order); a
// container leaving the driver is taken out of the server's queue after mMutex is
// released (that may wait for a result callback of it).
class OnboardIoDriver : public IOnboardIoDriver, public IFieldbusDriver
{
public:
    typedef std::map<eOnboardIoType, OnboardIoContainer*> ContainerMapType;

    OnboardIoDriver();
    virtual ~OnboardIoDriver();

    OnboardIoDriver(const OnboardIoDriver&) = delete;
    OnboardIoDriver& operator=(const OnboardIoDriver&) = delete;

    virtual void UpdateLocalInput(eOnboardIoType aType, const std::string& arValueString) override;
    virtual void UpdateLocalInput(eOnboardIoType aType, bool aValueBool) override;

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
    virtual void RenewRegistration(int aOldType, int aNewType) override;
    virtual bool RenewSubscription(const OnboardIoContainer* apContainer, eOnboardIoType aNewType) override;

private:
    // Encoders: stage the report's bytes in the container; false (logged) when the
    // value does not convert. Called with mMutex held.
    virtual bool UpdateDigitalPulseInput(OnboardIoContainer* apContainer, const std::string& arValueString);
    virtual bool UpdateDigitalStatusInput(OnboardIoContainer* apContainer, bool aValueBool);
    virtual bool UpdateLevelInput(OnboardIoContainer* apContainer, const std::string& arValueString);
    virtual bool UpdateTemperaturInput(OnboardIoContainer* apContainer, const std::string& arValueString);
    virtual void ProcessDirectAccess(eDirectOperation aOperation,
                                     CommunicationModule::InterprocessMessage& arIpcMessage,
                                     FieldbusCallbackType aCallback) override;
    virtual bool ProcessCommand(ConfigurationModule::DictionnaryType& arParam,
                                std::function<void(bool, std::string)> aCallback) override;

    // The subscriber of an input, with the report encoded and queued; false with
    // nothing queued. aEncode runs with mMutex held.
    template <typename Encode>
    void UpdateInput(eOnboardIoType aType, Encode aEncode);
    // Text values as scaled signed 32-bit integers (analogue and temperature).
    bool StageScaled(OnboardIoContainer* apContainer, const std::string& arValueString, double aScale,
                     const char* apMethod, const char* apInput, bool aLogRaw);
    ContainerMapType::iterator FindContainer(const OnboardIoContainer* apContainer);
    // Files the entry's container under aNewType. Called with mMutex held.
    void MoveEntry(ContainerMapType::iterator aEntry, eOnboardIoType aNewType);

    eFunctionalMode mDefaultFunctionalMode;
    eFunctionalMode mCurrentFunctionalMode;
    const FieldbusSettings mDefaultSettings;
    const FieldbusSettings mCurrentSettings;
    AsyncRequestCallbackFunction mAsyncRequestCallback;
    eFieldbusErrorType mLastError;
    ContainerMapType mContainerMap;

    mutable std::mutex mMutex;
};

// Plug-in entry points: the only symbols the plug-in exports.
#define ONBOARDIO_EXPORT __attribute__((visibility("default")))
extern "C" {
ONBOARDIO_EXPORT std::string GetExtensionName();
ONBOARDIO_EXPORT std::string GetExtensionVersion();
ONBOARDIO_EXPORT std::string GetExtensionModuleVersion();
ONBOARDIO_EXPORT bool RegisterExtension(ExtensionManager& aExtensionManager, int aIdentifier);
}

} // namespace ExtensionModule

#endif
