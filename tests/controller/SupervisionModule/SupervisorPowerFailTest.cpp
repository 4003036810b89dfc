#include "SupervisorFixture.h"

using namespace TestSupport;

namespace
{

using List = std::vector<std::string>;

const List gscFirstPowerFailCall = {"RunCommand sync", "Send 3 SUPERVISION/POWER_FAIL", "Send 5 SUPERVISION/POWER_FAIL",
                                    "RunCommand /etc/init.d/backend stop", "Send 4 SUPERVISION/POWER_FAIL"};

TEST_F(SupervisorTest, PowerFailWithEveryoneAnswering)
{
    StartAll();
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(gscFirstPowerFailCall, Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_POWER_FAIL, mSupervisor->GetState());
    EXPECT_EQ(std::vector<int>({2}), mLeds);

    Deliver(gscHistorian, "STOP_ACK");
    EXPECT_TRUE(Actions().empty()); // the middle end's deadline is still pending
    Deliver(gscMiddleEnd, "STOP_ACK");
    // The database last, then the flush once both deadlines are clear.
    EXPECT_EQ(List({"RunCommand /etc/init.d/mongodb stop", "RunCommand sync"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    EXPECT_EQ(mClock.Now() + 30, mSupervisor->GetNextCheckTime());
    // No reboot: the board may survive.
    Tick(10);
    EXPECT_TRUE(Actions().empty());

    // Reported again while the line stays low: only the flush and the database stop.
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(List({"RunCommand sync", "RunCommand /etc/init.d/mongodb stop"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());

    // The board survived: 30 s later the stopped applications are pinged, found
    // silent and restarted, without ping-issue events.
    Tick(30);
    EXPECT_EQ(List({"Send 1 SUPERVISION/PING", "Send 5 SUPERVISION/PING", "Send 3 SUPERVISION/PING"}), Actions());
    Tick(30);
    EXPECT_EQ(List({"RunCommand /etc/init.d/backend restart", "RunCommand /etc/init.d/middleend restart",
                    "RunCommand /etc/init.d/historian restart"}),
              Actions());
    Deliver(gscBackend, "START_ACK");
    Deliver(gscMiddleEnd, "START_ACK");
    Deliver(gscHistorian, "START_ACK");
    mLeds.clear();
    Tick();
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    EXPECT_EQ(std::vector<int>({3}), mLeds);
}

// A middle end that does not answer POWER_FAIL is stopped by its script 5 s later.
TEST_F(SupervisorTest, PowerFailWithASilentMiddleEnd)
{
    StartAll();
    mSupervisor->TrigPowerFail();
    Actions();
    Tick(4);
    EXPECT_TRUE(Actions().empty());
    Tick(1);
    EXPECT_EQ(List({"RunCommand /etc/init.d/middleend stop", "RunCommand /etc/init.d/mongodb stop"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
}

TEST_F(SupervisorTest, PowerFailWithNothingMonitored)
{
    mOsal.mDatabaseReachable = false;
    mOsal.mCommandResults["/etc/init.d/middleend start"] = false;
    ASSERT_TRUE(Initialize());
    for (int expiry = 0; expiry < 8; ++expiry)
    {
        Tick(30);
    }
    ASSERT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    Actions();
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(List({"RunCommand sync", "Send 4 SUPERVISION/POWER_FAIL"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
}

// Power fails while deadlines of a start, a ping or a restart are pending: the
// sequence still completes, the database stopped last.
TEST_F(SupervisorTest, PowerFailNeverWaitsForAnEarlierDeadline)
{
    // During the monitoring cycle, every PING unanswered, the backend being restarted.
    StartAll();
    StartCycle();
    Tick(30);
    Actions();
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(gscFirstPowerFailCall, Actions());
    Tick(5);
    EXPECT_EQ(List({"RunCommand /etc/init.d/middleend stop", "RunCommand /etc/init.d/mongodb stop"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());

    // During the start chain, the backend's start pending: it is not monitored yet.
    mSupervisor.reset(new Supervisor());
    ASSERT_TRUE(Initialize());
    Tick(30);
    Deliver(gscMiddleEnd, "START_ACK");
    Deliver(gscHistorian, "START_ACK");
    Actions();
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(List({"RunCommand sync", "Send 3 SUPERVISION/POWER_FAIL", "Send 5 SUPERVISION/POWER_FAIL",
                    "Send 4 SUPERVISION/POWER_FAIL"}),
              Actions());
    Deliver(gscMiddleEnd, "STOP_ACK");
    EXPECT_EQ(List({"RunCommand /etc/init.d/mongodb stop", "RunCommand sync"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());

    // During a reboot whose POWER_FAIL went unanswered.
    mSupervisor.reset(new Supervisor());
    StartAll();
    Deliver(gscMiddleEnd, "REBOOT");
    Actions();
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(gscFirstPowerFailCall, Actions());
    Deliver(gscMiddleEnd, "STOP_ACK");
    EXPECT_EQ(List({"RunCommand /etc/init.d/mongodb stop", "RunCommand sync"}), Actions());
}

// The power-fail line is first read while the I/O manager is initialised, before
// the Supervisor: that report is deferred, the next one runs the sequence.
TEST_F(SupervisorTest, PowerFailBeforeInitialize)
{
    mSupervisor->TrigPowerFail();
    mSupervisor->TrigPowerFail();
    EXPECT_TRUE(mOsal.mJournal.empty());
    EXPECT_EQ(1, mLogs.Count("POWER_FAIL before initialization"));
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(List({"RunCommand /etc/init.d/mongodb start"}), Actions());
    mSupervisor->TrigPowerFail();
    EXPECT_EQ(List({"RunCommand sync", "Send 4 SUPERVISION/POWER_FAIL"}), Actions());
    EXPECT_EQ(std::vector<int>({2}), mLeds);
}

TEST_F(SupervisorTest, RebootAfterEveryoneStopped)
{
    StartAll();
    Deliver(gscShell, "REBOOT");
    EXPECT_EQ(List({"Send 3 SUPERVISION/POWER_FAIL", "Send 5 SUPERVISION/POWER_FAIL", "Send 1 SUPERVISION/POWER_FAIL",
                    "Send 4 SUPERVISION/POWER_FAIL", "RunCommand /etc/init.d/mongodb stop"}),
              Actions());
    EXPECT_EQ(std::vector<int>({2}), mLeds);
    Deliver(gscBackend, "STOP_ACK");
    Deliver(gscHistorian, "STOP_ACK");
    Tick();
    EXPECT_TRUE(Actions().empty());
    Deliver(gscMiddleEnd, "STOP_ACK");
    EXPECT_TRUE(Actions().empty());
    Tick();
    EXPECT_EQ(List({"RunCommand reboot"}), Actions());
}

TEST_F(SupervisorTest, RebootWithoutAnswersAndAFailingRebootCommand)
{
    StartAll();
    mOsal.mCommandResults["reboot"] = false;
    Deliver(gscHistorian, "REBOOT");
    Actions();
    for (int tick = 0; tick < 4; ++tick)
    {
        Tick(1);
    }
    EXPECT_TRUE(Actions().empty());
    Tick(1);
    EXPECT_EQ(List({"RunCommand reboot"}), Actions());
    EXPECT_EQ(1, mLogs.Count("Command failed: reboot"));
    // Tried again at a bounded pace, not on every tick.
    for (int tick = 0; tick < 9 * 20; ++tick)
    {
        mClock.Advance(std::chrono::milliseconds(50));
        mTimer.NotifyListeners();
    }
    EXPECT_TRUE(Actions().empty());
    Tick(1);
    EXPECT_EQ(List({"RunCommand reboot"}), Actions());
    EXPECT_EQ(2, mLogs.Count("Command failed: reboot"));
}

TEST_F(SupervisorTest, ReturnToFactory)
{
    struct Step
    {
        long advance;
        const char* state; // null: no "state"; "" : tick only
        List actions;
        Supervisor::eSupervisorState after;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const List stop = {"RunCommand /etc/init.d/backend stop", "Send 5 SUPERVISION/RETURN_TO_FACTORY"};
    const List start = {"RunCommand /etc/init.d/backend start"};
    const std::vector<Case> cases = {
        {"on then off",
         {{0, "on", stop, Supervisor::SUPERVISOR_STATE_RETURN_FACTORY},
          {10, "off", start, Supervisor::SUPERVISOR_STATE_MONITOR_IDLE}}},
        {"timed out",
         {{0, "on", stop, Supervisor::SUPERVISOR_STATE_RETURN_FACTORY},
          {59, "", {}, Supervisor::SUPERVISOR_STATE_RETURN_FACTORY},
          {1, "", start, Supervisor::SUPERVISOR_STATE_MONITOR_IDLE},
          {0, "off", {}, Supervisor::SUPERVISOR_STATE_MONITOR_IDLE}}},
        {"on twice",
         {{0, "on", stop, Supervisor::SUPERVISOR_STATE_RETURN_FACTORY},
          {1, "on", {}, Supervisor::SUPERVISOR_STATE_RETURN_FACTORY}}},
        {"off alone", {{0, "off", {}, Supervisor::SUPERVISOR_STATE_MONITOR_IDLE}}},
        {"no state", {{0, nullptr, {}, Supervisor::SUPERVISOR_STATE_MONITOR_IDLE}}},
    };
    int unexpected = 0;
    for (const Case& test : cases)
    {
        mSupervisor.reset(new Supervisor());
        StartAll();
        for (const Step& step : test.steps)
        {
            mClock.SetNow(mClock.Now() + step.advance);
            if (step.state == nullptr)
            {
                Deliver(gscMiddleEnd, "RETURN_TO_FACTORY");
            }
            else if (*step.state != '\0')
            {
                Deliver(gscMiddleEnd, "RETURN_TO_FACTORY", std::string(R"({"state":")") + step.state + R"("})");
            }
            Tick();
            EXPECT_EQ(step.actions, Actions()) << test.name;
            EXPECT_EQ(step.after, mSupervisor->GetState()) << test.name;
        }
        EXPECT_TRUE(mLeds.empty()) << test.name;
        unexpected += mLogs.Count("Supervisor: Unexpected Return to factory message");
    }
    EXPECT_EQ(4, unexpected); // "off" after the time-out, "on" twice, "off" alone, no state
}

} // namespace
