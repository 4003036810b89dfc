#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"
#include "UtilitiesModule/Timer.h"
#include "UtilitiesModule/Timestamp.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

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

// Counts passes and can be slowed down to exceed the period.
class TimedListener : public UtilitiesModule::ITimerListener
{
public:
    void TimeElapsed() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(Clock::now());
        std::this_thread::sleep_for(mWork);
    }
    void TimeElapsed(std::string) override {}

    std::vector<Clock::time_point> Calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    std::chrono::milliseconds mWork{0};

private:
    std::mutex mMutex;
    std::vector<Clock::time_point> mCalls;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Timer, FirstPassAfterOnePeriodThenSteadyRate)
{
    TestSupport::LogCapture log;
    TimedListener listener;
    listener.mWork = std::chrono::milliseconds(40);
    const auto start = Clock::now();
    {
        UtilitiesModule::Timer timer(0.1);
        timer.RegisterListener(&listener);
        timer.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(480));
        timer.Stop();
    }
    const auto calls = listener.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_GE(Seconds(calls[0] - start), 0.095);
    // The 40 ms of work is taken off the next sleep: passes start 0.1 s apart.
    for (size_t i = 1; i < calls.size(); ++i)
    {
        EXPECT_NEAR(Seconds(calls[i] - calls[i - 1]), 0.1, 0.08);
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
    UtilitiesModule::Timer timer(0.1);
    timer.RegisterListener(&listener);
    timer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(560));
    timer.Stop();
    const auto calls = listener.Calls();
    ASSERT_GE(calls.size(), 3u);
    for (size_t i = 1; i < calls.size(); ++i)
    {
        const double gap = Seconds(calls[i] - calls[i - 1]);
        EXPECT_GE(gap, 0.149);
        EXPECT_LT(gap, 0.4);
    }
}

TEST(Timer, PeriodChangeAppliesFromTheNextSleep)
{
    TestSupport::LogCapture log;
    UtilitiesModule::Timer timer(600.0);
    EXPECT_DOUBLE_EQ(timer.GetPeriod(), 600.0);
    timer.SetPeriod(1.0);
    EXPECT_DOUBLE_EQ(timer.GetPeriod(), 1.0);
    timer.Start();
    const auto start = Clock::now();
    timer.Stop();
    EXPECT_LT(Seconds(Clock::now() - start), 1.0);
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
