// Threshold and binary triggers driven through value sequences at given times.

#include "EventModule/BinaryTrigger.h"
#include "EventModule/Trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using EventModule::BinaryTrigger;
using EventModule::Trigger;

namespace
{

const double gsNaN = std::numeric_limits<double>::quiet_NaN();
const double gsInf = std::numeric_limits<double>::infinity();
// Fixed base time: each step runs at this value plus its mAt seconds, so no result depends on the
// clock.
const long gsStart = 1700000000;

// One evaluation: the value, the seconds since the start, and the state reported
// (0: nothing reported).
struct sStep
{
    double mValue;
    long mAt;
    int mReported;
};

struct sThresholdCase
{
    std::string mName;
    bool mHigh; // rising values (std::less) or falling ones (std::greater)
    double mAlarm;
    double mWarning;
    double mHysteresis;
    // Seconds after the last alarm report before another alarm, or a warning that follows an
    // alarm, may be reported.
    int mDelay;
    std::vector<sStep> mSteps;
};

// Configures the trigger once, then evaluates each step at gsStart plus mAt. Status and time start
// at -1, so a step that reports nothing also proves that EvaluateValue left both outputs
// untouched.
template <class Compare>
void RunSteps(Trigger<Compare>& trigger, const sThresholdCase& test)
{
    trigger.SetAlarmConfiguration(test.mAlarm, test.mWarning, test.mHysteresis, test.mDelay);
    for (std::size_t i = 0; i < test.mSteps.size(); ++i)
    {
        const sStep& step = test.mSteps[i];
        int status = -1;
        long time = -1;
        const bool reported = trigger.EvaluateValue(step.mValue, status, time, gsStart + step.mAt);
        SCOPED_TRACE(test.mName + ", step " + std::to_string(i) + ", value " + std::to_string(step.mValue));
        EXPECT_EQ(step.mReported != 0, reported);
        if (step.mReported != 0)
        {
            EXPECT_EQ(step.mReported, status);
            EXPECT_EQ(gsStart + step.mAt, time);
        }
        else
        {
            // Untouched when nothing is reported.
            EXPECT_EQ(-1, status);
            EXPECT_EQ(-1, time);
        }
    }
}

// RunSteps treats 0 as no report, so none of the three status constants may be 0.
const int N = 0; // nothing reported
const int NORMAL = EventModule::ALARM_STATUS_NORMAL;
const int ALARM = EventModule::ALARM_STATUS_ACTIVE;
const int WARNING = EventModule::ALARM_STATUS_WARNING;

// Each case runs on a fresh trigger. In the first case, 75 is under the warning level 80 and
// reports nothing, 85 gives a warning and 120 an alarm. 65 is at or below the return level 70, so
// normal comes at once. 120 at 30 and at 62 is held back, because 62 is not more than 60 seconds
// after the alarm report at 2; at 63 the alarm is reported. Warnings and returns to normal do not
// start that wait.
const std::vector<sThresholdCase> gsThresholdCases = {
    {"high: warning, alarm at once, normal at once, alarm again only after the delay",
     true,
     100,
     80,
     70,
     60,
     {{75, 0, N}, {85, 1, WARNING}, {120, 2, ALARM}, {65, 3, NORMAL}, {120, 30, N}, {120, 62, N}, {120, 63, ALARM}}},
    {"high: a level equal to the value is not passed",
     true,
     100,
     80,
     70,
     60,
     {{100, 0, WARNING}, {70, 1, NORMAL}, {80, 2, N}}},
    {"high: equal to the warning level holds the state",
     true,
     100,
     80,
     70,
     60,
     {{120, 0, ALARM}, {80, 1, N}, {70.0001, 2, N}, {70, 3, NORMAL}}},
    {"high: no warning level, values between return and alarm levels change nothing",
     true,
     100,
     0,
     70,
     0,
     {{75, 0, N}, {100, 1, N}, {100.5, 2, ALARM}, {90, 3, N}, {70, 4, NORMAL}}},
    {"high: kept in alarm, repeated at the first evaluation more than the delay after the report",
     true,
     100,
     80,
     70,
     10,
     {{120, 0, ALARM}, {130, 5, N}, {130, 10, N}, {130, 11, ALARM}, {130, 12, N}}},
    {"high: delay 0 repeats at most once a second",
     true,
     100,
     80,
     70,
     0,
     {{120, 0, ALARM}, {120, 0, N}, {120, 1, ALARM}, {120, 1, N}, {120, 2, ALARM}}},
    {"high: a drop from alarm to warning waits for the free report slot",
     true,
     100,
     80,
     70,
     60,
     {{120, 0, ALARM}, {90, 10, N}, {90, 61, WARNING}, {120, 62, ALARM}}},
    {"high: a new alarm after normal waits for the report slot (interrupted delay)",
     true,
     100,
     80,
     70,
     60,
     {{120, 0, ALARM}, {50, 5, NORMAL}, {120, 10, N}, {120, 60, N}, {120, 61, ALARM}}},
    {"high: a warning in a free slot then an alarm at once",
     true,
     100,
     80,
     70,
     60,
     {{90, 0, WARNING}, {90, 30, N}, {101, 31, ALARM}, {101, 91, N}, {101, 92, ALARM}}},
    {"high: NaN changes nothing, neither state nor report slot",
     true,
     100,
     80,
     70,
     60,
     {{120, 0, ALARM}, {gsNaN, 1, N}, {gsNaN, 100, N}, {120, 101, ALARM}, {gsNaN, 102, N}, {65, 103, NORMAL}}},
    {"high: infinity is past every level", true, 100, 80, 70, 60, {{gsInf, 0, ALARM}, {-gsInf, 1, NORMAL}}},
    {"low: mirror of the high trigger",
     false,
     10,
     20,
     30,
     60,
     {{25, 0, N}, {15, 1, WARNING}, {5, 2, ALARM}, {35, 3, NORMAL}, {5, 30, N}, {5, 63, ALARM}}},
    {"low: a level equal to the value is not passed",
     false,
     10,
     20,
     30,
     60,
     {{10, 0, WARNING}, {20, 1, N}, {30, 2, NORMAL}}},
    {"low: NaN does not clear an alarm", false, 10, 20, 30, 60, {{5, 0, ALARM}, {gsNaN, 1, N}, {31, 2, NORMAL}}},
};

} // namespace

TEST(TriggerTest, ThresholdSequences)
{
    for (const sThresholdCase& test : gsThresholdCases)
    {
        if (test.mHigh)
        {
            // High cases rise past their levels with std::less; low cases use std::greater, the
            // same template with the comparison reversed.
            Trigger<std::less<double>> trigger;
            RunSteps(trigger, test);
        }
        else
        {
            Trigger<std::greater<double>> trigger;
            RunSteps(trigger, test);
        }
    }
}

TEST(TriggerTest, GivenStartingStateIsReportedBackToNormal)
{
    // The bus alarms start in alarm when the product is known not to answer.
    Trigger<std::less<double>> trigger;
    // The fifth argument makes the trigger start active without any report. 5 is still above the
    // return level 0, so nothing is sent; 0 reaches it and reports normal.
    trigger.SetAlarmConfiguration(30.0, 30.0, 0.0, 120, EventModule::ALARM_STATUS_ACTIVE);
    int status = 0;
    long time = 0;
    EXPECT_FALSE(trigger.EvaluateValue(5, status, time, gsStart));
    EXPECT_TRUE(trigger.EvaluateValue(0, status, time, gsStart + 1));
    EXPECT_EQ(NORMAL, status);
    // 30 consecutive time-outs are not yet past the level; 31 are.
    EXPECT_FALSE(trigger.EvaluateValue(30, status, time, gsStart + 2));
    // 31 is past the level 30, and the alarm comes at once despite the 120-second delay, because
    // the starting state was never a report.
    EXPECT_TRUE(trigger.EvaluateValue(31, status, time, gsStart + 3));
    EXPECT_EQ(ALARM, status);
}

TEST(TriggerTest, BinarySequences)
{
    struct sBinaryStep
    {
        bool mValue;
        long mAt;
        int mReported;
    };
    const std::vector<std::vector<sBinaryStep>> cases = {
        // No normal before a first alarm; alarm, repeated once the delay passed, normal once.
        {{false, 0, N},
         {true, 1, ALARM},
         {true, 5, N},
         {true, 11, N},
         {true, 12, ALARM},
         {false, 13, NORMAL},
         {false, 14, N}},
        // Back in alarm within the delay of the last alarm report: nothing until the slot is free.
        {{true, 0, ALARM}, {false, 1, NORMAL}, {true, 2, N}, {true, 11, ALARM}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c)
    {
        BinaryTrigger trigger;
        // A new trigger for each case, alarming on true with a 10-second delay. In the first case
        // the alarm at 1 repeats at 12, the first time more than 10 seconds later.
        trigger.SetAlarmConfiguration(true, 10);
        EXPECT_EQ(0, trigger.GetState());
        for (std::size_t i = 0; i < cases[c].size(); ++i)
        {
            const sBinaryStep& step = cases[c][i];
            int status = -1;
            long time = -1;
            SCOPED_TRACE("case " + std::to_string(c) + ", step " + std::to_string(i));
            EXPECT_EQ(step.mReported != 0, trigger.EvaluateValue(step.mValue, status, time, gsStart + step.mAt));
            // Only the status is compared here: -1 means a step with nothing reported left it
            // untouched.
            EXPECT_EQ(step.mReported != 0 ? step.mReported : -1, status);
        }
    }
}
