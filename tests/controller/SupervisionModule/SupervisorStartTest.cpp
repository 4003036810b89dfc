/*
 * Drives a Supervisor through its start chain (database, middle end, historian, backend) with the
 * fixture's fake clock, timer, IPC server, osal and LED callback. Tick advances time and Deliver
 * hands the Supervisor a message as if from a peer. Actions gives the commands and sends made
 * since its last call, so a bare Actions() call drops what came before. Each stage has a 30 s
 * deadline; a silent stage is retried three times and then given up, and the chain goes on in a
 * degraded mode. Once the chain ends, the Supervisor idles 600 s before its first monitoring
 * cycle.
 */
#include "SupervisorFixture.h"

using namespace TestSupport;

namespace
{

using List = std::vector<std::string>;

// The degraded-mode message the middle end should receive when the backend is given up; it is
// compared as exact text, so the order of its members matters.
const char* const gscDegradedNoBackend =
    R"({"id":"SUPERVISION","parameters":{"value":"no-be"},"type":"DEGRADED_MODE"})";

TEST_F(SupervisorTest, StartChainCommandsOrderAndTiming)
{
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(List({"RunCommand /etc/init.d/mongodb start"}), Actions());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_START, mSupervisor->GetState());

    // The database is judged by its port only once its 30 s are over.
    Tick(29);
    EXPECT_TRUE(Actions().empty());
    EXPECT_TRUE(mOsal.Calls("TestDBConnection").empty());
    Tick(1);
    // At 30 s the database is probed on the local address and, being reachable, the middle end is
    // started; the 29 s before showed no earlier probe.
    EXPECT_EQ(std::vector<std::string>({"TestDBConnection 127.0.0.1:27017"}), mOsal.Calls("TestDBConnection"));
    EXPECT_EQ(List({"RunCommand /etc/init.d/middleend start"}), Actions());

    // Only the process being waited for may move the chain on.
    Deliver(gscHistorian, "START_ACK");
    Deliver(gscBackend, "START_ACK");
    // Each early acknowledgement is logged once, and neither starts anything.
    EXPECT_EQ(2, mLogs.Count("ProcessStartAck, START_ACK Message unexepected: ignored"));
    EXPECT_TRUE(Actions().empty());

    // The middle end's acknowledgement 10 s into its 30 s deadline is still in time.
    Tick(10);
    Deliver(gscMiddleEnd, "START_ACK");
    EXPECT_EQ(List({"RunCommand /etc/init.d/historian start"}), Actions());
    Deliver(gscHistorian, "START_ACK");
    EXPECT_EQ(List({"RunCommand /etc/init.d/backend start"}), Actions());
    EXPECT_TRUE(mLeds.empty());
    Deliver(gscBackend, "START_ACK");
    EXPECT_TRUE(Actions().empty());
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    // The first monitoring cycle is set 600 s after the backend's acknowledgement, counted from
    // the clock at that moment.
    EXPECT_EQ(mClock.Now() + 600, mSupervisor->GetNextCheckTime());
    EXPECT_EQ(std::vector<int>({3}), mLeds); // everything runs, SD card present: green
    // A normal start of the chain sends nothing to any peer.
    EXPECT_TRUE(mServer.mSent.empty());

    // Nothing happens until the first monitoring cycle.
    Tick(599);
    EXPECT_TRUE(Actions().empty());
}

TEST_F(SupervisorTest, DatabaseAlreadyRunningStartsTheMiddleEndAtOnce)
{
    // The database start script fails but the database stays reachable, so it is taken as already
    // running and the middle end follows in the same call, without the 30 s wait.
    mOsal.mCommandResults["/etc/init.d/mongodb start"] = false;
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(List({"RunCommand /etc/init.d/mongodb start", "RunCommand /etc/init.d/middleend start"}), Actions());
}

TEST_F(SupervisorTest, DatabaseNeitherStartedNorReachableFailsInitialize)
{
    // With the start script failing and no reachable database, Initialize returns false, logs the
    // error and sets the LED to 1 and nothing else.
    mOsal.mCommandResults["/etc/init.d/mongodb start"] = false;
    mOsal.mDatabaseReachable = false;
    EXPECT_FALSE(Initialize());
    EXPECT_TRUE(
        mLogs.Contains("[error] [supervision] PN17SupervisionModule10SupervisorE::Initialize, Supervisor start: "
                       "Fails to start database service"));
    EXPECT_EQ(std::vector<int>({1}), mLeds);
}

TEST_F(SupervisorTest, InitializeRefusesMissingArguments)
{
    // One case per missing argument: the four flags say which of the four Initialize arguments is
    // passed, and line holds the log text expected for the one left out.
    struct Case
    {
        bool timer, server, osal, led;
        const char* line;
    };
    for (const Case& test : {Case{true, false, true, true, "IpcServer: Null pointer received"},
                             Case{false, true, true, true, "TimerNotifier: Null pointer received"},
                             Case{true, true, false, true, "Osal: Null pointer received"},
                             Case{true, true, true, false, "LedCallback: Null pointer received"}})
    {
        // A fresh Supervisor per case, separate from the fixture's, so a refused Initialize leaves
        // nothing behind for the next case.
        Supervisor supervisor;
        mLogs.Clear();
        EXPECT_FALSE(supervisor.Initialize(test.timer ? &mTimer : nullptr, test.server ? &mServer : nullptr,
                                           test.osal ? &mOsal : nullptr,
                                           test.led ? std::function<void(int)>([](int) {}) : nullptr));
        EXPECT_TRUE(mLogs.Contains(test.line));
        // Ticks, messages and power-fail reports on a Supervisor that is not ready do nothing.
        mTimer.NotifyListeners();
        supervisor.TrigPowerFail();
        EXPECT_TRUE(Actions().empty()) << test.line;
    }
}

// The database silent: restarted three times, 30 s apart, then given up; the
// middle end is told it runs without it.
TEST_F(SupervisorTest, SilentDatabaseIsGivenUp)
{
    struct Case
    {
        bool sdCard;
        List middleEndStart;
    };
    // With no SD card the SD presence alarm goes out first and the middle end is started with
    // "no-bd-no-sd"; with a card it only gets "no-bd".
    for (const Case& test : {Case{true, {"RunCommand /etc/init.d/middleend start no-bd"}},
                             Case{false, {"Send 3 EVENT/ALARM", "RunCommand /etc/init.d/middleend start no-bd-no-sd"}}})
    {
        // Each case needs its own Supervisor so the second one does not inherit the first one's
        // given-up database.
        mSupervisor.reset(new Supervisor());
        if (!test.sdCard)
        {
            // Emptying the fake osal's writable directories makes the SD card look absent.
            mOsal.mWritableDirectories.clear();
        }
        mOsal.mDatabaseReachable = false;
        ASSERT_TRUE(Initialize());
        // Drops the initial database start so only the restarts are compared.
        Actions();
        // Three restarts 30 s apart, then one more 30 s deadline, the Tick(30) below, before the
        // database is given up.
        ExpectEvery30s({"RunCommand /etc/init.d/mongodb restart"}, 3);
        Tick(30);
        EXPECT_EQ(test.middleEndStart, Actions());
        EXPECT_TRUE(mLogs.Contains("Database can not be started, will no be monitored"));
    }
}

TEST_F(SupervisorTest, SilentBackendIsRestartedThreeTimesThenGivenUp)
{
    ASSERT_TRUE(Initialize());
    // The database is probed at 30 s; the middle end and historian acknowledge at once, so only
    // the backend stays silent.
    Tick(30);
    Deliver(gscMiddleEnd, "START_ACK");
    Deliver(gscHistorian, "START_ACK");
    Actions();
    ExpectEvery30s({"RunCommand /etc/init.d/backend restart"}, 3);
    Tick(30);
    // Once the third restart's deadline passes, the middle end gets the degraded-mode message with
    // "no-be" instead of a fourth restart.
    EXPECT_EQ(List({"Send 3 SUPERVISION/DEGRADED_MODE"}), Actions());
    EXPECT_EQ(std::vector<std::string>({gscDegradedNoBackend}), SentTexts(gscMiddleEnd));
    EXPECT_TRUE(mLogs.Contains("BackEnd can not be started, will no be monitored"));
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    EXPECT_EQ(5, mLeds.back()); // the middle end runs without the backend: orange
    // A late START_ACK changes nothing.
    Deliver(gscBackend, "START_ACK");
    EXPECT_TRUE(Actions().empty());
}

TEST_F(SupervisorTest, SilentHistorianEndsTheChainWithoutTheBackend)
{
    ASSERT_TRUE(Initialize());
    Tick(30);
    Deliver(gscMiddleEnd, "START_ACK");
    Actions();
    // The historian is retried with its start action, not restart, three times 30 s apart.
    ExpectEvery30s({"RunCommand /etc/init.d/historian start"}, 3);
    Tick(30);
    // Giving up the historian ends the chain without starting the backend, and the middle end is
    // told "no-hi".
    EXPECT_EQ(List({"Send 3 SUPERVISION/DEGRADED_MODE"}), Actions());
    EXPECT_NE(std::string::npos, SentTexts(gscMiddleEnd).back().find(R"("value":"no-hi")"));
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
}

// A middle end whose script fails is retried at the pace of its deadline, not on
// every tick, and given up like a silent one; nothing runs then: red.
TEST_F(SupervisorTest, FailingMiddleEndScriptIsRetriedAtItsPace)
{
    // Both the start and the restart scripts fail, so each attempt fails at once and only the
    // deadline sets when the next one comes.
    mOsal.mCommandResults["/etc/init.d/middleend start"] = false;
    mOsal.mCommandResults["/etc/init.d/middleend restart"] = false;
    ASSERT_TRUE(Initialize());
    Actions();
    Tick(30);
    EXPECT_EQ(List({"RunCommand /etc/init.d/middleend start"}), Actions());
    // The failed start is logged once, though more ticks pass before the next attempt.
    EXPECT_EQ(1, mLogs.Count("Supervisor start: Fails to start middleend service"));
    ExpectEvery30s({"RunCommand /etc/init.d/middleend restart"}, 3);
    Tick(30);
    EXPECT_TRUE(Actions().empty());
    EXPECT_TRUE(mLogs.Contains("MiddleEnd can not be started, will no be monitored"));
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    // The LED log holds one value only: no colour was set during the attempts, and red is set once
    // the middle end is given up.
    EXPECT_EQ(std::vector<int>({1}), mLeds);
}

TEST_F(SupervisorTest, SdCardMissingKeepsTheHistorianAndBackendStopped)
{
    // No writable directory: the SD card counts as missing for the whole test.
    mOsal.mWritableDirectories.clear();
    ASSERT_TRUE(Initialize());
    Actions();
    Tick(30);
    // The middle end is told at its start; the SD presence alarm goes to it.
    EXPECT_EQ(List({"Send 3 EVENT/ALARM", "RunCommand /etc/init.d/middleend start no-sd"}), Actions());
    const std::string alarm = SentTexts(gscMiddleEnd).front();
    // The alarm text is searched for fixed fragments only; its other members are not checked.
    EXPECT_NE(std::string::npos, alarm.find(R"("AlarmStatus":2,"EventId":5,)")) << alarm;
    EXPECT_NE(std::string::npos, alarm.find(R"("Value":[false])")) << alarm;
    Tick(5);
    // 5 s after its start the middle end acknowledges; with no SD card neither the historian nor
    // the backend is started, and the chain ends there.
    Deliver(gscMiddleEnd, "START_ACK");
    EXPECT_TRUE(Actions().empty());
    EXPECT_TRUE(mLogs.Contains("Historian is not started because the SD card is not available"));
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_IDLE, mSupervisor->GetState());
    EXPECT_EQ(mClock.Now() + 600, mSupervisor->GetNextCheckTime());
    EXPECT_EQ(5, mLeds.back()); // the middle end runs alone: orange
}

TEST_F(SupervisorTest, UnknownMessagesAreLogged)
{
    ASSERT_TRUE(Initialize());
    Deliver(gscMiddleEnd, "HELLO");
    // A message type the Supervisor does not know, delivered as usual, is logged as an unhandled
    // type.
    EXPECT_TRUE(mLogs.Contains("ProcessNewMessage, IPC message Type not yet handled"));
    CommunicationModule::InterprocessMessage other;
    other.SetIpcIdentifier("IO");
    other.SetIpcType("START_ACK");
    // With a known type but the identifier "IO", the log names the identifier instead.
    mSupervisor->ProcessNewMessage(gscMiddleEnd, other);
    EXPECT_TRUE(mLogs.Contains("ProcessNewMessage, IPC message ID not yet handled"));
}

// Deadlines are wall-clock times: a clock set forward makes them expire at
// once; one set back delays none beyond its own span.
TEST_F(SupervisorTest, ClockSetForwardOrBack)
{
    ASSERT_TRUE(Initialize());
    Actions();
    // Set back a day just after the database start, the 30 s deadline does not stretch to a day
    // and 30 s: the middle end still starts 30 ticks later.
    mClock.SetNow(mClock.Now() - 86400);
    Tick();
    // The 29 one-second ticks after the plain Tick() show that the deadline does not expire early
    // either.
    for (int tick = 0; tick < 29; ++tick)
    {
        Tick(1);
    }
    EXPECT_TRUE(Actions().empty());
    Tick(1);
    EXPECT_EQ(List({"RunCommand /etc/init.d/middleend start"}), Actions());

    // After a jump of a day forward, the middle end's deadline has already passed, so the next
    // Tick restarts it.
    mClock.SetNow(mClock.Now() + 86400);
    Tick();
    EXPECT_EQ(List({"RunCommand /etc/init.d/middleend restart"}), Actions());

    // The next monitoring cycle too.
    Deliver(gscMiddleEnd, "START_ACK");
    Deliver(gscHistorian, "START_ACK");
    Deliver(gscBackend, "START_ACK");
    Actions();
    // Set back a year while the chain is idle, the 600 s monitoring wait still ends 600 s later
    // and the Supervisor enters its ping state.
    mClock.SetNow(mClock.Now() - 365L * 86400);
    Tick();
    Tick(599);
    EXPECT_TRUE(Actions().empty());
    Tick(1);
    EXPECT_EQ(Supervisor::SUPERVISOR_STATE_MONITOR_PING, mSupervisor->GetState());
}

} // namespace
