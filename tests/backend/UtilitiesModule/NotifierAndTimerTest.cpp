#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"
#include "UtilitiesModule/Timer.h"
#include "UtilitiesModule/Timestamp.h"

#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <boost/chrono.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Records into a shared journal: "name" for a plain call, "name:key" for a keyed one.
class RecordingListener : public UtilitiesModule::ITimerListener
{
public:
    RecordingListener(std::string name, std::vector<std::string>& journal) : mName(std::move(name)), mJournal(journal)
    {
    }
    void TimeElapsed() override { mJournal.push_back(mName); }
    void TimeElapsed(std::string key) override { mJournal.push_back(mName + ":" + key); }

private:
    std::string mName;
    std::vector<std::string>& mJournal;
};

class NotATimerListener : public UtilitiesModule::IListener
{
};

TEST(Notifier, NotifiesPlainThenKeyedInRegistrationOrderSkippingNullAndForeign)
{
    std::vector<std::string> journal;
    RecordingListener a("a", journal), b("b", journal);
    NotATimerListener foreign;
    UtilitiesModule::ITimerNotifier notifier;
    notifier.RegisterListener(&b, "k1");
    notifier.RegisterListener(&a);
    notifier.RegisterListener(nullptr);
    notifier.RegisterListener(&foreign);
    notifier.RegisterListener(&b);
    notifier.RegisterListener(&a, "k2");
    notifier.RegisterListener(nullptr, "k3");

    notifier.NotifyListeners();

    EXPECT_EQ(journal, (std::vector<std::string>{"a", "b", "b:k1", "a:k2"}));
    EXPECT_EQ(notifier.GetNumberOfListeners(), 7);
}

TEST(Notifier, DuplicatesAreNotifiedTwiceAndUnregisterRemovesEveryEntry)
{
    std::vector<std::string> journal;
    RecordingListener a("a", journal), b("b", journal);
    UtilitiesModule::ITimerNotifier notifier;
    notifier.RegisterListener(&a);
    notifier.RegisterListener(&b, "x");
    notifier.RegisterListener(&a, "k1");
    notifier.RegisterListener(&a);
    notifier.RegisterListener(&b);
    notifier.RegisterListener(&a, "k2");
    notifier.RegisterListener(&b, "y");
    notifier.RegisterListener(&a, "k3");

    notifier.NotifyListeners();
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "a", "b", "b:x", "a:k1", "a:k2", "b:y", "a:k3"}));
    EXPECT_EQ(notifier.GetNumberOfListeners(), 8);

    notifier.UnregisterListener(&a);
    journal.clear();
    notifier.NotifyListeners();
    EXPECT_EQ(journal, (std::vector<std::string>{"b", "b:x", "b:y"}));
    EXPECT_FALSE(notifier.IsListenerRegistered(&a));
    EXPECT_EQ(notifier.GetNumberOfListeners(), 3);
}

TEST(Notifier, KeyedOnlyListenerCountsAsRegistered)
{
    std::vector<std::string> journal;
    RecordingListener a("a", journal);
    UtilitiesModule::ITimerNotifier notifier;
    EXPECT_FALSE(notifier.IsListenerRegistered(&a));
    notifier.RegisterListener(&a, "key");
    EXPECT_TRUE(notifier.IsListenerRegistered(&a));
}

// Timestamps on the Timer's own clock.
using TimerClock = boost::chrono::steady_clock;

double Seconds(TimerClock::duration d) { return boost::chrono::duration<double>(d).count(); }

// Records each pass (start and end); each pass works for mWork.
class TimedListener : public UtilitiesModule::ITimerListener
{
public:
    struct sPass
    {
        TimerClock::time_point mStart;
        TimerClock::time_point mEnd;
    };

    void TimeElapsed() override
    {
        const TimerClock::time_point start = TimerClock::now();
        std::this_thread::sleep_for(mWork);
        std::lock_guard<std::mutex> lock(mMutex);
        mPasses.push_back(sPass{start, TimerClock::now()});
    }
    void TimeElapsed(std::string) override {}

    std::vector<sPass> Passes()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPasses;
    }

    std::chrono::milliseconds mWork{0};

private:
    std::mutex mMutex;
    std::vector<sPass> mPasses;
};

// A timer that records every sleep it asks for (length, when it began and, once
// over, when it ended),
// then sleeps as the real one does. Assertions read what the timer asked for, not
// how long a loaded machine took to wake it.
class SleepRecordingTimer : public UtilitiesModule::Timer
{
public:
    struct sSleep
    {
        double mRequested;
        TimerClock::time_point mBegin;
        TimerClock::time_point mEnd;
    };

    using UtilitiesModule::Timer::Timer;
    ~SleepRecordingTimer() override { Stop(); }

    using UtilitiesModule::Timer::Sleep;
    void Sleep(const boost::chrono::duration<double>& arDuration) override
    {
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mSleepsMutex);
            index = mSleeps.size();
            mSleeps.push_back(sSleep{arDuration.count(), TimerClock::now(), TimerClock::time_point()});
        }
        UtilitiesModule::Timer::Sleep(arDuration);
        std::lock_guard<std::mutex> lock(mSleepsMutex);
        mSleeps[index].mEnd = TimerClock::now();
    }

    std::vector<sSleep> Sleeps()
    {
        std::lock_guard<std::mutex> lock(mSleepsMutex);
        return mSleeps;
    }

private:
    std::mutex mSleepsMutex;
    std::vector<sSleep> mSleeps;
};

// Rounding of the timer's double arithmetic.
const double gscTolerance = 1e-6;

TEST(Timer, FirstPassAfterOnePeriodThenSteadyRate)
{
    TestSupport::LogCapture log;
    TimedListener listener;
    listener.mWork = std::chrono::milliseconds(40);
    std::vector<SleepRecordingTimer::sSleep> sleeps;
    std::vector<TimedListener::sPass> passes;
    const TimerClock::time_point start = TimerClock::now();
    {
        SleepRecordingTimer timer(0.1);
        timer.RegisterListener(&listener);
        timer.Start();
        ASSERT_TRUE(TestSupport::WaitUntil([&]() { return listener.Passes().size() >= 3; }));
        timer.Stop();
        sleeps = timer.Sleeps();
        passes = listener.Passes();
    }
    // sleep, pass, sleep, pass, ... and the sleep that Stop ended.
    ASSERT_GE(passes.size(), 3u);
    ASSERT_GE(sleeps.size(), passes.size());
    EXPECT_DOUBLE_EQ(sleeps[0].mRequested, 0.1) << "a whole period before the first pass";
    EXPECT_GE(Seconds(passes[0].mStart - start), 0.095);
    for (size_t i = 0; i < passes.size(); ++i)
    {
        EXPECT_GE(passes[i].mStart, sleeps[i].mEnd) << i;
        EXPECT_LE(passes[i].mEnd, sleeps[i + 1].mBegin) << i;
    }
    // The time a pass took is taken off the next sleep, so passes start one
    // period apart: at most the period less the pass's own work, at least the
    // period less everything between the two sleeps.
    for (size_t i = 1; i < passes.size(); ++i)
    {
        const double work = Seconds(passes[i - 1].mEnd - passes[i - 1].mStart);
        const double between = Seconds(sleeps[i].mBegin - sleeps[i - 1].mEnd);
        EXPECT_LE(sleeps[i].mRequested, 0.1 - work + gscTolerance) << i;
        EXPECT_GE(sleeps[i].mRequested, 0.1 - between - gscTolerance) << i;
    }
    EXPECT_TRUE(log.Contains("[debug] [utilities] PN15UtilitiesModule5TimerE::Run"));
    EXPECT_TRUE(log.Contains("[debug] [utilities] PN15UtilitiesModule5TimerE::Timer"));
    EXPECT_TRUE(log.Contains("[debug] [utilities] PN15UtilitiesModule5TimerE::~Timer"));
}

TEST(Timer, SlowListenerIsCalledBackToBackWithoutOverlap)
{
    TestSupport::LogCapture log;
    TimedListener listener;
    listener.mWork = std::chrono::milliseconds(150);
    SleepRecordingTimer timer(0.1);
    timer.RegisterListener(&listener);
    timer.Start();
    ASSERT_TRUE(TestSupport::WaitUntil([&]() { return listener.Passes().size() >= 3; }));
    timer.Stop();
    const std::vector<TimedListener::sPass> passes = listener.Passes();
    const std::vector<SleepRecordingTimer::sSleep> sleeps = timer.Sleeps();
    ASSERT_GE(sleeps.size(), passes.size());
    for (size_t i = 1; i < passes.size(); ++i)
    {
        EXPECT_GE(passes[i].mStart, passes[i - 1].mEnd) << "no overlap " << i;
        // The pass outlasted the period: no sleep before the next one, and
        // the missed periods are not made up.
        EXPECT_LE(sleeps[i].mRequested, 0.0) << i;
    }
}

TEST(Timer, PeriodChangeAppliesFromTheNextSleep)
{
    TestSupport::LogCapture log;
    SleepRecordingTimer timer(600.0);
    EXPECT_DOUBLE_EQ(timer.GetPeriod(), 600.0);
    timer.SetPeriod(0.01);
    EXPECT_DOUBLE_EQ(timer.GetPeriod(), 0.01);
    timer.Start();
    ASSERT_TRUE(TestSupport::WaitUntil([&]() { return timer.Sleeps().size() >= 2; }));
    EXPECT_DOUBLE_EQ(timer.Sleeps()[0].mRequested, 0.01);

    // Changed while it runs: a later sleep is an hour long, and Stop does not wait for it.
    timer.SetPeriod(3600.0);
    ASSERT_TRUE(TestSupport::WaitUntil([&]() { return timer.Sleeps().back().mRequested > 3000.0; }));
    const TimerClock::time_point stop = TimerClock::now();
    timer.Stop();
    EXPECT_LT(Seconds(TimerClock::now() - stop), 60.0);
}

TEST(Timestamp, HoldsSecondsAndRestampsToNow)
{
    UtilitiesModule::Timestamp fixed(1234567890L);
    EXPECT_EQ(fixed.ExportInTime_t(), 1234567890);
    UtilitiesModule::Timestamp copy(fixed);
    EXPECT_EQ(copy.ExportInTime_t(), 1234567890);
    copy.TimeStampedYouNow();
    EXPECT_NEAR(static_cast<double>(copy.ExportInTime_t()), static_cast<double>(time(nullptr)), 2.0);
    fixed = copy;
    EXPECT_EQ(fixed.ExportInTime_t(), copy.ExportInTime_t());
}

} // namespace
