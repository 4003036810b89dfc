#ifndef TESTS_EXTENSIONMODULE_PLUGINS_TESTBUSDRIVER_H
#define TESTS_EXTENSIONMODULE_PLUGINS_TESTBUSDRIVER_H

#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace TestPlugins
{

// A driver for tests, steered by its catalogue settings:
//   "initialize" = "fail"  -> Initialize answers BAD_PARAMETERS
//   "activate"   = "fail"  -> Activate answers DRIVER_ERROR
//   "request"    = "fail"  -> Request answers BAD_PARAMETERS
//   "period_ms"            -> period of cyclic answers (default 5)
// Requests are accepted once the driver is initialised and answered once it is
// activated (the Modbus driver keeps them in its add queue meanwhile).
// Requests are Modbus containers: an instantaneous read is answered once, a cyclic
// read over and over, both from the driver's own thread through the fieldbus
// server's callback; MODBUS_REQ_REMOVE withdraws a pending one. The answer bytes
// are the data address as two bytes, high first.
class TestBusDriver : public ExtensionModule::IFieldbusDriver
{
public:
    explicit TestBusDriver(const std::string& name);
    virtual ~TestBusDriver();

    ExtensionModule::eFieldbusErrorType Initialize(ExtensionModule::FieldbusSettings aSettings) override;
    ExtensionModule::eFieldbusErrorType ReturnToDefaultSettings() override;
    ExtensionModule::eFieldbusErrorType Activate() override;
    const std::string GetName() const override;
    const std::string GetVersion() const override;
    bool GetStatisticRecord(std::map<int, std::map<ExtensionModule::eStatisticIdentifier, unsigned int>>& aList,
                            int aIdentifier, ExtensionModule::eStatisticIdentifier aStatId) override;
    ExtensionModule::eFieldbusErrorType ResetStatisticRecord(int aIdentifier) override;
    ExtensionModule::eFieldbusErrorType GetLastError() const override;
    ExtensionModule::eFieldbusErrorType Request(ExtensionModule::IContainer* apRequest) override;
    ExtensionModule::eFieldbusErrorType ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback) override;
    ExtensionModule::eFieldbusErrorType ConnectErrorCallback(CallbackFunction aCallback) override;
    eFunctionalMode GetDefaultFunctionalMode() const override;
    eFunctionalMode GetFunctionalMode() const override;
    ExtensionModule::eFieldbusErrorType SetFunctionalMode(eFunctionalMode aMode) override;
    const ExtensionModule::FieldbusSettings GetCurrentSettings() override;
    void AutotestYou() override;
    int GetActiveRequestNumber() override;
    void ProcessDirectAccess(ExtensionModule::eDirectOperation aOperation,
                             CommunicationModule::InterprocessMessage& arIpcMessage,
                             FieldbusCallbackType aCallback) override;
    bool ProcessCommand(ConfigurationModule::DictionnaryType& arParam,
                        std::function<void(bool, std::string)> aCallback) override;
    void RenewRegistration(int aOldType, int aNewType) override;

private:
    struct sPending
    {
        ExtensionModule::ModbusContainer* mpContainer;
        bool mCyclic;
    };

    bool SettingIs(const std::string& key, const std::string& value);
    void Work();

    const std::string mName;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
    ExtensionModule::FieldbusSettings mSettings;
    bool mInitialized;
    bool mActivated;
    bool mStop;
    uint64_t mNextRequestId;
    int mPeriodMs;
    std::list<sPending> mPending;
    AsyncRequestCallbackFunction mCallback;
    std::thread mWorker;
};

} // namespace TestPlugins

#endif
