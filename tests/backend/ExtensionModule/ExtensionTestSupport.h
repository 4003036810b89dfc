/*
 * Shared helpers for the extension tests. ServerFixture builds a loader over the plug-in folder
 * and a fieldbus server over that loader, fed by an in-memory configuration service that Fieldbus
 * records populate. MockDriver and MakeMockDriver supply a scripted driver with no plug-in behind
 * it. ActionContainer runs a test's own action when a request completes. Tests that need the
 * asynchronous path pass a callback slot to MakeMockDriver and later call the stored function
 * themselves to play the driver's side.
 */
#ifndef TESTS_EXTENSIONMODULE_EXTENSIONTESTSUPPORT_H
#define TESTS_EXTENSIONMODULE_EXTENSIONTESTSUPPORT_H

#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "support/ConfigurationServiceStub.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ExtensionTests
{

// Folder of the test plug-ins (libTESTBUS.so, ...), set by the build.
inline std::string PluginDirectory() { return TARVO_TEST_PLUGIN_DIR; }

// Fills one catalogue record from an id, a name and optional settings, in the form
// FakeConfigurationService serves.
inline ConfigurationModule::sFieldbusConfigurationType Fieldbus(int id, const std::string& name,
                                                                ConfigurationModule::DictionnaryType settings = {})
{
    ConfigurationModule::sFieldbusConfigurationType record;
    record.mId = id;
    record.mName = name;
    record.mSettings = settings;
    return record;
}

// Configuration service that serves a fieldbus catalogue from memory.
class FakeConfigurationService : public TestSupport::ConfigurationServiceStub
{
public:
    // Set to false to make the list read fail; the single-id lookup does not look at it.
    bool mCatalogReadable = true;
    // Public so a test can fill it before the server starts; afterwards SetFieldbuses replaces it
    // under the lock.
    std::list<ConfigurationModule::sFieldbusConfigurationType> mFieldbuses;

    bool GetFieldbusesFromCatalog(std::list<ConfigurationModule::sFieldbusConfigurationType>& fieldbuses) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mCatalogReadable)
        {
            return false;
        }
        fieldbuses = mFieldbuses;
        return true;
    }
    // Returns the first record with the id; with no match it returns false and leaves fieldbus
    // untouched.
    bool GetFieldbusFromCatalog(int id, ConfigurationModule::sFieldbusConfigurationType& fieldbus) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& record : mFieldbuses)
        {
            if (record.mId == id)
            {
                fieldbus = record;
                return true;
            }
        }
        return false;
    }
    void SetFieldbuses(std::list<ConfigurationModule::sFieldbusConfigurationType> fieldbuses)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFieldbuses = fieldbuses;
    }

private:
    // Serializes the catalogue accessors, so the test thread and any server thread never touch the
    // list at the same moment.
    std::mutex mMutex;
};

// The loader over the test plug-ins and a fieldbus server over it, configured
// from memory, with every log line captured.
class ServerFixture : public testing::Test
{
protected:
    // Declared first, so it is built before and destroyed after the loader and server and catches
    // any line they write.
    TestSupport::LogCapture mLog;
    std::shared_ptr<FakeConfigurationService> mConfiguration = std::make_shared<FakeConfigurationService>();
    ExtensionModule::ExtensionManager mManager{PluginDirectory()};
    // Declared after mManager because it takes the loader's address; destruction runs in reverse,
    // so the server goes before the loader it points to.
    ExtensionModule::FieldbusServer mServer{&mManager, mConfiguration};
};

// Mocks the whole driver interface so the server can be given a driver without loading any
// plug-in.
class MockDriver : public ExtensionModule::IFieldbusDriver
{
public:
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, Initialize, (ExtensionModule::FieldbusSettings), (override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, ReturnToDefaultSettings, (), (override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, Activate, (), (override));
    MOCK_METHOD(const std::string, GetName, (), (const, override));
    MOCK_METHOD(const std::string, GetVersion, (), (const, override));
    MOCK_METHOD(bool, GetStatisticRecord,
                ((std::map<int, std::map<ExtensionModule::eStatisticIdentifier, unsigned int>>&), int,
                 ExtensionModule::eStatisticIdentifier),
                (override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, ResetStatisticRecord, (int), (override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, GetLastError, (), (const, override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, Request, (ExtensionModule::IContainer*), (override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, ConnectAsyncRequestCallBack, (AsyncRequestCallbackFunction),
                (override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, ConnectErrorCallback, (CallbackFunction), (override));
    MOCK_METHOD(eFunctionalMode, GetDefaultFunctionalMode, (), (const, override));
    MOCK_METHOD(eFunctionalMode, GetFunctionalMode, (), (const, override));
    MOCK_METHOD(ExtensionModule::eFieldbusErrorType, SetFunctionalMode, (eFunctionalMode), (override));
    MOCK_METHOD(const ExtensionModule::FieldbusSettings, GetCurrentSettings, (), (override));
    MOCK_METHOD(void, AutotestYou, (), (override));
    MOCK_METHOD(int, GetActiveRequestNumber, (), (override));
    MOCK_METHOD(void, ProcessDirectAccess,
                (ExtensionModule::eDirectOperation, CommunicationModule::InterprocessMessage&, FieldbusCallbackType),
                (override));
    MOCK_METHOD(bool, ProcessCommand, (ConfigurationModule::DictionnaryType&, (std::function<void(bool, std::string)>)),
                (override));
    MOCK_METHOD(void, RenewRegistration, (int, int), (override));
};

// A driver double that answers to a name and keeps the server's callback.
inline std::shared_ptr<testing::NiceMock<MockDriver>> MakeMockDriver(
    const std::string& name, ExtensionModule::IFieldbusDriver::AsyncRequestCallbackFunction* callback = nullptr)
{
    // NiceMock lets calls without expectations pass silently; methods without a default return
    // gmock's default value.
    auto driver = std::make_shared<testing::NiceMock<MockDriver>>();
    ON_CALL(*driver, GetName()).WillByDefault(testing::Return(name));
    // Initialize and Activate succeed by default, so a driver started by the server reports no
    // error.
    ON_CALL(*driver, Initialize(testing::_)).WillByDefault(testing::Return(ExtensionModule::NO_ERROR));
    ON_CALL(*driver, Activate()).WillByDefault(testing::Return(ExtensionModule::NO_ERROR));
    if (callback != nullptr)
    {
        // Stores the function the server connects into *callback, so the test can later call it to
        // simulate an asynchronous reply; the pointee must outlive the driver.
        ON_CALL(*driver, ConnectAsyncRequestCallBack(testing::_))
            .WillByDefault([callback](ExtensionModule::IFieldbusDriver::AsyncRequestCallbackFunction function) {
                *callback = function;
                return ExtensionModule::NO_ERROR;
            });
    }
    return driver;
}

// A container whose result callback runs a test's action.
class ActionContainer : public ExtensionModule::IContainer
{
public:
    // Atomic because the callback may run on a different thread from the one that reads the count,
    // for example while WaitUntil polls it.
    std::atomic<int> mCalls{0};
    std::function<void()> mAction;

    // Counts every call, then runs mAction if one is set; an empty action only counts.
    void ResultCallback() override
    {
        ++mCalls;
        if (mAction)
        {
            mAction();
        }
    }

private:
    void FlushMe() override {}
};

using TestSupport::WaitUntil;

} // namespace ExtensionTests

#endif
