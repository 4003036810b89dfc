#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "CoreModule/SystemDataWatcher.h"
#include "UtilitiesModule/Timer.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using CommunicationModule::eIpcActor;
using CoreModule::Setting;
using CoreModule::SystemData;
using CoreModule::SystemDataFactory;
using UtilitiesModule::Timestamp;

// Keeps every message handed to it, as wire text, with its actor.
class RecordingServer : public CommunicationModule::IInterprocessCommunicationServer
{
public:
    // One message as it left the watcher: the actor it went to, its IPC type and its serialized
    // text.
    struct Sent
    {
        eIpcActor actor;
        std::string type;
        std::string text;
    };

    // Registrations are accepted and dropped, because these tests only look at outgoing messages.
    void RegisterToMessage(const std::string&, const std::string&,
                           const std::function<void(eIpcActor, CommunicationModule::InterprocessMessage&)>&) override
    {
    }
    void UnregisterFromMessage(const std::string&, const std::string&) override {}
    // Serialization happens before the lock is taken, and only the push is guarded. A timer thread
    // and the test thread can both reach this method.
    void SendMessage(eIpcActor actor, CommunicationModule::InterprocessMessage& message) override
    {
        std::string text;
        EXPECT_TRUE(message.Serialize(text));
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.push_back(Sent{actor, message.GetIpcType(), text});
    }

    // Swapping the stored messages out means each call returns only what was sent since the
    // previous call.
    std::vector<Sent> Take()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<Sent> sent;
        sent.swap(mSent);
        return sent;
    }

private:
    std::mutex mMutex;
    std::vector<Sent> mSent;
};

// Builds the wire text the serializer produces for a message of the given type, with its keys in
// the order the serializer writes them (id, parameters, type). The caller passes the products as
// already-joined JSON objects.
std::string Envelope(const std::string& type, const std::string& products)
{
    return "{\"id\":\"VIRTUALPRODUCT\",\"parameters\":{\"products\":[" + products + "]},\"type\":\"" + type + "\"}";
}

class SystemDataWatcherTest : public ::testing::Test
{
protected:
    // mServer is declared before mWatcher, so it is built before the watcher receives its address.
    SystemDataWatcherTest() : mWatcher(&mServer) { SystemDataFactory::SetDataNotifier(&mWatcher); }
    ~SystemDataWatcherTest() override
    {
        // DeleteSystemData nulls the pointer it is given, so entries already removed by Delete are
        // null here and are passed over.
        for (SystemData*& data : mCreated)
        {
            SystemDataFactory::DeleteSystemData(&data);
        }
        // Reset detaches the watcher from the factory before mWatcher is destroyed, which happens
        // after this body, and leaves no notifier for later tests.
        SystemDataFactory::Reset();
    }

    SystemData* Measurement(int product, int channel, uint16_t id,
                            ConfigurationModule::eValueFormatType format = ConfigurationModule::VALUE_FORMAT_U32)
    {
        // Every created item is recorded so the destructor deletes whatever the test leaves
        // behind.
        mCreated.push_back(SystemDataFactory::CreateSystemData(product, channel, id, format));
        return mCreated.back();
    }
    Setting* NewSetting(int product, int channel, uint16_t id,
                        ConfigurationModule::eValueFormatType format = ConfigurationModule::VALUE_FORMAT_U16)
    {
        Setting* setting = SystemDataFactory::CreateSetting(product, channel, id, format);
        mCreated.push_back(setting);
        return setting;
    }
    void Delete(SystemData* data)
    {
        // The loop goes through a reference, so the stored entry itself becomes null and the
        // destructor skips it.
        for (SystemData*& held : mCreated)
        {
            if (held == data)
            {
                SystemDataFactory::DeleteSystemData(&held);
            }
        }
    }
    // Runs one tick synchronously on the test thread and returns what that tick sent.
    std::vector<RecordingServer::Sent> Tick()
    {
        mWatcher.TimeElapsed();
        return mServer.Take();
    }

    TestSupport::LogCapture mLog;
    RecordingServer mServer;
    CoreModule::SystemDataWatcher mWatcher;
    std::vector<SystemData*> mCreated;
};

TEST_F(SystemDataWatcherTest, NewMeasurementGoesOutOnceAsNotYetValid)
{
    // A tick with nothing queued sends nothing at all.
    EXPECT_TRUE(Tick().empty()) << "nothing pending, nothing sent";

    SystemData* data = Measurement(7, 2, 30);
    // A new measurement carries its creation time, and the expected message has to use that time.
    const long created = data->GiveMeYourTimestamp().ExportInTime_t();
    // Creating the measurement alone queues it. It goes out with status 0 and the value "nan".
    std::vector<RecordingServer::Sent> sent = Tick();

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].actor, CommunicationModule::IPC_ACTOR_HISTORIAN);
    EXPECT_EQ(sent[0].text,
              Envelope("DATA_UPDATE", "{\"data\":[{\"channelId\":2,\"serviceId\":30,\"status\":0,\"timestamp\":" +
                                          std::to_string(created) + ",\"value\":\"nan\"}],\"productId\":7}"));
    // The new measurement is sent only once. The next tick finds nothing queued.
    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(mLog.Contains("[debug] [core] PN10CoreModule17SystemDataWatcherE::AddSystemDataToBeWatched, "
                              "Added notification for system data (7, 2, 30)."));
    EXPECT_TRUE(mLog.Contains("[debug] [core] PN10CoreModule17SystemDataWatcherE::NotifyMeasurementUpdates, "
                              "Send data update."));
    EXPECT_EQ(mLog.Count("[error]"), 0);
}

TEST_F(SystemDataWatcherTest, PublishesTheLatestValueOnceWithTheMappedStatus)
{
    struct Case
    {
        int validity;
        double value;
        const char* expected; // status and value members
    };
    // Validity 1 publishes the value, and 3.0 prints as 3. Validities 2, 3 and 4 pass through as
    // the status with the value "nan". An unknown validity such as 7 becomes status 0 with "nan".
    const Case cases[] = {{1, 12.5, "\"status\":1,\"timestamp\":1700000000,\"value\":12.5"},
                          {1, 3.0, "\"status\":1,\"timestamp\":1700000000,\"value\":3"},
                          {2, 12.5, "\"status\":2,\"timestamp\":1700000000,\"value\":\"nan\""},
                          {3, 12.5, "\"status\":3,\"timestamp\":1700000000,\"value\":\"nan\""},
                          {4, 12.5, "\"status\":4,\"timestamp\":1700000000,\"value\":\"nan\""},
                          {7, 12.5, "\"status\":0,\"timestamp\":1700000000,\"value\":\"nan\""}};
    SystemData* data = Measurement(1, 0, 5, ConfigurationModule::VALUE_FORMAT_IEE754_32);
    // Flushes the creation message so the cases below see only their own change.
    Tick();
    for (const Case& c : cases)
    {
        // This earlier value and timestamp are overwritten within the same tick, so only the
        // second change appears in the message.
        data->SetActiveValue(1, -1.0, Timestamp(1600000000L)); // an earlier change in the same tick
        data->SetActiveValue(c.validity, c.value, Timestamp(1700000000L));
        std::vector<RecordingServer::Sent> sent = Tick();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].text, Envelope("DATA_UPDATE", std::string("{\"data\":[{\"channelId\":0,\"serviceId\":5,") +
                                                            c.expected + "}],\"productId\":1}"))
            << "validity " << c.validity;
    }
}

TEST_F(SystemDataWatcherTest, ReportsWithoutATickGoOutOnceEach)
{
    // Far more reports than watched measurements, and no tick: each still goes out once.
    SystemData* a = Measurement(2, 0, 1);
    SystemData* b = Measurement(1, 0, 7);
    Tick();
    // 10000 reports arrive between two ticks and collapse into one entry per measurement. The last
    // round has i = 4999, so a ends at 4999 and b at 2 × 4999 = 9998.
    for (int i = 0; i < 5000; ++i)
    {
        a->SetActiveValue(1, i, Timestamp(1700000000L));
        b->SetActiveValue(1, 2 * i, Timestamp(1700000000L));
    }
    std::vector<RecordingServer::Sent> sent = Tick();
    ASSERT_EQ(sent.size(), 1u);
    // Product 1 comes before product 2 even though b was created second, because products are
    // ordered by id.
    EXPECT_EQ(sent[0].text, Envelope("DATA_UPDATE", "{\"data\":[{\"channelId\":0,\"serviceId\":7,\"status\":1,"
                                                    "\"timestamp\":1700000000,\"value\":9998}],\"productId\":1},"
                                                    "{\"data\":[{\"channelId\":0,\"serviceId\":1,\"status\":1,"
                                                    "\"timestamp\":1700000000,\"value\":4999}],\"productId\":2}"));
}

TEST_F(SystemDataWatcherTest, TextMeasurementsPublishTheirText)
{
    // Both text formats reuse the same ids (3, 1, 2). Each round deletes and flushes its
    // measurement before the next one creates it again.
    for (ConfigurationModule::eValueFormatType format :
         {ConfigurationModule::VALUE_FORMAT_STRING, ConfigurationModule::VALUE_FORMAT_VERSION})
    {
        SystemData* data = Measurement(3, 1, 2, format);
        Tick();
        // The embedded quotes must come out escaped in the JSON value.
        data->SetActiveValue(1, std::string("FW \"2.1\""), Timestamp(1700000001L));
        std::vector<RecordingServer::Sent> sent = Tick();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].text, Envelope("DATA_UPDATE", "{\"data\":[{\"channelId\":1,\"serviceId\":2,\"status\":1,"
                                                        "\"timestamp\":1700000001,\"value\":\"FW \\\"2.1\\\"\"}],"
                                                        "\"productId\":3}"));
        // An invalid text value publishes an empty string rather than "nan", and the given text is
        // dropped.
        data->SetActiveValue(3, std::string("ignored"), Timestamp(1700000002L));
        sent = Tick();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].text, Envelope("DATA_UPDATE", "{\"data\":[{\"channelId\":1,\"serviceId\":2,\"status\":3,"
                                                        "\"timestamp\":1700000002,\"value\":\"\"}],\"productId\":3}"));
        // The tick sends the DATA_DELETE now, so it does not mix into the next round's messages.
        Delete(data);
        Tick();
    }
}

TEST_F(SystemDataWatcherTest, SettingsGoToTheMiddleEndOnValidChangesOnly)
{
    Setting* setting = NewSetting(4, 1, 20);
    Setting* text = NewSetting(4, 1, 21, ConfigurationModule::VALUE_FORMAT_STRING);
    // Unlike a measurement, a newly created setting queues nothing.
    EXPECT_TRUE(Tick().empty()) << "a new setting is not queued";

    setting->InitializeActiveValue(10.0, Timestamp(1700000000L));
    EXPECT_TRUE(Tick().empty()) << "the configured value is not published";

    // Validity 3 with no timestamp leaves the setting unqueued.
    setting->SetActiveValue(3, 11.0);
    EXPECT_TRUE(Tick().empty()) << "a failed read changes nothing";

    // Both valid changes go out together in one SETTINGS_UPDATE to the middle end, under the same
    // product and ordered by setting id. Settings carry no status, and the text setting's value is
    // a JSON string.
    setting->SetActiveValue(1, 11.0, Timestamp(1700000005L));
    text->SetActiveValue(1, std::string("eco"), Timestamp(1700000006L));
    std::vector<RecordingServer::Sent> sent = Tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].actor, CommunicationModule::IPC_ACTOR_MIDDLEEND);
    EXPECT_EQ(sent[0].text,
              Envelope("SETTINGS_UPDATE",
                       "{\"data\":[{\"channelId\":1,\"settingId\":20,\"timestamp\":1700000005,\"value\":11},"
                       "{\"channelId\":1,\"settingId\":21,\"timestamp\":1700000006,\"value\":\"eco\"}],"
                       "\"productId\":4}"));
    EXPECT_TRUE(mLog.Contains("NotifySettingUpdates, Send Setting update"));

    Delete(setting);
    Delete(text);
    // Deleting settings produces no DATA_DELETE.
    EXPECT_TRUE(Tick().empty()) << "deleted settings are not reported";
}

TEST_F(SystemDataWatcherTest, DeletionsAreReportedOnceInOrderAndDropPendingWork)
{
    SystemData* a = Measurement(9, 2, 1);
    SystemData* b = Measurement(9, 1, 7);
    SystemData* c = Measurement(9, 1, 3);
    SystemData* d = Measurement(2, 0, 4);
    SystemData* kept = Measurement(2, 0, 5);
    Tick();
    // Before the tick, a has a change and b is waiting for its initial value. c and d have nothing
    // pending, and all four are then deleted.
    a->SetActiveValue(1, 1.0);
    b->WaitInitialValue();
    kept->SetActiveValue(1, 2.0, Timestamp(1700000000L));

    Delete(a);
    Delete(b);
    Delete(c);
    Delete(d);
    std::vector<RecordingServer::Sent> sent = Tick();

    // Deletion drops pending work. a's update and b's initial-value request vanish, leaving kept's
    // update plus one DATA_DELETE.
    ASSERT_EQ(sent.size(), 2u) << "no initial-value request for a deleted measurement";
    EXPECT_EQ(sent[0].type, "DATA_UPDATE");
    EXPECT_EQ(sent[0].text, Envelope("DATA_UPDATE", "{\"data\":[{\"channelId\":0,\"serviceId\":5,\"status\":1,"
                                                    "\"timestamp\":1700000000,\"value\":2}],\"productId\":2}"));
    EXPECT_EQ(sent[1].actor, CommunicationModule::IPC_ACTOR_HISTORIAN);
    // Deleted entries are grouped by product in ascending order (2 before 9). Within product 9
    // they are ordered by channel and then service id: (1,3), (1,7), (2,1).
    EXPECT_EQ(sent[1].text, Envelope("DATA_DELETE", "{\"data\":[{\"channelId\":0,\"serviceId\":4}],\"productId\":2},"
                                                    "{\"data\":[{\"channelId\":1,\"serviceId\":3},"
                                                    "{\"channelId\":1,\"serviceId\":7},"
                                                    "{\"channelId\":2,\"serviceId\":1}],\"productId\":9}"));
    EXPECT_TRUE(mLog.Contains("RemoveSystemDataToBeWatched, Removed notification for system data (9, 2, 1)."));
    EXPECT_TRUE(mLog.Contains("NotifyMeasurementDeletes, Send data delete."));
    EXPECT_TRUE(Tick().empty());
}

TEST_F(SystemDataWatcherTest, WaitingMeasurementsAreRequestedFromTheHistorian)
{
    SystemData* counter = Measurement(6, 1, 1);
    SystemData* other = Measurement(6, 0, 2);
    SystemData* elsewhere = Measurement(3, 1, 1);
    Tick();

    // All three are waiting for their initial values, across products 6 and 3.
    counter->WaitInitialValue();
    other->WaitInitialValue();
    elsewhere->WaitInitialValue();
    counter->SetActiveValue(1, 50.0); // still waiting: goes to the request, not the update
    std::vector<RecordingServer::Sent> sent = Tick();

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].actor, CommunicationModule::IPC_ACTOR_HISTORIAN);
    // The DATA_INIT lists only channel and service per entry, grouped by product in ascending
    // order, with channel 0 before channel 1 inside product 6. counter's valid change while
    // waiting produced no DATA_UPDATE.
    EXPECT_EQ(sent[0].text, Envelope("DATA_INIT", "{\"productId\":3,\"services\":[{\"channelId\":1,\"serviceId\":1}]},"
                                                  "{\"productId\":6,\"services\":[{\"channelId\":0,\"serviceId\":2},"
                                                  "{\"channelId\":1,\"serviceId\":1}]}"));
    EXPECT_TRUE(mLog.Contains("NotifyMeasurementInit, Send initial value request."));

    // Initializing without a value ends the wait. The next tick publishes counter with status 0,
    // not the valid value set while it was waiting.
    counter->InitializeActiveValue();
    sent = Tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "DATA_UPDATE");
    EXPECT_NE(sent[0].text.find("{\"channelId\":1,\"serviceId\":1,\"status\":0,"), std::string::npos) << sent[0].text;
}

TEST_F(SystemDataWatcherTest, OneTickSendsEachKindOnceInFixedOrder)
{
    SystemData* waiting = Measurement(1, 0, 1);
    SystemData* gone = Measurement(1, 0, 2);
    Setting* setting = NewSetting(1, 0, 3);
    // An item with nothing pending after the first tick adds nothing to the next one.
    Measurement(1, 0, 4);
    Tick();

    waiting->WaitInitialValue();
    // Creating a new measurement queues an update, alongside the waiting measurement, the setting
    // change and the deletion.
    Measurement(2, 0, 1);
    setting->SetActiveValue(1, 1.0);
    Delete(gone);
    std::vector<RecordingServer::Sent> sent = Tick();

    // One tick sends each kind at most once, always in the order DATA_INIT, DATA_UPDATE,
    // SETTINGS_UPDATE, DATA_DELETE.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].type, "DATA_INIT");
    EXPECT_EQ(sent[1].type, "DATA_UPDATE");
    EXPECT_EQ(sent[2].type, "SETTINGS_UPDATE");
    EXPECT_EQ(sent[3].type, "DATA_DELETE");
}

TEST_F(SystemDataWatcherTest, ReloadCacheQueuesEveryWatchedDataByProduct)
{
    SystemData* fiveA = Measurement(5, 1, 1);
    SystemData* two = Measurement(2, 0, 9);
    SystemData* fiveB = Measurement(5, 0, 3);
    Setting* setting = NewSetting(5, 0, 1);
    fiveA->SetActiveValue(1, 1.0, Timestamp(1700000001L));
    two->SetActiveValue(1, 2.0, Timestamp(1700000002L));
    fiveB->SetActiveValue(1, 3.0, Timestamp(1700000003L));
    // A setting's initialized value is not published when it is set, so only ReloadCache below
    // sends it.
    setting->InitializeActiveValue(4.0, Timestamp(1700000004L));
    Tick();

    // ReloadCache queues every watched item again with its current value and timestamp, even
    // though nothing changed since the last tick.
    mWatcher.ReloadCache();
    std::vector<RecordingServer::Sent> sent = Tick();

    ASSERT_EQ(sent.size(), 2u);
    // Measurements are grouped by product in ascending order. Within product 5, channel 0 comes
    // before channel 1, even though fiveA was created first.
    EXPECT_EQ(
        sent[0].text,
        Envelope("DATA_UPDATE",
                 "{\"data\":[{\"channelId\":0,\"serviceId\":9,\"status\":1,\"timestamp\":1700000002,\"value\":2}],"
                 "\"productId\":2},"
                 "{\"data\":[{\"channelId\":0,\"serviceId\":3,\"status\":1,\"timestamp\":1700000003,\"value\":3},"
                 "{\"channelId\":1,\"serviceId\":1,\"status\":1,\"timestamp\":1700000001,\"value\":1}],"
                 "\"productId\":5}"));
    EXPECT_EQ(sent[1].text, Envelope("SETTINGS_UPDATE", "{\"data\":[{\"channelId\":0,\"settingId\":1,"
                                                        "\"timestamp\":1700000004,\"value\":4}],\"productId\":5}"));
}

TEST_F(SystemDataWatcherTest, WatchesEachDataOnceAndUnknownTypesAreRefused)
{
    struct OddData : SystemData
    {
        // Built directly rather than through the factory, so the watcher never watches it, and its
        // type is forced to None.
        OddData() : SystemData(1, 0, 1, ConfigurationModule::VALUE_FORMAT_U16) { mType = CoreModule::None; }
    } odd;
    SystemData* data = Measurement(1, 0, 1);
    // Adding data that is already watched is ignored. The listener count stays at one and the log
    // line appears once.
    mWatcher.AddSystemDataToBeWatched(data);
    EXPECT_EQ(data->GetNumberOfListeners(), 1);
    EXPECT_EQ(mLog.Count("Added notification for system data (1, 0, 1)."), 1);

    // An update for an item of unknown type is refused with an error log.
    mWatcher.SystemDataUpdated(&odd);
    EXPECT_TRUE(mLog.Contains("[error] [core] PN10CoreModule17SystemDataWatcherE::SystemDataUpdated, "
                              "Unhandled system data type"));

    // Removing twice takes effect once: the listener is gone, one removal is logged, and one
    // DATA_DELETE follows.
    mWatcher.RemoveSystemDataToBeWatched(data);
    mWatcher.RemoveSystemDataToBeWatched(data);
    EXPECT_EQ(data->GetNumberOfListeners(), 0);
    EXPECT_EQ(mLog.Count("Removed notification for system data (1, 0, 1)."), 1);
    std::vector<RecordingServer::Sent> sent = Tick();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "DATA_DELETE");
    EXPECT_EQ(mWatcher.GetDataUpdateStatus(-1), 0);
}

TEST(SystemDataFactory, WorksWithoutWatcherAndIgnoresNullPointers)
{
    // With no notifier left in the factory, new data gets no listener.
    SystemDataFactory::Reset();
    SystemData* data = SystemDataFactory::CreateSystemData(1, 2, 3, ConfigurationModule::VALUE_FORMAT_U16);
    Setting* setting = SystemDataFactory::CreateSetting(1, 2, 4, ConfigurationModule::VALUE_FORMAT_U16);
    EXPECT_EQ(data->GetNumberOfListeners(), 0);
    EXPECT_EQ(setting->GetType(), CoreModule::SettingType);

    // Deleting nulls the caller's pointer. Deleting a null pointer, or passing a null address, is
    // ignored.
    SystemDataFactory::DeleteSystemData(&data);
    EXPECT_EQ(data, nullptr);
    SystemDataFactory::DeleteSystemData(&data);
    SystemDataFactory::DeleteSystemData(nullptr);
    // DeleteSystemData takes a SystemData**, so a Setting is deleted through a base-class pointer
    // variable.
    SystemData* asData = setting;
    SystemDataFactory::DeleteSystemData(&asData);
    EXPECT_EQ(asData, nullptr);
}

TEST(SystemDataWatcherWithoutServer, LogsFourLinesPerTickAndSendsNothing)
{
    TestSupport::LogCapture log;
    // No server: every send attempt can only log an error.
    CoreModule::SystemDataWatcher watcher(nullptr);
    SystemDataFactory::SetDataNotifier(&watcher);
    SystemData* data = SystemDataFactory::CreateSystemData(1, 0, 1, ConfigurationModule::VALUE_FORMAT_U16);

    // Two ticks, so each of the four notify methods logs its error twice, once per tick.
    watcher.TimeElapsed();
    watcher.TimeElapsed();

    for (const char* method :
         {"NotifyMeasurementInit", "NotifyMeasurementUpdates", "NotifySettingUpdates", "NotifyMeasurementDeletes"})
    {
        EXPECT_EQ(log.Count(std::string("[error] [core] PN10CoreModule17SystemDataWatcherE::") + method +
                            ", No Ipc Server available to send message."),
                  2)
            << method;
    }
    SystemDataFactory::DeleteSystemData(&data);
    SystemDataFactory::Reset();
}

// Fieldbus server thread updating, hub thread creating, waiting, reloading and
// deleting, timer thread ticking. ThreadSanitizer checks the locking; the
// address sanitizer checks that no deleted measurement is read by a tick.
TEST(SystemDataWatcherThreads, ReportsTicksAndDeletionsInterleave)
{
    RecordingServer server;
    CoreModule::SystemDataWatcher watcher(&server);
    SystemDataFactory::SetDataNotifier(&watcher);
    std::vector<SystemData*> stable;
    for (int i = 0; i < 8; ++i)
    {
        // Eight long-lived measurements spread over products 0 to 2, each on its own channel.
        stable.push_back(SystemDataFactory::CreateSystemData(i % 3, i, 1, ConfigurationModule::VALUE_FORMAT_U32));
    }
    Setting* setting = SystemDataFactory::CreateSetting(1, 0, 50, ConfigurationModule::VALUE_FORMAT_U16);
    std::atomic<bool> stop(false);

    UtilitiesModule::Timer timer(0.002);
    timer.RegisterListener(static_cast<UtilitiesModule::ITimerListener*>(&watcher));
    timer.Start();

    std::thread fieldbus([&] {
        // Every fourth round reports validity 3 and the rest report validity 1. The loop runs
        // until the hub thread sets stop.
        for (int i = 0; !stop; ++i)
        {
            for (SystemData* data : stable)
            {
                data->SetActiveValue(i % 4 == 0 ? 3 : 1, static_cast<double>(i % 5));
            }
            setting->SetActiveValue(1, static_cast<double>(i % 2));
        }
    });
    std::thread hub([&] {
        for (int i = 0; i < 300; ++i)
        {
            // 300 short-lived measurements, each with its own service id and a product from 10 to
            // 13. Each one is updated, set waiting and deleted while the timer ticks.
            SystemData* transient = SystemDataFactory::CreateSystemData(10 + i % 4, 0, static_cast<uint16_t>(i),
                                                                        ConfigurationModule::VALUE_FORMAT_U32);
            transient->SetActiveValue(1, 1.0);
            transient->WaitInitialValue();
            // A long-lived measurement is put into waiting and then initialized around the yield,
            // and every tenth round reloads the cache, so ticks can land in between.
            stable[i % stable.size()]->WaitInitialValue();
            if (i % 10 == 0)
            {
                watcher.ReloadCache();
            }
            std::this_thread::yield();
            stable[i % stable.size()]->InitializeActiveValue();
            SystemDataFactory::DeleteSystemData(&transient);
        }
        stop = true;
    });
    // The hub thread is joined first because it sets stop, which ends the fieldbus loop.
    hub.join();
    fieldbus.join();
    timer.Stop();
    // With the timer stopped and unregistered, one last manual tick flushes anything still queued,
    // so no deletion is missed from the count.
    timer.UnregisterListener(static_cast<UtilitiesModule::ITimerListener*>(&watcher));
    watcher.TimeElapsed();

    std::vector<RecordingServer::Sent> sent = server.Take();
    int deleted = 0;
    // Each deleted entry carries exactly one "serviceId" key, so counting that key across all
    // DATA_DELETE messages counts deletions. Only the 300 transients are deleted during the run.
    for (const RecordingServer::Sent& message : sent)
    {
        if (message.type == "DATA_DELETE")
        {
            std::string::size_type at = 0;
            while ((at = message.text.find("\"serviceId\"", at)) != std::string::npos)
            {
                ++deleted;
                ++at;
            }
        }
    }
    EXPECT_EQ(deleted, 300) << "every deletion reported exactly once";

    for (SystemData*& data : stable)
    {
        SystemDataFactory::DeleteSystemData(&data);
    }
    SystemData* asData = setting;
    SystemDataFactory::DeleteSystemData(&asData);
    SystemDataFactory::Reset();
}

} // namespace
