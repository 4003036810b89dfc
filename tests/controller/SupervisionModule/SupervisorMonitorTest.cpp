/*
 * Drives the Supervisor's monitoring cycle through the SupervisorTest fixture. After StartAll, the
 * clock is moved to the next check time, PINGs go to actors 1, 5 and 3, and the answers, or their
 * absence, decide what follows. The cases cover a fully answered cycle leading to the health
 * checks, and silent processes being restarted and then disabled. They also cover an unreachable
 * database, a removed SD card, the health thresholds and the CPU_TEMP answer. Actions() drains the
 * OS layer's journal, so each expectation sees only what happened since the previous call.
 */
#include "SupervisorFixture.h"

using namespace TestSupport;

namespace
{

using List = std::vector<std::string>;

// Backend (1), historian (5) and middle end (3), in the order the Supervisor pings them.
const List gscPings = {"Send 1 SUPERVISION/PING", "Send 5 SUPERVISION/PING", "Send 3 SUPERVISION/PING"};

TEST_F(SupervisorTest, EveryoneAnswersThePing)
{
    StartAll();
    // Readings that are all inside the normal range, so that no trigger fires.
    mOsal.mCpuLoad = 10.0;
    mOsal.mRamFree = 80.0;
    mOsal.mFreeSpace["/root"] = 90.0;
    mOsal.mFreeSpace["/media/sd-mmcblk1p1"] = 100.0;
    StartCycle();
    EXPECT_EQ(gscPings, Actions());
    Tick(3);
    Deliver(gscBackend, "PING_ACK");
    Deliver(gscHistorian, "PING_ACK");
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_PING, mSupervisor->GetState());
    // The health checks wait until every PING is answered. None run while the middle end is still
    // silent.
    EXPECT_TRUE(mOsal.Calls("GetCpuLoadPercent").empty());
    Deliver(gscMiddleEnd, "PING_ACK");
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    EXPECT_TRUE(mLogs.Contains("ProcessPingAck, Monitor: process is done, next check is scheduled"));
    // The next cycle is scheduled 600 s after the last answer.
    EXPECT_EQ(mClock.Now() + 600, mSupervisor->GetNextCheckTime());
    // The health checks, in their order; all normal: nothing sent.
    EXPECT_EQ(List({"GetCpuLoadPercent", "ReadFile /sys/devices/virtual/thermal/thermal_zone0/temp",
                    "GetRamFreePercent", "GetFreeSpacePercent /root", "GetFreeSpacePercent /media/sd-mmcblk1p1"}),
              mOsal.mJournal);
    // No temperature file was set, so the temperature read fails and is only logged.
    EXPECT_TRUE(mLogs.Contains("CPU temperature is not available"));
    EXPECT_TRUE(Actions().empty());
    // A late or repeated PING_ACK is ignored without a line.
    mLogs.Clear();
    Deliver(gscBackend, "PING_ACK");
    EXPECT_EQ(0, mLogs.Count("PING_ACK"));
}

// A silent backend: 30 s after the PING the ping-issue event and a restart;
// then either its START_ACK, or its disabling 30 s later.
TEST_F(SupervisorTest, SilentBackendIsRestartedThenGivenUp)
{
    // A fresh Supervisor each run. StartAll clears the journal, LEDs, sent messages and logs left
    // by the previous run.
    for (bool answersRestart : {true, false})
    {
        mSupervisor.reset(new Supervisor());
        StartAll();
        StartCycle();
        Deliver(gscHistorian, "PING_ACK");
        Deliver(gscMiddleEnd, "PING_ACK");
        Actions();
        Tick(29);
        EXPECT_TRUE(Actions().empty());
        // The ping deadline is 30 s: nothing happens at 29 s. At 30 s the ping-issue alarm goes to
        // the middle end, then the backend's restart command runs.
        Tick(1);
        EXPECT_EQ(List({"Send 3 EVENT/ALARM", "RunCommand /etc/init.d/backend restart"}), Actions());
        const std::string event = SentTexts(gscMiddleEnd).back();
        // EventId 7 with AlarmStatus 2 names the silent process in Value. OccurrenceTime is the
        // clock at the deadline.
        EXPECT_EQ(R"({"id":"EVENT","parameters":{"AlarmStatus":2,"EventId":7,"OccurrenceTime":)" +
                      std::to_string(mClock.Now()) + R"(,"Priority":4,"Scope":3,"Type":4,"Value":["backend"]},)" +
                      R"("type":"ALARM"})",
                  event);
        // A PING_ACK now does not count for the restart.
        Deliver(gscBackend, "PING_ACK");
        EXPECT_TRUE(mLogs.Contains("PING_ACK Message unexepected: ignored ()"));
        if (answersRestart)
        {
            // The restart is answered inside its window. The state stays PING until the next tick
            // closes the cycle, and no LED state is set.
            Tick(10);
            Deliver(gscBackend, "START_ACK");
            EXPECT_TRUE(mLogs.Contains("Monitor BackEnd: restart is well done"));
            EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_PING, mSupervisor->GetState());
            Tick();
            EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
            EXPECT_TRUE(mLeds.empty());
            continue;
        }
        // The restart goes unanswered: 30 s later the DEGRADED_MODE message carries "no-be" and
        // the LED is set to 5.
        Tick(29);
        EXPECT_TRUE(Actions().empty());
        Tick(1);
        EXPECT_EQ(List({"Send 3 SUPERVISION/DEGRADED_MODE"}), Actions());
        EXPECT_NE(std::string::npos, SentTexts(gscMiddleEnd).back().find(R"("value":"no-be")"));
        EXPECT_TRUE(mLogs.Contains("Monitor Backend: Unable to restart it, will be disabled"));
        EXPECT_EQ(std::vector<int>({5}), mLeds);
        EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
        // A disabled process is not pinged again.
        StartCycle();
        // Only the historian and the middle end are pinged now.
        EXPECT_EQ(List({"Send 5 SUPERVISION/PING", "Send 3 SUPERVISION/PING"}), Actions());
    }
}

TEST_F(SupervisorTest, SilentMiddleEndIsRestartedWithItsWordThenDisabledWithoutMessage)
{
    StartAll();
    StartCycle();
    Deliver(gscBackend, "PING_ACK");
    Deliver(gscHistorian, "PING_ACK");
    Actions();
    // The middle end gets the same alarm and restart. When it is disabled 30 s later, nothing is
    // sent.
    Tick(30);
    EXPECT_EQ(List({"Send 3 EVENT/ALARM", "RunCommand /etc/init.d/middleend restart"}), Actions());
    Tick(30);
    EXPECT_TRUE(Actions().empty());
    EXPECT_TRUE(mLogs.Contains("Monitor Middleend: Unable to restart it, will be disabled"));
    EXPECT_TRUE(mLeds.empty()); // the backend still runs and the SD card is present
}

TEST_F(SupervisorTest, UnreachableDatabaseIsRestartedThenDisabled)
{
    StartAll();
    mOsal.mDatabaseReachable = false;
    // The database is checked at the start of the cycle, before the pings. It gets an alarm naming
    // "mongodb" and a restart.
    StartCycle();
    EXPECT_EQ(List({"Send 3 EVENT/ALARM", "RunCommand /etc/init.d/mongodb restart", "Send 1 SUPERVISION/PING",
                    "Send 5 SUPERVISION/PING", "Send 3 SUPERVISION/PING"}),
              Actions());
    EXPECT_NE(std::string::npos, SentTexts(gscMiddleEnd).front().find(R"("Value":["mongodb"])"));
    Deliver(gscBackend, "PING_ACK");
    Deliver(gscHistorian, "PING_ACK");
    // Still unreachable when its restart deadline is reached, the cycle being open.
    Tick(30);
    EXPECT_TRUE(mLogs.Contains("Monitor Database: Process is unreachable with socket, will be disabled"));
    const List actions = Actions();
    ASSERT_LE(1u, actions.size());
    EXPECT_EQ("Send 3 SUPERVISION/DEGRADED_MODE", actions.front());
    // The middle end's messages are, in order, [0] ALARM, [1] PING and [2] DEGRADED_MODE with
    // "no-bd".
    EXPECT_NE(std::string::npos, SentTexts(gscMiddleEnd)[2].find(R"("value":"no-bd")")) << SentTexts(gscMiddleEnd)[2];
    EXPECT_EQ(5, mLeds.front());
}

TEST_F(SupervisorTest, SdCardRemovedWhileRunning)
{
    StartAll();
    // With no writable directory, the SD check fails after the pings, sending an alarm and then
    // DEGRADED_MODE with "no-sd".
    mOsal.mWritableDirectories.clear();
    StartCycle();
    EXPECT_EQ(List({"Send 1 SUPERVISION/PING", "Send 5 SUPERVISION/PING", "Send 3 SUPERVISION/PING",
                    "Send 3 EVENT/ALARM", "Send 3 SUPERVISION/DEGRADED_MODE"}),
              Actions());
    EXPECT_NE(std::string::npos, SentTexts(gscMiddleEnd).back().find(R"("value":"no-sd")"));
    EXPECT_EQ(5, mLeds.back());
    // Not tested again.
    Deliver(gscBackend, "PING_ACK");
    Deliver(gscHistorian, "PING_ACK");
    Deliver(gscMiddleEnd, "PING_ACK");
    mOsal.mJournal.clear();
    StartCycle();
    // Once the SD card is found missing, the next cycle does not check it.
    EXPECT_TRUE(mOsal.Calls("CheckDirectoryIsWritable").empty());
}

TEST_F(SupervisorTest, NothingMonitoredStillChecksHealthEvery600s)
{
    // The middle end's start fails and the database is unreachable. After these deadlines the
    // start chain ends idle with nothing monitored.
    mOsal.mCommandResults["/etc/init.d/middleend start"] = false;
    ASSERT_TRUE(Initialize());
    mOsal.mDatabaseReachable = false;
    for (int expiry = 0; expiry < 4 * 2; ++expiry)
    {
        Tick(30);
    }
    ASSERT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    mOsal.mJournal.clear();
    Tick(600);
    // With nothing to ping, the cycle opens and closes on one tick, and the health checks run
    // exactly once.
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState()); // started and ended on one tick
    EXPECT_EQ(1u, mOsal.Calls("GetCpuLoadPercent").size());
}

// What each reading makes the triggers send (one monitoring cycle each).
TEST_F(SupervisorTest, HealthTriggers)
{
    // A reading below zero leaves the default RecordingOsal value unset, which the Supervisor
    // reports as not available. `sent` lists each expected message in order.
    struct Case
    {
        const char* name;
        double cpu, ram, root, sd;
        const char* temperature;
        std::vector<std::pair<int, std::string>> sent; // actor and a fragment of the occurrence
        const char* line;
    };
    // The thresholds traced: a CPU load of 45 warns (status 3) and 60 alarms (2). Free RAM of 30
    // warns and 20 alarms, and free root space of 5 alarms. SD space of 70 warns and 40 alarms,
    // both to actor 5. SD space of 12 also sends an event to actor 3. A raw temperature of 95
    // warns and 40000 alarms.
    const std::vector<Case> cases = {
        {"cpu warning", 45, 80, 90, 100, "40", {{3, R"("AlarmStatus":3,"EventId":1,)"}}, nullptr},
        {"cpu alarm", 60, 80, 90, 100, "40", {{3, R"("AlarmStatus":2,"EventId":1,)"}}, nullptr},
        // The thresholds apply to the file's raw figure, as it stands.
        {"hot", 10, 80, 90, 100, "95", {{3, R"("AlarmStatus":3,"EventId":6,)"}}, nullptr},
        {"millidegrees", 10, 80, 90, 100, "40000", {{3, R"("AlarmStatus":2,"EventId":6,)"}}, nullptr},
        {"ram warning", 10, 30, 90, 100, "40", {{3, R"("AlarmStatus":3,"EventId":2,)"}}, nullptr},
        {"ram alarm", 10, 20, 90, 100, "40", {{3, R"("AlarmStatus":2,"EventId":2,)"}}, nullptr},
        {"root alarm", 10, 80, 5, 100, "40", {{3, R"("AlarmStatus":2,"EventId":4,)"}}, nullptr},
        {"sd 70", 10, 80, 90, 70, "40", {{5, R"("AlarmStatus":3,"EventId":3,"OccurrenceTime")"}}, nullptr},
        {"sd 40", 10, 80, 90, 40, "40", {{5, R"("AlarmStatus":2,"EventId":3,)"}}, nullptr},
        {"sd 12", 10, 80, 90, 12, "40", {{3, R"("EventId":3,)"}, {5, R"("AlarmStatus":2,"EventId":3,)"}}, nullptr},
        {"no sd stats", 10, 80, 90, -1, "40", {}, "CheckFsFreeSpace, Sd stats are not available"},
        {"no root stats", 10, 80, -1, 100, "40", {}, "CheckFsFreeSpace, MMC stats are not available"},
        {"no ram", 10, -1, 90, 100, "40", {}, "CheckRamFreeSpace, RAM free space is not available"},
        {"no cpu", -1, 80, 90, 100, "40", {}, "CheckCpu, CPU load average is not available"},
        {"bad temperature", 10, 80, 90, 100, "hot", {}, "CheckCpu, CPU temperature is not available"},
    };
    for (const Case& test : cases)
    {
        mSupervisor.reset(new Supervisor());
        // The reset OS layer has lost the fixture's SD directory, so it is inserted again.
        mOsal = RecordingOsal();
        mOsal.mWritableDirectories.insert("/media/sd-mmcblk1p1");
        StartAll();
        if (test.cpu >= 0)
        {
            mOsal.mCpuLoad = test.cpu;
        }
        if (test.ram >= 0)
        {
            mOsal.mRamFree = test.ram;
        }
        if (test.root >= 0)
        {
            mOsal.mFreeSpace["/root"] = test.root;
        }
        if (test.sd >= 0)
        {
            mOsal.mFreeSpace["/media/sd-mmcblk1p1"] = test.sd;
        }
        mOsal.mFiles["/sys/devices/virtual/thermal/thermal_zone0/temp"] = test.temperature;
        StartCycle();
        // Cleared after the PINGs are sent, so that only the triggers' messages are counted.
        mServer.mSent.clear();
        mLogs.Clear();
        Deliver(gscBackend, "PING_ACK");
        Deliver(gscHistorian, "PING_ACK");
        Deliver(gscMiddleEnd, "PING_ACK");
        // An ASSERT, so that the index loop below stays within mServer.mSent.
        ASSERT_EQ(test.sent.size(), mServer.mSent.size())
            << test.name << ": " << (mServer.mSent.empty() ? "" : mServer.mSent.back().mText);
        for (std::size_t index = 0; index < test.sent.size(); ++index)
        {
            EXPECT_EQ(test.sent[index].first, mServer.mSent[index].mActor) << test.name;
            EXPECT_NE(std::string::npos, mServer.mSent[index].mText.find(test.sent[index].second))
                << test.name << ": " << mServer.mSent[index].mText;
        }
        if (test.line != nullptr)
        {
            EXPECT_TRUE(mLogs.Contains(test.line)) << test.name;
        }
    }
}

TEST_F(SupervisorTest, CpuTempAnswers)
{
    struct Case
    {
        const char* temperature; // null: no file
        const char* hot;
        const char* critical;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"45000", "90000", "105000", R"({"critical":105000.0,"hot":90000.0,"success":true,"value":45000.0})"},
        {"45000", nullptr, "105000", R"({"success":false})"},
        {"45000", "90000", nullptr, R"({"success":false})"},
        {nullptr, "90000", "105000", R"({"success":false})"},
    };
    StartAll();
    for (const Case& test : cases)
    {
        // temp holds the current value, trip_point_1_temp is read as "hot" and trip_point_0_temp
        // as "critical".
        const char* const files[] = {"temp", "trip_point_1_temp", "trip_point_0_temp"};
        const char* const values[] = {test.temperature, test.hot, test.critical};
        for (int index = 0; index < 3; ++index)
        {
            const std::string path = std::string("/sys/devices/virtual/thermal/thermal_zone0/") + files[index];
            if (values[index] != nullptr)
            {
                mOsal.mFiles[path] = values[index];
            }
            else
            {
                // One Supervisor and one OS layer serve all cases, so a file left by an earlier
                // case must be removed.
                mOsal.mFiles.erase(path);
            }
        }
        mServer.mSent.clear();
        Deliver(gscShell, "CPU_TEMP");
        ASSERT_EQ(1u, mServer.mSent.size());
        EXPECT_EQ(gscShell, mServer.mSent[0].mActor);
        // Any one missing file makes the answer just "success":false. Otherwise the three figures
        // are returned as doubles.
        EXPECT_EQ(std::string(R"({"id":"SUPERVISION","parameters":)") + test.answer + R"(,"type":"CPU_TEMP"})",
                  mServer.mSent[0].mText);
    }
}

} // namespace
