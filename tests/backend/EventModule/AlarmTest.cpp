// Configured alarms built by the event manager on real measurements: what the
// middle end receives, what moves an alarm and what does not, and alarms that go
// with their measurement.

#include "EventModule/EventManager.h"
#include "EventModule/EventNotifier.h"
#include "EventTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <thread>

using CommunicationModule::JsonArray;
using CommunicationModule::JsonObject;
using CommunicationModule::JsonValue;
using EventTests::BinaryEvent;
using EventTests::MeasurementBoard;
using EventTests::Occurrences;
using EventTests::ThresholdEvent;

namespace
{

const int HIGH = 4;
const int LOW = 5;
const int BAND = 6;

class AlarmTest : public testing::Test
{
protected:
    AlarmTest() : mNotifier(&mHub), mManager(0.02) { mManager.Initialize(&mNotifier, &mBoard, {}); }

    // (status, priority, value) of each occurrence received so far.
    std::vector<std::tuple<int, int, JsonValue>> Received()
    {
        std::vector<std::tuple<int, int, JsonValue>> received;
        for (const JsonObject& occurrence : Occurrences(mHub))
        {
            received.emplace_back(occurrence.at("AlarmStatus").get<int>(), occurrence.at("Priority").get<int>(),
                                  occurrence.at("Value").at(0));
        }
        return received;
    }

    TestSupport::LogCapture mLog;
    TestSupport::RecordingHub mHub;
    EventModule::EventNotifier mNotifier;
    MeasurementBoard mBoard;
    EventModule::EventManager mManager;
};

TEST_F(AlarmTest, OccurrenceCarriesEveryParameter)
{
    CoreModule::SystemData* data = mBoard.Add(1, 1, 5);
    data->SetActiveValue(1, 85.25);
    const long before = static_cast<long>(std::time(nullptr));
    // Bound while already past the warning level: reported at once.
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(7, HIGH, 1, 1, 5, 100, 80, 70, 60, 2)));
    const long after = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(1u, mHub.Sent().size());
    const TestSupport::RecordingHub::sSent sent = mHub.Sent()[0];
    EXPECT_EQ(CommunicationModule::IPC_ACTOR_MIDDLEEND, sent.mActor);
    const JsonObject occurrence = Occurrences(mHub).at(0);
    const long time = occurrence.at("OccurrenceTime").get<long>();
    EXPECT_TRUE(time >= before && time <= after) << time;
    EXPECT_EQ(
        "{\"id\":\"EVENT\",\"parameters\":{\"AlarmStatus\":3,\"EventId\":7,\"OccurrenceTime\":" + std::to_string(time) +
            ",\"Priority\":1,\"Scope\":1,\"Type\":4,\"Value\":[85.25]},\"type\":\"ALARM\"}",
        sent.mText);

    data->SetActiveValue(1, 120.0);
    data->SetActiveValue(1, 60.0);
    const std::vector<std::tuple<int, int, JsonValue>> expected = {
        {3, 1, 85.25}, {2, 2, 120.0}, {1, 2, 60.0}}; // a warning has priority 1, the rest the event's
    EXPECT_EQ(expected, Received());
}

TEST_F(AlarmTest, OnlyValidNumbersMoveAThresholdAlarm)
{
    CoreModule::SystemData* data = mBoard.Add(1, 1, 5);
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(7, HIGH, 1, 1, 5, 100, 80, 70, 0, 3)));
    data->SetActiveValue(1, 120.0);
    ASSERT_EQ(1u, Received().size());
    // Not available, time-out, error, and a valid NaN: none of them is a return to normal.
    for (int validity : {2, 3, 4, 0})
    {
        data->SetActiveValue(validity, 10.0);
    }
    data->SetActiveValue(1, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(1u, Received().size());
    data->SetActiveValue(1, 10.0);
    data->SetActiveValue(1, std::numeric_limits<double>::infinity());
    const std::vector<std::tuple<int, int, JsonValue>> expected = {{2, 3, 120.0}, {1, 3, 10.0}, {2, 3, "inf"}};
    // With delay 0 the new alarm may wait for the next second's report slot.
    EXPECT_TRUE(TestSupport::WaitUntil([&]() {
        data->SetActiveValue(1, std::numeric_limits<double>::infinity());
        return Received().size() >= 3;
    }));
    EXPECT_EQ(expected, Received());
}

TEST_F(AlarmTest, LowAndBandAlarms)
{
    CoreModule::SystemData* low = mBoard.Add(1, 1, 1);
    CoreModule::SystemData* band = mBoard.Add(1, 1, 2);
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(8, LOW, 1, 1, 1, 10, 20, 30, 60)));
    ConfigurationModule::sEventConfigurationType bandEvent = ThresholdEvent(9, BAND, 1, 1, 2, 0, 0, 0, 0);
    ConfigurationModule::sHighAndLowThresholdAlarmSettingsType settings;
    settings.mAlarmHighThreshold = 100;
    settings.mAlarmLowThreshold = 10;
    settings.mWarningHighThreshold = 80;
    settings.mWarningLowThreshold = 20;
    settings.mHighHysteresis = 70;
    settings.mLowHysteresis = 30;
    settings.mDelay = 60;
    bandEvent.mProcessScopeEvent.mAlarmSettings.mHighAndLowThreshold = settings;
    ASSERT_TRUE(mManager.InitializeEvent(bandEvent));

    low->SetActiveValue(1, 15.0);   // warning
    low->SetActiveValue(1, 5.0);    // alarm
    band->SetActiveValue(1, 5.0);   // low alarm
    band->SetActiveValue(1, 120.0); // low back to normal, then high alarm: two occurrences
    std::vector<std::pair<int, int>> events;
    for (const JsonObject& occurrence : Occurrences(mHub))
    {
        events.emplace_back(occurrence.at("EventId").get<int>(), occurrence.at("AlarmStatus").get<int>());
    }
    const std::vector<std::pair<int, int>> expected = {{8, 3}, {8, 2}, {9, 2}, {9, 1}, {9, 2}};
    EXPECT_EQ(expected, events);
}

TEST_F(AlarmTest, BinaryAlarmOnUpdatesAndTimerTicks)
{
    CoreModule::SystemData* data = mBoard.Add(1, 2, 1);
    data->SetActiveValue(1, 1.0);
    ASSERT_TRUE(mManager.InitializeEvent(BinaryEvent(11, 1, 2, 1, true, 0)));
    ASSERT_EQ(1u, Received().size());
    EXPECT_EQ(std::make_tuple(2, 2, JsonValue(true)), Received()[0]);
    // Kept in alarm: the timer sends it again once the report slot is free.
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return Received().size() >= 2; }));
    data->SetActiveValue(1, 0.0);
    const std::size_t count = Received().size();
    EXPECT_EQ(std::make_tuple(1, 2, JsonValue(false)), Received().back());
    // Normal is sent once; an invalid value is logged and changes nothing.
    data->SetActiveValue(3, 0.0);
    EXPECT_TRUE(mLog.Contains("SystemData output value is not in a valid state"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count, Received().size());
}

TEST_F(AlarmTest, AlarmsGoWithTheirMeasurement)
{
    mBoard.Add(1, 1, 5);
    mBoard.Add(1, 1, 6);
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(7, HIGH, 1, 1, 5, 100, 80, 70, 60)));
    ASSERT_TRUE(mManager.InitializeEvent(BinaryEvent(8, 1, 1, 5, true, 0)));
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(9, LOW, 1, 1, 6, 10, 20, 30, 60)));
    ASSERT_EQ(3u, mManager.GetAlarmCount());

    mBoard.Delete(1, 1, 5);
    EXPECT_EQ(1u, mManager.GetAlarmCount());
    // The timer goes on without the binary alarm; the other alarm still works.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    mBoard.GetVirtualProductSystemData(1, 1, 6)->SetActiveValue(1, 5.0);
    ASSERT_EQ(1u, Received().size());
    EXPECT_FALSE(mLog.Contains("SystemData reference is undefined"));
    // The measurement back: its alarms come back only with their events.
    mBoard.Add(1, 1, 5)->SetActiveValue(1, 200.0);
    EXPECT_EQ(1u, Received().size());
}

TEST_F(AlarmTest, RemovalTakesTheOldestAlarmOfAnEvent)
{
    CoreModule::SystemData* data = mBoard.Add(1, 1, 5);
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(7, HIGH, 1, 1, 5, 100, 80, 70, 60)));
    ASSERT_TRUE(mManager.InitializeEvent(ThresholdEvent(7, HIGH, 1, 1, 5, 50, 0, 40, 60)));
    EXPECT_TRUE(mManager.RemoveEventFromList(7));
    data->SetActiveValue(1, 60.0); // only the second alarm's level is passed
    ASSERT_EQ(1u, Received().size());
    EXPECT_EQ(2, std::get<0>(Received()[0]));
    EXPECT_TRUE(mManager.RemoveEventFromList(7));
    EXPECT_FALSE(mManager.RemoveEventFromList(7));
    EXPECT_EQ(0, data->GetNumberOfListeners());
    // Both registrations are withdrawn: deleting the measurement calls nothing.
    mBoard.Delete(1, 1, 5);
}

TEST_F(AlarmTest, EventsThatBuildNothing)
{
    mBoard.Add(1, 1, 5);
    struct sCase
    {
        ConfigurationModule::sEventConfigurationType mEvent;
        const char* mLine;
    };
    std::vector<sCase> cases(6, {ThresholdEvent(7, HIGH, 1, 1, 5, 100, 80, 70, 60), ""});
    cases[0].mEvent.mType = 2;
    cases[0].mLine =
        "[debug] [event] PN11EventModule12EventManagerE::InitializeEvent, Non alarm event type not yet handled";
    cases[1].mEvent.mScope = 3;
    cases[1].mLine =
        "[debug] [event] PN11EventModule12EventManagerE::InitializeAlarm, Non process alarm not yet handled";
    cases[2].mEvent.mActivated = false;
    cases[2].mLine = "InitializeProcessAlarm, Deactivated alarm should not instanciate trigger";
    cases[3].mEvent.mProcessScopeEvent.mAlarmType = 7;
    cases[3].mLine = "InitializeProcessAlarm, Alarm type not yet handled";
    cases[4].mEvent.mProcessScopeEvent.mProductId = 2;
    cases[4].mLine = "[error] [event] PN11EventModule12EventManagerE::InitializeProcessAlarm, Unable to register "
                     "listener on null systemdata";
    cases[5].mEvent.mProcessScopeEvent.mSystemDataId = std::make_tuple(1, 9);
    cases[5].mLine = "Unable to register listener on null systemdata";
    for (const sCase& test : cases)
    {
        mLog.Clear();
        EXPECT_FALSE(mManager.InitializeEvent(test.mEvent)) << test.mLine;
        EXPECT_TRUE(mLog.Contains(test.mLine)) << test.mLine;
    }
    EXPECT_EQ(0u, mManager.GetAlarmCount());
    EXPECT_EQ(0u, mHub.Sent().size());
}

// Measurement updates (the fieldbus server thread), timer ticks and event changes
// (the hub thread) meet on the same alarms.
TEST_F(AlarmTest, EvaluationsAndEventChangesOnSeveralThreads)
{
    CoreModule::SystemData* data = mBoard.Add(1, 1, 5);
    std::atomic<bool> stop(false);
    std::thread updater([&]() {
        double value = 0.0;
        while (!stop)
        {
            value = value > 150.0 ? 0.0 : value + 7.0;
            data->SetActiveValue(1, value);
        }
    });
    for (int round = 0; round < 200; ++round)
    {
        mManager.InitializeEvent(ThresholdEvent(7, HIGH, 1, 1, 5, 100, 80, 70, 0));
        mManager.InitializeEvent(BinaryEvent(8, 1, 1, 5, true, 0));
        mManager.InitializeEvent(ThresholdEvent(9, LOW, 1, 1, 5, 10, 20, 30, 0));
        if (round % 2 == 0)
        {
            mManager.RemoveEventFromList(7);
            mManager.RemoveEventFromList(8);
            mManager.RemoveEventFromList(9);
        }
    }
    stop = true;
    updater.join();
    EXPECT_EQ(300u, mManager.GetAlarmCount());
    // The measurement goes while bound to 300 alarms: each is unbound, none evaluated after.
    mBoard.Delete(1, 1, 5);
    EXPECT_EQ(0u, mManager.GetAlarmCount());
}

} // namespace
