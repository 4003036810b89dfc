/*
 * Table-driven Google Test checks of the high, low and binary event triggers and of Event's JSON
 * output, all run against a fake clock and a recording message server. RunCases gives each case a
 * fresh clock, server and trigger. For every step it moves the clock, clears what was recorded,
 * feeds one reading, and compares what was sent with either one expected occurrence or nothing.
 * Occurrence builds the exact text the recipient must get, so any change in key order, field names
 * or number format in the event code breaks these tests. The remaining tests cover the binary
 * trigger's hold-back, triggers that have no message service, and Event's description and
 * occurrence parameters.
 */
#include "EventModule/BinaryTrigger.h"
#include "EventModule/Event.h"
#include "EventModule/HighTrigger.h"
#include "EventModule/LowTrigger.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/RecordingServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using CommunicationModule::InterprocessMessage;
using CommunicationModule::JsonArray;
using CommunicationModule::JsonObject;
using CommunicationModule::JsonValue;
using namespace TestSupport;

namespace
{

// A reading that is not a number. Each case's own comments say what it does to the status there.
const double gscNan = std::nan("");
// The fake clock's starting time in seconds. Every expected OccurrenceTime is this value plus the
// advances summed so far.
const long gscStart = 1700000000;

// One reading, taken `advance` seconds after the previous one, and the status of
// the occurrence it must send (0: nothing sent).
struct Step
{
    // Seconds added to the clock before the reading. A first step of 0 reads at gscStart.
    long advance;
    double value;
    // Status values as serialized in AlarmStatus: the Event test shows 2 for ALARM_STATUS_ACTIVE
    // and 3 for ALARM_STATUS_WARNING.
    int sentStatus;
};

// One named scenario: thresholds and period go to Initialize, and the steps run in order against a
// single trigger, so each step sees the state the earlier ones left.
struct TriggerCase
{
    const char* name;
    double warning;
    double alarm;
    // Seconds before an unchanged status is sent again. The "period 0" case shows 0 resends on
    // every reading, even with no time elapsed.
    int period;
    std::vector<Step> steps;
};

// The occurrence as the middle end receives it.
std::string Occurrence(int eventId, int priority, int status, long time, const std::string& value)
{
    // Scope 3 and Type 4 are fixed because RunCases always initializes with them. The value
    // argument is already JSON text and is placed inside the array.
    return R"({"id":"EVENT","parameters":{"AlarmStatus":)" + std::to_string(status) + R"(,"EventId":)" +
           std::to_string(eventId) + R"(,"OccurrenceTime":)" + std::to_string(time) + R"(,"Priority":)" +
           std::to_string(priority) + R"(,"Scope":3,"Type":4,"Value":[)" + value + R"(]},"type":"ALARM"})";
}

// Trigger needs a (server, actor) constructor, the seven-argument Initialize and NotifyValue
// taking a double.
template <typename Trigger>
void RunCases(const std::vector<TriggerCase>& cases)
{
    // Used for alarm occurrences only: warnings are expected with priority 1 whatever is
    // configured, as the Event test also shows.
    const int priority = 4;
    for (const TriggerCase& test : cases)
    {
        // New clock, server and trigger per case, so no status or last-send time carries over from
        // the previous case.
        FakeClock clock(gscStart);
        RecordingServer server;
        Trigger trigger(&server, CommunicationModule::IPC_ACTOR_MIDDLEEND);
        // Event id 9, scope 3 and type 4 appear as EventId, Scope and Type in every expected
        // occurrence.
        trigger.Initialize(9, 3, 4, priority, test.warning, test.alarm, test.period);
        int index = 0;
        for (const Step& step : test.steps)
        {
            // The clock moves before the reading, so the expected time is the advanced one. In
            // "CPU load" the alarm goes out at the 55.0 step; 21599 seconds later nothing is sent,
            // and one more second reaches the 21600-second period and resends status 2.
            clock.SetNow(clock.Now() + step.advance);
            // Cleared per step so each comparison covers only what this one reading sent.
            server.mSent.clear();
            trigger.NotifyValue(step.value);
            std::vector<std::string> expected;
            if (step.sentStatus != 0)
            {
                // Builds the one expected message. The value is the reading as InterprocessMessage
                // writes it, so the expected number format always matches the sender's.
                expected.push_back(Occurrence(9, step.sentStatus == EventModule::ALARM_STATUS_WARNING ? 1 : priority,
                                              step.sentStatus, clock.Now(),
                                              InterprocessMessage::WriteJson(JsonValue(step.value))));
            }
            std::vector<std::string> sent;
            for (const RecordingServer::sSent& message : server.mSent)
            {
                EXPECT_EQ(message.mActor, CommunicationModule::IPC_ACTOR_MIDDLEEND);
                sent.push_back(message.mText);
            }
            // The failure message names the case, the step index and the reading, because one loop
            // covers every step.
            EXPECT_EQ(sent, expected) << test.name << ", step " << index << " (" << step.value << ")";
            ++index;
        }
    }
}

TEST(HighTrigger, WarnsAboveTheWarningAlarmsAboveTheAlarmAndRepeatsAfterThePeriod)
{
    RunCases<EventModule::HighTrigger>({
        {"CPU load",
         40.0,
         50.0,
         21600,
         {
             {0, 40.0, 0},     // equal to the warning threshold: normal
             {10, 45.0, 3},    // warning, sent at once
             {10, 46.0, 0},    // the same status within the period
             {10, 50.0, 0},    // equal to the alarm threshold: still a warning
             {10, 55.0, 2},    // warning to alarm: at once
             {21599, 60.0, 0}, // one second short of the period
             {1, 60.0, 2},     // the period is over
             {10, gscNan, 0},  // not a number: back to normal, nothing sent
             {10, 55.0, 2},    // the return to normal cleared the time
             {10, 45.0, 3},    // alarm to warning: at once
             {10, 30.0, 0},
         }},
        {"no warning level",
         0.0,
         50.0,
         21600,
         {
             {0, 60.0, 2},
             {10, 30.0, 0}, // between 0 and the alarm threshold: nothing changes
             {21600, 60.0, 2},
             {10, 0.0, 0}, // at or below 0: normal
             {10, -5.0, 0},
             {10, 60.0, 2},
         }},
        {"period 0", 40.0, 50.0, 0, {{0, 45.0, 3}, {0, 45.0, 3}, {1, 55.0, 2}, {0, 55.0, 2}}},
    });
}

TEST(LowTrigger, WarnsBelowTheWarningAlarmsBelowTheAlarmAndRepeatsAfterThePeriod)
{
    // Lower is worse here, so the warning threshold sits above the alarm threshold. In "no warning
    // level" the standing alarm is resent only after 10 + 10 + 10 + 21570 = 21600 seconds.
    RunCases<EventModule::LowTrigger>({
        {"free RAM",
         35.0,
         25.0,
         21600,
         {
             {0, 35.0, 0}, // equal to the warning threshold: normal
             {10, 30.0, 3},
             {10, 25.0, 0}, // equal to the alarm threshold: still a warning
             {10, 20.0, 2},
             {10, 40.0, 0}, // back to normal, nothing sent
             {10, 20.0, 2}, // sent at once
             {21600, 21.0, 2},
             {10, gscNan, 0},
             {10, 30.0, 3},
         }},
        {"no warning level",
         0.0,
         10.0,
         21600,
         {
             {0, 5.0, 2},
             {10, 50.0, 0},   // never back to normal
             {10, gscNan, 0}, // nor with a reading that is not a number
             {10, 5.0, 0},    // so the standing alarm waits for its period
             {21570, 4.0, 2},
         }},
    });
}

TEST(BinaryTrigger, TheAlarmValueRaisesAnAlarmTheOtherReturnsToNormal)
{
    // Captures log lines so the test can count the debug line written for each generated event.
    LogCapture log;
    FakeClock clock(gscStart);
    RecordingServer server;
    EventModule::BinaryTrigger trigger(&server, CommunicationModule::IPC_ACTOR_HISTORIAN);
    // Event id 5, scope 3, type 4 and priority 4, as the expected occurrence shows. false is the
    // value that raises the alarm, with a 21600-second period.
    trigger.Initialize(5, 3, 4, 4, false, 21600);

    trigger.NotifyValue(false);
    ASSERT_EQ(server.mSent.size(), 1u);
    EXPECT_EQ(server.mSent[0].mActor, CommunicationModule::IPC_ACTOR_HISTORIAN);
    // The clock has not moved yet, so the occurrence time is gscStart and the value is the JSON
    // literal false.
    EXPECT_EQ(server.mSent[0].mText, Occurrence(5, 4, 2, gscStart, "false"));
    EXPECT_EQ(log.Count("[debug] [event] PN11EventModule13BinaryTriggerE::NotifyValue, Event is generated"), 1);
    EXPECT_EQ(trigger.GetAlarmStatus(), EventModule::ALARM_STATUS_ACTIVE);

    clock.SetNow(gscStart + 100);
    trigger.NotifyValue(false); // held back: no message, no line
    EXPECT_EQ(server.mSent.size(), 1u);
    EXPECT_EQ(log.Count("Event is generated"), 1);
    // The return to normal sends nothing: the count stays at one until the next false.
    trigger.NotifyValue(true);
    EXPECT_EQ(trigger.GetAlarmStatus(), EventModule::ALARM_STATUS_NORMAL);
    // Only 100 seconds after the first alarm, yet this is sent: the return to normal cleared the
    // hold-back time.
    trigger.NotifyValue(false);
    ASSERT_EQ(server.mSent.size(), 2u);
    EXPECT_EQ(server.mSent[1].mText, Occurrence(5, 4, 2, gscStart + 100, "false"));
}

// Default-constructed triggers have no message server, so every NotifyValue must fail.
TEST(Triggers, WithoutAMessageServiceNothingChanges)
{
    LogCapture log;
    FakeClock clock(gscStart);
    EventModule::HighTrigger high;
    EventModule::LowTrigger low;
    EventModule::BinaryTrigger binary;
    high.Initialize(1, 3, 4, 3, 40.0, 50.0, 21600);
    low.Initialize(2, 3, 4, 4, 35.0, 25.0, 21600);
    binary.Initialize(5, 3, 4, 4, false, 21600);
    high.NotifyValue(99.0);
    low.NotifyValue(1.0);
    binary.NotifyValue(false);
    // A reading that could not be sent leaves each status at normal, even though 99.0 and 1.0 pass
    // their alarm thresholds.
    EXPECT_EQ(high.GetAlarmStatus(), EventModule::ALARM_STATUS_NORMAL);
    EXPECT_EQ(low.GetAlarmStatus(), EventModule::ALARM_STATUS_NORMAL);
    EXPECT_EQ(binary.GetAlarmStatus(), EventModule::ALARM_STATUS_NORMAL);
    // Exactly three lines, one per trigger, in call order.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{
                  "[error] [event] PN11EventModule11HighTriggerE::NotifyValue, No Message service reference",
                  "[error] [event] PN11EventModule10LowTriggerE::NotifyValue, No Message service reference",
                  "[error] [event] PN11EventModule13BinaryTriggerE::NotifyValue, No Message service reference"}));
}

TEST(Event, WritesItsDescriptionAndOccurrences)
{
    // Arguments match the serialized EventId 7, Scope 3, Type 4 and Priority 4.
    EventModule::Event pingIssue(7, 3, 4, 4);
    std::string text;
    ASSERT_TRUE(pingIssue.Serialize(&text));
    EXPECT_EQ(text, R"({"EventId":7,"Priority":4,"Scope":3,"Type":4})");
    // A default Event serializes all four fields as 0.
    EventModule::Event none;
    ASSERT_TRUE(none.Serialize(&text));
    EXPECT_EQ(text, R"({"EventId":0,"Priority":0,"Scope":0,"Type":0})");

    InterprocessMessage message;
    message.SetIpcIdentifier("EVENT");
    message.SetIpcType("ALARM");
    JsonArray values;
    message.AddValueToArray(values, "backend");
    JsonObject context;
    message.AddValueToObject(context, "k", 1);
    // SerializeOccurrence writes into the given message's parameters, adding status and time to
    // the description and taking values and context as given.
    ASSERT_TRUE(pingIssue.SerializeOccurrence(EventModule::ALARM_STATUS_ACTIVE, gscStart, &values, &context, message));
    ASSERT_TRUE(message.SerializeParameters(text));
    EXPECT_EQ(text, R"({"AlarmStatus":2,"Context":{"k":1},"EventId":7,"OccurrenceTime":1700000000,"Priority":4,)"
                    R"("Scope":3,"Type":4,"Value":["backend"]})");
    InterprocessMessage warning;
    // Null values and context leave out the Value and Context keys, and a warning is written with
    // Priority 1 although the event has 4.
    ASSERT_TRUE(pingIssue.SerializeOccurrence(EventModule::ALARM_STATUS_WARNING, 5, nullptr, nullptr, warning));
    ASSERT_TRUE(warning.SerializeParameters(text));
    EXPECT_EQ(text, R"({"AlarmStatus":3,"EventId":7,"OccurrenceTime":5,"Priority":1,"Scope":3,"Type":4})");
}

} // namespace
