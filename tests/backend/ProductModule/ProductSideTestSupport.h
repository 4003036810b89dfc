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
    ConfigurationModule::sChannelConfigType& channel = record.mFieldbusContent["TESTBUS"].mChannels[1];
    channel.mId = 1;
    channel.mServices[1].mId = 1;
    channel.mServices[1].mAddress = 300;
    channel.mServices[1].mLength = 1;
    channel.mServices[1].mResolution = 0.5;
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
    ConfigurationModule::sVirtualProductConfigurationType record;
    record.mActivated = activated;
    record.mId = id;
    record.mType = type;
    record.mActiveComm = "TESTBUS";
    record.mCommStatus = commStatus;
    record.mCommSettings["TESTBUS"]["address"] = address;
    record.mServices[std::make_tuple(1, 1)] = ConfigurationModule::sServiceSettingType();
    record.mSettings[std::make_pair(1, 11)] = "0";
    return record;
}

// The configuration database, from memory; changed by the test between messages.
class MemoryConfiguration : public TestSupport::ConfigurationServiceStub
{
public:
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
    void SetReadable(bool readable)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReadable = readable;
    }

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
        return false;
    }
    bool GetProductsFromCatalogByType(std::string type,
                                      std::list<ConfigurationModule::sProductConfigurationType>& products) override
    {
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
        return false;
    }

private:
    std::mutex mMutex;
    bool mReadable = true;
    std::list<ConfigurationModule::sProductConfigurationType> mProducts;
    std::list<ConfigurationModule::sVirtualProductConfigurationType> mVirtualProducts;
};

// The hub as a handler sees it: registrations are kept, Deliver runs the handlers
// of a message on the calling thread (the test plays the hub thread), and every
// message sent is recorded as wire text with its actor.
class RecordingHub : public CommunicationModule::IInterprocessCommunicationServer
{
public:
    struct sSent
    {
        CommunicationModule::eIpcActor mActor;
        std::string mType;
        std::string mText;
    };

    void RegisterToMessage(const std::string& id, const std::string& client,
                           const std::function<void(CommunicationModule::eIpcActor,
                                                    CommunicationModule::InterprocessMessage&)>& handler) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandlers.push_back({id, client, handler});
    }
    void UnregisterFromMessage(const std::string& id, const std::string& client) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHandlers.remove_if([&](const sHandler& handler) { return handler.mId == id && handler.mClient == client; });
        mUnregistered.push_back(id + "/" + client);
    }
    void SendMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) override
    {
        std::string text;
        EXPECT_TRUE(message.Serialize(text));
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.push_back({actor, message.GetIpcType(), text});
        mSentChanged.notify_all();
    }

    // Runs the handlers registered for the message's id; false when it is no message.
    bool Deliver(CommunicationModule::eIpcActor actor, const std::string& text)
    {
        CommunicationModule::InterprocessMessage message("NONE", "NONE");
        if (!message.Deserialize(text))
        {
            return false;
        }
        std::vector<sHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const sHandler& handler : mHandlers)
            {
                if (handler.mId == message.GetIpcIdentifier())
                {
                    handlers.push_back(handler);
                }
            }
        }
        for (sHandler& handler : handlers)
        {
            handler.mHandler(actor, message);
        }
        return true;
    }

    std::vector<std::string> Registrations()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> result;
        for (const sHandler& handler : mHandlers)
        {
            result.push_back(handler.mId + "/" + handler.mClient);
        }
        return result;
    }
    std::vector<std::string> Unregistrations()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUnregistered;
    }
    std::vector<sSent> Sent()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }
    // Messages of that type sent so far, as wire texts.
    std::vector<std::string> SentOfType(const std::string& type)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> texts;
        for (const sSent& sent : mSent)
        {
            if (sent.mType == type)
            {
                texts.push_back(sent.mText);
            }
        }
        return texts;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.clear();
    }
    // Waits until a sent message satisfies the condition.
    bool WaitForSent(const std::function<bool(const sSent&)>& condition,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mSentChanged.wait_for(lock, timeout, [&]() {
            for (const sSent& sent : mSent)
            {
                if (condition(sent))
                {
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct sHandler
    {
        std::string mId;
        std::string mClient;
        std::function<void(CommunicationModule::eIpcActor, CommunicationModule::InterprocessMessage&)> mHandler;
    };

    std::mutex mMutex;
    std::condition_variable mSentChanged;
    std::list<sHandler> mHandlers;
    std::vector<std::string> mUnregistered;
    std::vector<sSent> mSent;
};

// Loader, fieldbus server with the test bus driver running, and the configuration.
class ProductWorld
{
public:
    ProductWorld()
        : mConfiguration(std::make_shared<MemoryConfiguration>()), mExtensionManager(PluginDirectory()),
          mFieldbusServer(&mExtensionManager, mConfiguration), mExtensionMI(nullptr, &mFieldbusServer)
    {
        EXPECT_TRUE(mFieldbusServer.Initialize());
        EXPECT_TRUE(mFieldbusServer.Activate());
    }
    ~ProductWorld() { mFieldbusServer.Stop(); }

    std::shared_ptr<MemoryConfiguration> mConfiguration;
    ExtensionModule::ExtensionManager mExtensionManager;
    ExtensionModule::FieldbusServer mFieldbusServer;
    ExtensionModule::ExtensionMI mExtensionMI; // how the driver plug-in reaches the server
};

} // namespace ProductTests

#endif
