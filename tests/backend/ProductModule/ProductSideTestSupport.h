/*
 * Builds the product side of tests from real parts. It provides a catalogue record and a virtual
 * product record on the test bus, an in-memory configuration service, and a world object that
 * wires the loader, fieldbus server and configuration together. MemoryConfiguration keeps its
 * lists under one mutex, so a test can change them between messages while server threads read
 * copies. Its readable flag makes the catalogue product and virtual product reads return false.
 * ProductWorld builds its members in declaration order, each taking pointers to those before it;
 * construction initializes and activates the server, and destruction stops it.
 */
#ifndef TESTS_PRODUCTMODULE_PRODUCTSIDETESTSUPPORT_H
#define TESTS_PRODUCTMODULE_PRODUCTSIDETESTSUPPORT_H

// The product side over real parts: the test plug-ins loaded by the real loader,
// the test bus driver behind the real fieldbus server, a configuration served
// from memory and a hub that records what is sent and delivers what a test
// "receives".

#include "ProductTestSupport.h"

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "support/ConfigurationServiceStub.h"
#include "support/RecordingHub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ProductTests
{

// Expands the TARVO_TEST_PLUGIN_DIR macro, which must be defined whenever this header is compiled.
inline std::string PluginDirectory() { return TARVO_TEST_PLUGIN_DIR; }

// A catalogue product on the test bus: channel 1 with services 1 (register 300,
// resolution 0.5) and 2 (register 302), and setting 11 (register 7).
inline ConfigurationModule::sProductConfigurationType CatalogueRecord(int id, const std::string& name,
                                                                      const std::string& type)
{
    ConfigurationModule::sProductConfigurationType record;
    record.mId = id;
    record.mName = name;
    record.mType = type;
    record.mSupportedFieldbus = {"TESTBUS"};
    // operator[] creates the TESTBUS content and channel 1 on first use.
    ConfigurationModule::sChannelConfigType& channel = record.mFieldbusContent["TESTBUS"].mChannels[1];
    channel.mId = 1;
    channel.mServices[1].mId = 1;
    channel.mServices[1].mAddress = 300;
    channel.mServices[1].mLength = 1;
    channel.mServices[1].mResolution = 0.5;
    // Service 2 keeps its default resolution; only service 1 gets 0.5.
    channel.mServices[2].mId = 2;
    channel.mServices[2].mAddress = 302;
    channel.mServices[2].mLength = 1;
    channel.mSettings[11].mId = 11;
    channel.mSettings[11].mAddress = 7;
    channel.mSettings[11].mLength = 1;
    return record;
}

// A virtual product on the test bus measuring service (1, 1) and monitoring setting (1, 11).
inline ConfigurationModule::sVirtualProductConfigurationType VirtualRecord(int id, const std::string& type,
                                                                           const std::string& address = "5",
                                                                           bool activated = true,
                                                                           uint8_t commStatus = 0)
{
    // Builds the record from the arguments. The slave address goes under TESTBUS as "address", the
    // defaults give an activated product with comm status 0, and TESTBUS is the active bus.
    ConfigurationModule::sVirtualProductConfigurationType record;
    record.mActivated = activated;
    record.mId = id;
    record.mType = type;
    record.mActiveComm = "TESTBUS";
    record.mCommStatus = commStatus;
    record.mCommSettings["TESTBUS"]["address"] = address;
    // A default-constructed presentation, so the service carries no offset of its own.
    record.mServices[std::make_tuple(1, 1)] = ConfigurationModule::sServiceSettingType();
    // The monitored setting starts with text "0".
    record.mSettings[std::make_pair(1, 11)] = "0";
    return record;
}

// The configuration database, from memory; changed by the test between messages.
class MemoryConfiguration : public TestSupport::ConfigurationServiceStub
{
public:
    // Replaces the whole catalogue list under the lock, so a reader sees either the old list or
    // the new one.
    void SetProducts(std::list<ConfigurationModule::sProductConfigurationType> products)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mProducts = std::move(products);
    }
    void SetVirtualProducts(std::list<ConfigurationModule::sVirtualProductConfigurationType> records)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mVirtualProducts = std::move(records);
    }
    // Replaces the record of that id (or adds it).
    void PutVirtualProduct(const ConfigurationModule::sVirtualProductConfigurationType& record)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only the first record with a matching id is replaced; if none matches, the record is
        // appended at the end.
        for (auto& held : mVirtualProducts)
        {
            if (held.mId == record.mId)
            {
                held = record;
                return;
            }
        }
        mVirtualProducts.push_back(record);
    }
    // Unreadable makes the product and virtual product reads return false, though they still fill
    // their output as usual.
    void SetReadable(bool readable)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReadable = readable;
    }

    // Always reports the single bus 1, "TESTBUS", with period_ms 10 and success. It ignores the
    // readable flag and touches no member, so it takes no lock.
    bool GetFieldbusesFromCatalog(std::list<ConfigurationModule::sFieldbusConfigurationType>& fieldbuses) override
    {
        ConfigurationModule::sFieldbusConfigurationType bus;
        bus.mId = 1;
        bus.mName = "TESTBUS";
        bus.mSettings["period_ms"] = "10";
        fieldbuses = {bus};
        return true;
    }
    bool GetProductsFromCatalog(std::list<ConfigurationModule::sProductConfigurationType>& products) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The copy is made even when unreadable; only the return value reports the failure.
        products = mProducts;
        return mReadable;
    }
    bool GetProductFromCatalog(int id, ConfigurationModule::sProductConfigurationType& product) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& record : mProducts)
        {
            if (record.mId == id)
            {
                product = record;
                return mReadable;
            }
        }
        // An unknown id returns false whatever the flag, and leaves the caller's record untouched.
        return false;
    }
    bool GetProductsFromCatalogByType(std::string type,
                                      std::list<ConfigurationModule::sProductConfigurationType>& products) override
    {
        // Appends matches to the caller's list without clearing it first; an unknown type leaves
        // the list as it was.
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& record : mProducts)
        {
            if (record.mType == type)
            {
                products.push_back(record);
            }
        }
        return mReadable;
    }
    bool GetVirtualProducts(std::list<ConfigurationModule::sVirtualProductConfigurationType>& records) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        records = mVirtualProducts;
        return mReadable;
    }
    bool GetVirtualProduct(int id, ConfigurationModule::sVirtualProductConfigurationType& record) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& held : mVirtualProducts)
        {
            if (held.mId == id)
            {
                record = held;
                return mReadable;
            }
        }
        // An unknown id returns false whatever the flag.
        return false;
    }

private:
    std::mutex mMutex;
    // Readable by default, so a test only calls SetReadable to simulate a failing database.
    bool mReadable = true;
    std::list<ConfigurationModule::sProductConfigurationType> mProducts;
    std::list<ConfigurationModule::sVirtualProductConfigurationType> mVirtualProducts;
};

using TestSupport::RecordingHub;

// Loader, fieldbus server with the test bus driver running, and the configuration.
class ProductWorld
{
public:
    // The initializer order follows declaration order: the server takes the manager's address and
    // the configuration, and the ExtensionMI takes the server's address. All of them are built
    // before they are used.
    ProductWorld()
        : mConfiguration(std::make_shared<MemoryConfiguration>()), mExtensionManager(PluginDirectory()),
          mFieldbusServer(&mExtensionManager, mConfiguration), mExtensionMI(nullptr, &mFieldbusServer)
    {
        // EXPECT rather than ASSERT lets a failure here be reported without leaving the
        // constructor early.
        EXPECT_TRUE(mFieldbusServer.Initialize());
        EXPECT_TRUE(mFieldbusServer.Activate());
    }
    // Stops the server in the destructor body, which runs before any member is destroyed.
    ~ProductWorld() { mFieldbusServer.Stop(); }

    std::shared_ptr<MemoryConfiguration> mConfiguration;
    ExtensionModule::ExtensionManager mExtensionManager;
    ExtensionModule::FieldbusServer mFieldbusServer;
    ExtensionModule::ExtensionMI mExtensionMI; // how the driver plug-in reaches the server
};

} // namespace ProductTests

#endif
