// Measurements are looked up and updated on the fieldbus server and timer threads
// while the hub thread reconfigures the product.

#include "ProductTestSupport.h"

#include "CoreModule/SystemDataListener.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ProductModule/ProductIdentityCard.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace
{

using namespace ProductTests;
using ExtensionModule::ProductSettings;

// Channel 1 of the TESTBUS content gets services 1 to 4 and settings 11 and 12. The services are
// U32, except service 2, which is a string. The settings are U16. The product settings below only
// pick from these.
ConfigurationModule::sProductConfigurationType Catalogue()
{
    ConfigurationModule::sProductConfigurationType record;
    record.mName = "TESTPRODUCT";
    record.mSupportedFieldbus = {"TESTBUS"};
    ConfigurationModule::sChannelConfigType& channel = record.mFieldbusContent["TESTBUS"].mChannels[1];
    for (uint16_t id = 1; id <= 4; ++id)
    {
        channel.mServices[id].mId = id;
        channel.mServices[id].mFormatId = ConfigurationModule::VALUE_FORMAT_U32;
    }
    channel.mServices[2].mFormatId = ConfigurationModule::VALUE_FORMAT_STRING;
    for (uint16_t id = 11; id <= 12; ++id)
    {
        channel.mSettings[id].mId = id;
        channel.mSettings[id].mFormatId = ConfigurationModule::VALUE_FORMAT_U16;
    }
    return record;
}

// These are the two configurations the loop alternates between. Both keep service 2 unchanged.
// Variant true changes the offset of service 1, adds service 3 and replaces setting 11 with
// setting 12. Variant false has service 4 and setting 11. So every switch adds, removes or changes
// each key except service 2.
ProductSettings Settings(bool variant)
{
    ConfigurationModule::sServiceSettingType presentation;
    ProductSettings::ActiveSystemDatasMapType services = {{std::make_tuple(1, 1), presentation},
                                                          {std::make_tuple(1, 2), presentation}};
    ProductSettings::ProductSettingsMapType settings = {{std::make_pair(1, 11), "1"}};
    if (variant)
    {
        services[std::make_tuple(1, 1)].mOffset = 1; // recreated
        services[std::make_tuple(1, 3)] = presentation;
        settings[std::make_pair(1, 12)] = "2";
        settings.erase(std::make_pair(1, 11));
    }
    else
    {
        services[std::make_tuple(1, 4)] = presentation;
    }
    return ProductSettings(7, "TESTPRODUCT", "TESTBUS", 0, {{"TESTBUS", {{"address", "3"}}}}, services, settings);
}

class VirtualProductThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mProduct.SetProductIdentityCard(std::make_shared<ProductModule::ProductIdentityCard>(Catalogue()));
    }

    void TearDown() override
    {
        mProduct.ClearSystemDatas();
        mServer.Stop();
    }

    TestSupport::LogCapture mLog;
    std::shared_ptr<RecordingDriver> mDriver = std::make_shared<RecordingDriver>("TESTBUS");
    ExtensionModule::FieldbusServer mServer{nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
    TestProduct mProduct;
};

TEST_F(VirtualProductThreads, AnswersAndReconfigurationsMeetSafely)
{
    // Only this test starts the server. The other tests register the driver without starting it
    // and make every update from their own threads.
    ASSERT_TRUE(mServer.RegisterNewFieldbus(mDriver, 1));
    mServer.Start();
    ASSERT_TRUE(mProduct.Initialize(&mServer, Settings(false)));

    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    // The driver answers everything it holds, over and over.
    std::thread bus([&]() {
        for (int value = 0; !stop; ++value)
        {
            // The count grows by what Answer returns, and the main loop's waits rely on that count
            // rising while reconfiguration goes on.
            answers += mDriver->Answer(-1, 0, 1, value, "text " + std::to_string(value));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // A timer reads and writes measurements that come and go.
    std::thread timer([&]() {
        while (!stop)
        {
            double value = 0;
            int unit = 0;
            // Service 2 exists in both variants, service 4 only in the false one, and service 1
            // changes on every round. So these calls meet present, missing and replaced
            // measurements.
            mProduct.GetSystemDataValueOfType(1, 2, &value, &unit);
            mProduct.UpdateSystemDataValueOfType(1, 4, 5);
            mProduct.GetSystemDataOfType(1, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    for (int round = 0; round < 200; ++round)
    {
        // Round 0 applies variant true, so the two configurations alternate over 200 rounds, and
        // round 199 ends on variant false.
        ASSERT_TRUE(mProduct.UpdateConfiguration(Settings(round % 2 == 0)));
        if (round % 20 == 0)
        {
            // Every 20th round, ten times in all, the loop waits for at least four more answers,
            // so reconfiguration is seen to overlap live bus traffic.
            const int before = answers;
            EXPECT_TRUE(WaitUntil([&]() { return answers > before + 3; }));
        }
    }
    stop = true;
    bus.join();
    timer.join();

    // After clearing, no request may stay active in the driver, which shows that every request
    // placed over the 200 rounds was withdrawn.
    mProduct.ClearSystemDatas();
    EXPECT_EQ(mDriver->ActiveCount(), 0u);
    EXPECT_GT(answers, 0);
    // Never an answer for a measurement that is not there: requests go out after
    // their measurement is stored and are withdrawn before it is erased.
    EXPECT_EQ(mLog.Count("UpdateSystemDataFromRawData, Unable to find"), 0);
    EXPECT_EQ(mLog.Count("UpdateSettingFromRawData, Unable to find"), 0);
}

// Holds an update inside its notification until released.
class BlockingListener : public CoreModule::SystemDataListener
{
public:
    // Runs on the timer thread. It signals entry, then blocks inside the notification until
    // Release, which keeps the update in progress as long as the test needs.
    void SystemDataUpdated(CoreModule::SystemData* data) override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mEntered = true;
        mCondition.notify_all();
        mCondition.wait(lock, [this]() { return mReleased; });
        // Still alive: its deletion waits for this update.
        mSeen = data->GetActiveValue();
    }
    void SystemDataWaitInitalValue(CoreModule::SystemData*) override {}

    // Called by the test thread; returns once SystemDataUpdated has started.
    void WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this]() { return mEntered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCondition.notify_all();
    }

    // Guards mEntered and mReleased; one condition variable serves both waits.
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mEntered = false;
    bool mReleased = false;
    // Read by the test only after the timer thread is joined.
    double mSeen = 0;
};

TEST_F(VirtualProductThreads, DeletionWaitsForAnUpdateInProgress)
{
    ASSERT_TRUE(mServer.AddFieldbusDriver(1, mDriver));
    ASSERT_TRUE(mProduct.Initialize(&mServer, Settings(false)));
    BlockingListener listener;
    // Service 4 exists in the false variant used here.
    ASSERT_TRUE(mProduct.RegisterMeToYourSystemDataOfType(&listener, 1, 4));
    std::atomic<bool> released{false};
    // The test expects this flag to turn true only when the measurement object itself goes, not
    // when its entry is removed.
    mProduct.GetSystemDataOfType(1, 4)->RegisterEvent([&released](CoreModule::SystemData*) { released = true; });

    std::thread timer([&]() { mProduct.UpdateSystemDataValueOfType(1, 4, 42); });
    listener.WaitEntered();

    std::atomic<bool> deleted{false};
    std::thread hub([&]() {
        EXPECT_TRUE(mProduct.DeleteSystemData(1, 4));
        deleted = true;
    });
    // The entry goes at once; the object only after the update.
    EXPECT_TRUE(WaitUntil([&]() { return mProduct.GetSystemDataOfType(1, 4) == nullptr; }));
    // Gives the hub thread time to finish if deletion did not wait, so the two checks below can
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(deleted);
    EXPECT_FALSE(released);

    // Releasing the update lets it read the value and return, and only then can the deletion end.
    listener.Release();
    timer.join();
    hub.join();
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(released);
    // The value 42 is read through the data pointer after its entry was removed, which shows the
    // object outlived the deletion call.
    EXPECT_EQ(listener.mSeen, 42);
}

// Deletes the measurement it hears about, from inside the notification.
class DeletingListener : public CoreModule::SystemDataListener
{
public:
    explicit DeletingListener(TestProduct& product) : mProduct(product) {}
    // Runs on the updating thread, so the deletion happens inside the very update being notified.
    // The data pointer is still read after it.
    void SystemDataUpdated(CoreModule::SystemData* data) override
    {
        mDeleted = mProduct.DeleteSystemData(data->GetChannelId(), data->GetIdentifier());
        mSeen = data->GetActiveValue();
    }
    void SystemDataWaitInitalValue(CoreModule::SystemData*) override {}

    TestProduct& mProduct;
    bool mDeleted = false;
    double mSeen = 0;
};

TEST_F(VirtualProductThreads, DeletionFromInsideAnUpdateWaitsForItsEnd)
{
    ASSERT_TRUE(mServer.AddFieldbusDriver(1, mDriver));
    ASSERT_TRUE(mProduct.Initialize(&mServer, Settings(false)));
    DeletingListener listener(mProduct);
    ASSERT_TRUE(mProduct.RegisterMeToYourSystemDataOfType(&listener, 1, 4));
    bool released = false;
    mProduct.GetSystemDataOfType(1, 4)->RegisterEvent([&released](CoreModule::SystemData*) { released = true; });

    // On a single thread, this call returns, so a deletion made inside the update does not block
    // on that same update.
    EXPECT_TRUE(mProduct.UpdateSystemDataValueOfType(1, 4, 9));
    EXPECT_TRUE(listener.mDeleted);
    EXPECT_EQ(listener.mSeen, 9);
    EXPECT_TRUE(released) << "released when the update ended";
    EXPECT_EQ(mProduct.GetSystemDataOfType(1, 4), nullptr);
    // The fieldbus request for service 4 is gone, as well as the measurement.
    EXPECT_FALSE(mProduct.HasContainer(1, 4));
}

} // namespace
