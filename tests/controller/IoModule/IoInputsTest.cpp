/*
 * Google Test checks of three board input readers: a two-level line, a pulse counter and a
 * level-converter channel. They run on the IoTest fixture, which supplies a fake OS layer that
 * journals file calls, a scheduler notifier that inputs register with, a recording server and a
 * log capture. Each test initializes an input against these fakes, edits files under the fake
 * sysfs paths and calls Tick so registered inputs read again. It then checks the attribute writes,
 * the reports sent and the log lines. Unchanged inputs report at activation and again on every
 * seventh tick, and a change goes out at the next tick. The last tests put FIFOs, terminals and
 * folders where attribute files belong, and expect each read or write to fail at once.
 */
#include "IoModule/BinaryState.h"
#include "IoModule/LevelInput.h"
#include "IoModule/TickCounter.h"

#include "IoTestFixture.h"
#include "support/Blocking.h"

#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using IoModule::BinaryState;
using IoModule::Io;
using IoModule::LevelInput;
using IoModule::TickCounter;
using Strings = std::vector<std::string>;

namespace
{
// Paths end in '/' because attribute names are appended directly, as in gscLine + "value".
const std::string gscLine = "/sys/class/gpio/gpio241/";
// The binary line writes this device's mode as gpio, and the tick counter writes it as counter.
const std::string gscCounter = "/sys/class/counter/input2/";
// Shared by every level channel, which is why each channel writes its own ending and configuration
// before reading value.
const std::string gscConverter = "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0/";

// Log prefixes the classes write; tests append the method name and message to match whole lines.
const std::string gscBinaryLabel = "[io] PN8IoModule11BinaryStateE::";
const std::string gscCounterLabel = "[io] PN8IoModule11TickCounterE::";
const std::string gscLevelLabel = "[io] PN8IoModule10LevelInputE::";
} // namespace

class BinaryStateTest : public IoTest
{
protected:
    // Status input 1 as the I/O manager makes it.
    void Activate(BinaryState& input)
    {
        // Activation writes the counter mode, edge and active_low, in the order the journal check
        // below shows, then reads the level once and reports it.
        ASSERT_TRUE(input.Initialize(true, true, &mNotifier, &mOsal, "1"));
        // The third and fourth arguments are the message types for the high and low levels; COM1
        // below uses "ON" and "OFF". Here both are the same type.
        ASSERT_TRUE(input.InitializeIpcCommunication(&mServer, "IO", "IOUPDBI1", "IOUPDBI1",
                                                     CommunicationModule::IPC_ACTOR_BACKEND));
    }
};

TEST_F(BinaryStateTest, StatusInputHandsThePinOverThenReportsAtActivationAndEverySeventhUnchangedRead)
{
    BinaryState input(Io::IO_TYPE_BI1, gscLine, gscCounter);
    Activate(input);
    EXPECT_EQ(mOsal.mJournal,
              (Strings{"WriteFile /sys/class/counter/input2/mode=gpio", "WriteFile /sys/class/gpio/gpio241/edge=both",
                       "WriteFile /sys/class/gpio/gpio241/active_low=1", "ReadFile /sys/class/gpio/gpio241/value"}));
    EXPECT_EQ(mOsal.File(gscCounter + "mode"), "gpio");
    EXPECT_EQ(mOsal.File(gscLine + "edge"), "both");
    EXPECT_EQ(mOsal.File(gscLine + "active_low"), "1");
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDBI1", "true")});

    // Six unchanged ticks send nothing and the seventh sends the heartbeat.
    Tick(6);
    EXPECT_TRUE(TakeSent().empty());
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDBI1", "true")});

    // A change goes out at the next tick and restarts the rhythm.
    Tick(3);
    mOsal.SetFile(gscLine + "value", "0\n");
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDBI1", "false")});
    Tick(6);
    EXPECT_TRUE(TakeSent().empty());
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDBI1", "false")});
}

TEST_F(BinaryStateTest, LevelTexts)
{
    struct sCase
    {
        const char* text;
        const char* report; // nullptr: a failed read, nothing sent
    };
    // "2" and " -1" count as high and "0x1" as low. Empty text, words, a lone line end and a
    // number too large for the read all fail.
    const sCase cases[] = {
        {"0\n", "false"}, {"1", "true"},     {"2", "true"},   {" -1", "true"},          {"0x1", "false"},
        {"", nullptr},    {"high", nullptr}, {"\n", nullptr}, {"99999999999", nullptr},
    };
    for (const sCase& test : cases)
    {
        BinaryState input(Io::IO_TYPE_BI1, gscLine, gscCounter);
        mOsal.SetFile(gscLine + "value", test.text);
        mLog.Clear();
        // Activation reads at once, so a failing text already shows up before any tick.
        Activate(input);
        if (test.report != nullptr)
        {
            EXPECT_EQ(TakeSent(), Strings{Report("IOUPDBI1", test.report)}) << test.text;
        }
        else
        {
            EXPECT_TRUE(TakeSent().empty()) << test.text;
            EXPECT_EQ(mLog.Count(gscBinaryLabel + "ReadValue, Failed reading new status."), 1) << test.text;
            Tick(8); // the fault is logged on every tick, and nothing is ever sent
            EXPECT_TRUE(TakeSent().empty()) << test.text;
            // One failure at activation plus one on each of the eight ticks makes nine lines.
            EXPECT_EQ(mLog.Count("Failed reading new status."), 9) << test.text;
        }
    }
}

TEST_F(BinaryStateTest, PowerFailCallbackRunsAtEveryReportOfTheLowLevel)
{
    // The power-fail line has no counter path, so no mode is written for it.
    const std::string line = "/sys/class/gpio/gpio24/";
    int calls = 0;
    BinaryState powerFail(Io::IO_TYPE_POWER_FAIL, line, "");
    ASSERT_TRUE(powerFail.Initialize(false, true, &mNotifier, &mOsal, "0"));
    mOsal.SetFile(line + "value", "1");
    // The line reads "1" when the callback is set, so it is not called. Twenty high ticks do not
    // call it either.
    ASSERT_TRUE(powerFail.InitializeCallback(false, [&calls]() { ++calls; }));
    Tick(20);
    EXPECT_EQ(calls, 0);

    mOsal.SetFile(line + "value", "0");
    // The low level is reported at the next tick, which makes one call. The seventh unchanged tick
    // calls it again.
    Tick();
    EXPECT_EQ(calls, 1);
    Tick(6);
    EXPECT_EQ(calls, 1);
    Tick();
    EXPECT_EQ(calls, 2);             // no on-change-only flag: the heartbeat reports it again
    EXPECT_TRUE(TakeSent().empty()); // a line without a hub sends nothing

    // The line still reads "0", so setting the callback runs it at once.
    BinaryState lowAtStart(Io::IO_TYPE_POWER_FAIL, line, "");
    ASSERT_TRUE(lowAtStart.Initialize(false, true, &mNotifier, &mOsal, "0"));
    int early = 0;
    ASSERT_TRUE(lowAtStart.InitializeCallback(false, [&early]() { ++early; }));
    EXPECT_EQ(early, 1); // inside the call
    // An empty std::function is refused with its own log line.
    EXPECT_FALSE(lowAtStart.InitializeCallback(false, std::function<void()>()));
    EXPECT_TRUE(mLog.Contains(gscBinaryLabel + "InitializeCallback, Failed to initialize because callback is null"));
}

TEST_F(BinaryStateTest, Com1ReportsOnlyChangesAfterActivation)
{
    const std::string line = "/sys/class/gpio/gpio234/";
    BinaryState com1(Io::IO_TYPE_COM1, line, "");
    ASSERT_TRUE(com1.Initialize(false, true, &mNotifier, &mOsal, "0"));
    ASSERT_TRUE(
        com1.InitializeIpcCommunication(&mServer, "SETUP", "ON", "OFF", CommunicationModule::IPC_ACTOR_MIDDLEEND));
    // The activation report, true sent with the ON type, still arrives. After that, thirty
    // unchanged ticks send no heartbeat.
    com1.SetStateOfNotificationOnChangeOnly(true);
    EXPECT_EQ(TakeSent(), Strings{R"(3 {"id":"SETUP","parameters":{"value":true},"type":"ON"})"});
    Tick(30);
    EXPECT_TRUE(TakeSent().empty());
    mOsal.SetFile(line + "value", "0");
    Tick(30);
    // The low level goes out once, with the OFF type, even across thirty ticks.
    EXPECT_EQ(TakeSent(), Strings{R"(3 {"id":"SETUP","parameters":{"value":false},"type":"OFF"})"});
}

TEST_F(BinaryStateTest, InitializationFailures)
{
    struct sCase
    {
        bool setMode;
        const char* blocked; // attribute that cannot be written
        bool withNotifier;
        const char* line;
    };
    // A blocked mode attribute logs the same edge-failure line as a blocked edge. The last case
    // blocks nothing and fails only for lack of a notifier.
    const sCase cases[] = {
        {true, "/sys/class/counter/input2/mode", true, "Initialize, Failed to configure gpio edge."},
        {true, "/sys/class/gpio/gpio241/edge", true, "Initialize, Failed to configure gpio edge."},
        {false, "/sys/class/gpio/gpio241/active_low", true, "Initialize, Failed to configure gpio actuve_low."},
        {false, nullptr, false, "Initialize, Failed to initialize scheduler notifier."},
    };
    for (const sCase& test : cases)
    {
        // Resets the fake board so a block from the previous case does not carry over.
        mOsal.LayOutBoard();
        if (test.blocked != nullptr)
        {
            mOsal.Block(test.blocked);
        }
        mLog.Clear();
        BinaryState input(Io::IO_TYPE_BI1, gscLine, gscCounter);
        EXPECT_FALSE(input.Initialize(test.setMode, true, test.withNotifier ? &mNotifier : nullptr, &mOsal, "1"))
            << test.line;
        EXPECT_TRUE(mLog.Contains(gscBinaryLabel + test.line)) << test.line;
        if (test.blocked != nullptr)
        {
            // Takes the text after the last '/': "/sys/class/gpio/gpio241/edge" gives "edge", the
            // name the Configure line reports.
            const std::string attribute = std::string(test.blocked).substr(std::string(test.blocked).rfind('/') + 1);
            EXPECT_TRUE(mLog.Contains(gscBinaryLabel + "Configure, Error opening configuration file: " + attribute));
        }
        // No failed initialization leaves a listener registered.
        EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0);
    }
    BinaryState input(Io::IO_TYPE_BI1, gscLine, gscCounter);
    // With no OS layer, Initialize fails before any attribute is touched.
    EXPECT_FALSE(input.Initialize(true, true, &mNotifier, nullptr, "1"));
    EXPECT_TRUE(mLog.Contains(gscBinaryLabel + "Initialize, Failed to configure because Osal is null."));
    EXPECT_FALSE(input.Configure("edge", "both", "")); // no OS services: false, and no line
    EXPECT_FALSE(mLog.Contains("Configure, Error opening"));
}

TEST_F(BinaryStateTest, ValueWithoutEndIsAFailedRead)
{
    BinaryState input(Io::IO_TYPE_BI1, gscLine, gscCounter);
    Activate(input);
    TakeSent();
    mLog.Clear();
    mOsal.Link(gscLine + "value", "/dev/zero"); // endless, and a device: never read
    Tick();
    EXPECT_TRUE(TakeSent().empty());
    // One failed tick gives one line. The following read of a normal file works again and reports
    // the low level.
    EXPECT_EQ(mLog.Count(gscBinaryLabel + "ReadValue, Failed reading new status."), 1);
    mOsal.SetFile(gscLine + "value", "0\n");
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDBI1", "false")});
}

TEST_F(BinaryStateTest, RelayWritesOneCharacterAndLeavingTheTimerStopsTheReads)
{
    const std::string relayLine = "/sys/class/gpio/gpio244/";
    BinaryState relay(Io::IO_TYPE_RELAY, relayLine, "");
    // A relay is initialized without a notifier, so it never reads on ticks.
    ASSERT_TRUE(relay.Initialize(false, false, nullptr, &mOsal, "0"));
    relay.UpdateValue(true);
    // The value file holds exactly one character, with no line end.
    EXPECT_EQ(mOsal.File(relayLine + "value"), "1");
    relay.UpdateValue(false);
    EXPECT_EQ(mOsal.File(relayLine + "value"), "0");
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0);

    {
        BinaryState input(Io::IO_TYPE_BI1, gscLine, gscCounter);
        Activate(input);
        // The input registers one listener while it exists, and its destructor at the end of the
        // block removes it.
        EXPECT_EQ(mNotifier.GetNumberOfListeners(), 1);
    }
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0);
}

class TickCounterTest : public IoTest
{
protected:
    void Activate(TickCounter& counter)
    {
        // Activation resets the device count to 0, as the journal shows, and reports the increment
        // since then.
        ASSERT_TRUE(counter.Initialize(&mOsal, &mNotifier, "0"));
        ASSERT_TRUE(counter.InitializeIpcCommunication(&mServer, "IOUPDCI1"));
    }
    void SetCount(const std::string& text) { mOsal.SetFile(gscCounter + "count", text); }
};

TEST_F(TickCounterTest, ActivationResetsTheCounterAndReportsIncrementsAndHeartbeats)
{
    SetCount("57\n");
    TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
    Activate(counter);
    // Order: the line's edge set to none, then counter mode, threshold 1, count reset to 0, and
    // one text read of the count.
    EXPECT_EQ(
        mOsal.mJournal,
        (Strings{"WriteFile /sys/class/gpio/gpio241/edge=none", "WriteFile /sys/class/counter/input2/mode=counter",
                 "WriteFile /sys/class/counter/input2/threshold=1", "WriteFile /sys/class/counter/input2/count=0",
                 "ReadFileText /sys/class/counter/input2/count"}));
    EXPECT_EQ(mOsal.File(gscCounter + "count"), "0");
    // The report is an increment written as a quoted string, here "0" because the count was just
    // reset.
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("0")")});

    SetCount("3\n");
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("3")")});
    Tick(6);
    EXPECT_TRUE(TakeSent().empty());
    Tick();
    // The heartbeat carries the increment since the last report, which is 0, not the count of 3.
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("0")")});
    SetCount("5");
    Tick(7);
    // 5 − 3 = 2 goes out on the first of the seven ticks, and the change restarts the rhythm.
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("2")")});
    Tick();
    // Seven ticks after the change, the heartbeat again reports "0".
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("0")")});
}

TEST_F(TickCounterTest, CountSequencesNeverInventPulses)
{
    // The count file on the ticks after activation at 0, and what each tick reports
    // ("" for nothing): the reported increments add up to the pulses since activation.
    struct sCase
    {
        Strings counts;
        Strings reports;
        // Expected total of the reported increments, kept as long long because some cases pass 32
        // bits.
        long long sum;
    };
    // Example: "4294967295" is reported whole; the same count again sends nothing; "2" is below
    // it, so it is a reset with 2 pulses since. That makes 4294967295 + 2 = 4294967297.
    const sCase cases[] = {
        {{"10", "", "12"}, {"10", "NAN", "2"}, 12},           // empty: a failed read, not a count of 0
        {{"10", "3"}, {"10", "3"}, 13},                       // the device was reset: 3 pulses since
        {{"10", "0", "4"}, {"10", "", "4"}, 14},              // reset to 0: nothing counted yet
        {{"10", "3", "3", "5"}, {"10", "3", "", "2"}, 15},    // the reset count is the new base
        {{"10", "junk", "12"}, {"10", "NAN", "2"}, 12},       // not a count
        {{"10", "-5", "12"}, {"10", "NAN", "2"}, 12},         // a pulse count is never negative
        {{"10", "4294967296", "12"}, {"10", "NAN", "2"}, 12}, // beyond 32 bits
        {{"2147483647", "-2147483648", "2147483648"}, {"2147483647", "NAN", "1"}, 2147483648},
        {{"4294967295", "4294967295", "2"}, {"4294967295", "", "2"}, 4294967297}, // a device count is unsigned
        {{" 12 pulses", "12\n"}, {"NAN", "12"}, 12},                              // no leading digits taken from a text
        {{"19", "0x1f", "20"}, {"19", "NAN", "1"}, 20}, // not 0, a reset: 1 pulse after the 19
        {{"10", "0abc", "12"}, {"10", "NAN", "2"}, 12},
        {{"10", "-0", "12"}, {"10", "NAN", "2"}, 12},
        {{"10", " 7 junk", "12"}, {"10", "NAN", "2"}, 12}, // not 7, a reset
    };
    for (const sCase& test : cases)
    {
        const std::string name = ::testing::PrintToString(test.counts);
        SetCount("0");
        TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
        Activate(counter);
        // Every case starts from an activation at count 0, which reports "0".
        ASSERT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("0")")}) << name;
        long long sum = 0;
        for (std::size_t tick = 0; tick < test.counts.size(); ++tick)
        {
            SetCount(test.counts[tick]);
            Tick();
            const Strings sent = TakeSent();
            // An empty expected report means nothing was sent on that tick, and "NAN" is the
            // report sent for a failed read.
            EXPECT_EQ(sent, test.reports[tick].empty() ? Strings()
                                                       : Strings{Report("IOUPDCI1", '"' + test.reports[tick] + '"')})
                << name << " at tick " << tick;
            // Neither silence nor "NAN" adds pulses to the sum.
            if (!test.reports[tick].empty() && test.reports[tick] != "NAN")
            {
                sum += std::stoll(test.reports[tick]);
            }
        }
        EXPECT_EQ(sum, test.sum) << name;
        Tick(7); // standing still: only the "0" heartbeat
        EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("0")")}) << name;
    }
}

TEST_F(TickCounterTest, CountTexts)
{
    // A count is decimal digits alone, with or without its one line end; any
    // other text is a failed read: "NAN", the failure line, and the count kept.
    struct sCase
    {
        std::string text;
        const char* report;
    };
    // The embedded-NUL case builds a two-byte string with an explicit length, because a C literal
    // would stop at the NUL.
    const sCase cases[] = {
        {"7", "7"},
        {"7\n", "7"},
        {"007", "7"},
        {"4294967295\n", "4294967295"},
        {"4294967296", "NAN"},
        {"0x1f", "NAN"},
        {"0abc", "NAN"},
        {"-0", "NAN"},
        {"+7", "NAN"},
        {" 7 junk", "NAN"},
        {" 7", "NAN"},
        {"7 ", "NAN"},
        {"7\r\n", "NAN"},
        {std::string("7\0", 2), "NAN"},
        {"", "NAN"},
        {"\n", "NAN"},
        {"1\n2\n", "NAN"}, // two lines are not the count 12
        {"1\n2", "NAN"},
        {"7\n\n", "NAN"},
        {"\n7", "NAN"},
    };
    for (const sCase& test : cases)
    {
        const std::string name = ::testing::PrintToString(test.text);
        SetCount("0");
        TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
        Activate(counter);
        // Drops the activation report so only this tick's report is compared.
        TakeSent();
        mLog.Clear();
        SetCount(test.text);
        Tick();
        EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", '"' + std::string(test.report) + '"')}) << name;
        const bool failed = std::string(test.report) == "NAN";
        // Exactly one failure line for a rejected text, and none for an accepted one.
        EXPECT_EQ(mLog.Count(gscCounterLabel + "ReadValue, Failed to read counter value !"), failed ? 1 : 0) << name;
        if (failed)
        {
            SetCount("3"); // nothing was taken from the text: all 3 pulses since activation
            Tick();
            EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("3")")}) << name;
        }
    }
}

TEST_F(TickCounterTest, PulsesAreConsumedOnlyByADeliveredReport)
{
    TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
    Activate(counter);
    SetCount("3");
    Tick();
    // The activation "0" was never taken, so it arrives together with the first increment.
    EXPECT_EQ(TakeSent(), (Strings{Report("IOUPDCI1", R"("0")"), Report("IOUPDCI1", R"("3")")}));

    // The backend goes: nothing is held back for it, the pulses wait in the counter.
    mServer.mDelivering = false;
    SetCount("50");
    Tick();
    SetCount("103");
    Tick(20);
    mOsal.RemoveFile(gscCounter + "count");
    Tick(); // a failed read meanwhile changes nothing
    SetCount("103");
    EXPECT_TRUE(TakeSent().empty());
    // mRefused counts sends the server turned away.
    EXPECT_GT(mServer.mRefused, 0); // offered while no backend took them

    // A new backend: the first report carries all of them.
    mServer.mDelivering = true;
    Tick();
    // 103 − 3 = 100: the base is the last delivered report, so refused reports consumed nothing.
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("100")")});
    SetCount("108");
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("5")")});
    Tick(6);
    EXPECT_TRUE(TakeSent().empty());
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("0")")}); // 0 + 3 + 100 + 5 = 108

    // Away again while the count moves and the device is reset: 108 -> 110, then
    // reset and 4 counted: 2 + 4 reach the backend in one report.
    mServer.mDelivering = false;
    SetCount("110");
    Tick();
    SetCount("4");
    Tick();
    mServer.mDelivering = true;
    Tick();
    // 110 − 108 = 2 before the reset, plus the 4 counted after it, gives 6 in one report.
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("6")")});
}

TEST_F(TickCounterTest, OversizedCountFileIsAFailedRead)
{
    TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
    Activate(counter);
    TakeSent();
    mLog.Clear();
    SetCount(std::string(20 * 1024 * 1024, '0') + "7"); // 20 MB: read no further than a page
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("NAN")")});
    EXPECT_EQ(mLog.Count(gscCounterLabel + "ReadValue, Failed to read counter value !"), 1);
    // 4095 zeros and a "7" make 4096 bytes, which still parses as 7.
    SetCount(std::string(4095, '0') + "7"); // a full page is still a count
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("7")")});
}

TEST_F(TickCounterTest, UnreadableCountSendsNanOnEveryTickThenTheIncrementSinceTheLastGoodReport)
{
    TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
    Activate(counter);
    SetCount("4");
    Tick();
    TakeSent();
    mOsal.RemoveFile(gscCounter + "count");
    mLog.Clear();
    Tick(8);
    // Each of the eight failed ticks sends "NAN" and logs one line.
    EXPECT_EQ(TakeSent(), Strings(8, Report("IOUPDCI1", R"("NAN")")));
    EXPECT_EQ(mLog.Count(gscCounterLabel + "ReadValue, Failed to read counter value !"), 8);
    SetCount("9");
    Tick();
    // 9 − 4 = 5: the increment is measured from the last good report, not from the failed reads.
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDCI1", R"("5")")});
}

TEST_F(TickCounterTest, InitializationFailures)
{
    struct sCase
    {
        const char* blocked;
        const char* line;
    };
    // Each blocked attribute fails Initialize with its own line naming that attribute.
    const sCase cases[] = {
        {"/sys/class/gpio/gpio241/edge", "Failed to initialize because edge is not configured"},
        {"/sys/class/counter/input2/mode", "Failed to initialize because mode is not configured"},
        {"/sys/class/counter/input2/threshold", "Failed to initialize because threshold is not configured"},
        {"/sys/class/counter/input2/count", "Failed to initialize because counter is not configured"},
    };
    for (const sCase& test : cases)
    {
        mOsal.LayOutBoard();
        mOsal.Block(test.blocked);
        mLog.Clear();
        TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
        EXPECT_FALSE(counter.Initialize(&mOsal, &mNotifier, "0")) << test.line;
        EXPECT_TRUE(mLog.Contains(gscCounterLabel + "Initialize, " + test.line)) << test.line;
        EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0);
    }
    mOsal.LayOutBoard();
    TickCounter counter(Io::IO_TYPE_CI1, gscCounter, gscLine);
    // Null OS layer, null notifier, null server and the "NONE" type are each refused with their
    // own line.
    EXPECT_FALSE(counter.Initialize(nullptr, &mNotifier, "0"));
    EXPECT_FALSE(counter.Initialize(&mOsal, nullptr, "0"));
    EXPECT_FALSE(counter.InitializeIpcCommunication(nullptr, "IOUPDCI1"));
    EXPECT_FALSE(counter.InitializeIpcCommunication(&mServer, "NONE"));
    for (const char* line : {"Initialize, Failed to initialize because osal is null",
                             "Initialize, Failed to initialize because notifier is null.",
                             "InitializeIpcCommunication, Failed to initialize because Ipc server is null.",
                             "InitializeIpcCommunication, Failed to initilize with none ipctype"})
    {
        EXPECT_TRUE(mLog.Contains(gscCounterLabel + line)) << line;
    }
    // No failed setup sends anything.
    EXPECT_TRUE(TakeSent().empty());
}

class LevelInputTest : public IoTest
{
};

TEST_F(LevelInputTest, EachChannelSelectsItselfBeforeEveryReadAndReportsItsOwnText)
{
    LevelInput input1(Io::IO_TYPE_AIIN1, gscConverter);
    // Initialize's first two arguments are written as the converter's ending and configuration
    // before each read, as the journal checks show.
    ASSERT_TRUE(input1.Initialize("single", "0xb080", &mOsal, &mServer, "IOUPDAIIN1", &mNotifier));
    LevelInput temperature(Io::IO_TYPE_AITEMP, gscConverter);
    ASSERT_TRUE(temperature.Initialize("single", "0xa0c0", &mOsal, &mServer, "IOUPDAITEMP", &mNotifier));
    TakeSent();
    mOsal.ClearJournal();

    Tick();
    // Listeners run in address order: whichever goes first, each read follows its
    // own two writes.
    const Strings first = {"WriteFile " + gscConverter + "ending=single",
                           "WriteFile " + gscConverter + "configuration=0xb080", "ReadFile " + gscConverter + "value"};
    const Strings second = {"WriteFile " + gscConverter + "ending=single",
                            "WriteFile " + gscConverter + "configuration=0xa0c0", "ReadFile " + gscConverter + "value"};
    Strings both = first;
    both.insert(both.end(), second.begin(), second.end());
    Strings reversed = second;
    reversed.insert(reversed.end(), first.begin(), first.end());
    // Either order is accepted, but within each channel the two writes always precede its read.
    EXPECT_TRUE(mOsal.mJournal == both || mOsal.mJournal == reversed) << ::testing::PrintToString(mOsal.mJournal);
    EXPECT_EQ(mOsal.File(gscConverter + "ending"), "single");
}

TEST_F(LevelInputTest, TextIsReportedUnchangedOnEveryChangeAndAsHeartbeat)
{
    LevelInput pt100(Io::IO_TYPE_AIPT100, gscConverter);
    mOsal.SetFile(gscConverter + "value", "12.5\n");
    // A differential ending is written the same way before the first read.
    ASSERT_TRUE(pt100.Initialize("differential", "0xa185", &mOsal, &mServer, "IOUPDAIPT100", &mNotifier));
    EXPECT_EQ(mOsal.mJournal,
              (Strings{"WriteFile " + gscConverter + "ending=differential",
                       "WriteFile " + gscConverter + "configuration=0xa185", "ReadFile " + gscConverter + "value"}));
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDAIPT100", R"("12.5")")});
    Tick(6);
    EXPECT_TRUE(TakeSent().empty());
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDAIPT100", R"("12.5")")});
    mOsal.SetFile(gscConverter + "value", "12.50");
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDAIPT100", R"("12.50")")}); // same number, other text
    mOsal.SetFile(gscConverter + "value", "");
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDAIPT100", R"("")")}); // an empty text is a reading too
}

TEST_F(LevelInputTest, FailuresLogEveryTickAndSendNothing)
{
    LevelInput input(Io::IO_TYPE_AIIN2, gscConverter);
    mOsal.RemoveFile(gscConverter + "value");
    ASSERT_TRUE(input.Initialize("single", "0xb880", &mOsal, &mServer, "IOUPDAIIN2", &mNotifier));
    // One failure at activation and seven on ticks make eight lines, and no report goes out.
    Tick(7);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(mLog.Count(gscLevelLabel + "ReadValue, Fail to read analog input value."), 8);

    mOsal.SetFile(gscConverter + "value", "1.5");
    // With the configuration attribute blocked, the chain logs three lines and reads nothing.
    mOsal.Block(gscConverter + "configuration");
    mLog.Clear();
    mOsal.ClearJournal();
    Tick();
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(mLog.Texts(),
              (Strings{"[error] " + gscLevelLabel + "Configure, Error opening configuration file: configuration",
                       "[error] " + gscLevelLabel + "SetChannelAndConfig, Failt to configure analog input identifier.",
                       "[error] " + gscLevelLabel + "ReadValue, Fail to configure analog input."}));
    // No value read is attempted once configuration fails.
    EXPECT_TRUE(mOsal.Calls("ReadFile").empty());

    struct sCase
    {
        bool osal, notifier, server;
        const char* type;
        const char* line;
    };
    // Each missing dependency or a "NONE" type is refused with its own Initialize line.
    const sCase cases[] = {{false, true, true, "IOUPDAIIN2", "Init failed : Osal is NULL."},
                           {true, false, true, "IOUPDAIIN2", "Init failed : Notifier is NULL."},
                           {true, true, false, "IOUPDAIIN2", "Init failed : IpcServer is NULL."},
                           {true, true, true, "NONE", "Init failed : Ipc message type is not set"}};
    for (const sCase& test : cases)
    {
        LevelInput refused(Io::IO_TYPE_AIIN2, gscConverter);
        EXPECT_FALSE(refused.Initialize("single", "0xb880", test.osal ? &mOsal : nullptr,
                                        test.server ? &mServer : nullptr, test.type,
                                        test.notifier ? &mNotifier : nullptr));
        EXPECT_TRUE(mLog.Contains(gscLevelLabel + "Initialize, " + test.line)) << test.line;
    }
    // Only the input that initialized earlier in the test stays registered; refused ones add no
    // listener.
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 1);
}

TEST_F(LevelInputTest, TextLongerThanAPageIsNeverForwarded)
{
    LevelInput input(Io::IO_TYPE_AIIN1, gscConverter);
    ASSERT_TRUE(input.Initialize("single", "0xb080", &mOsal, &mServer, "IOUPDAIIN1", &mNotifier));
    TakeSent();
    const std::string text(4095, '7');
    mOsal.SetFile(gscConverter + "value", text + "\n"); // a full page; the line end is not part of the text
    Tick();
    EXPECT_EQ(TakeSent(), Strings{Report("IOUPDAIIN1", '"' + text + '"')});
    // One byte over a page, and a text of several megabytes.
    for (const std::size_t size : {std::size_t(4097), std::size_t(9400000)})
    {
        mLog.Clear();
        mOsal.SetFile(gscConverter + "value", std::string(size, '8'));
        Tick(8); // no change report and no heartbeat of the old text either
        EXPECT_TRUE(TakeSent().empty()) << size;
        // Eight failed ticks give eight lines, the same count as for a missing file.
        EXPECT_EQ(mLog.Count(gscLevelLabel + "ReadValue, Fail to read analog input value."), 8) << size;
    }
}

class BoardFileKindTest : public IoTest
{
};

TEST_F(BoardFileKindTest, AFifoTerminalOrFolderInAnAttributesPlaceIsAFailedReadAtOnce)
{
    // What stands in the attribute's place. Each would block a plain open or read
    // for ever (the folder only fails its read): the timer thread, and with it the
    // power-fail watch, must never wait on one.
    TestSupport::PseudoTerminal terminal;
    struct sKind
    {
        const char* name;
        std::function<void(const std::string&)> place;
    };
    const sKind kinds[] = {
        {"FIFO without writer", [this](const std::string& path) { mOsal.Fifo(path); }},
        {"pseudo-terminal", [&](const std::string& path) { mOsal.Link(path, terminal.SlavePath()); }},
        {"/dev/ptmx", [this](const std::string& path) { mOsal.Link(path, "/dev/ptmx"); }},
        {"folder", [this](const std::string& path) { mOsal.Block(path); }},
    };
    // The inputs read on every tick, each with its own failure.
    int powerFailCalls = 0;
    struct sInput
    {
        std::string attribute;
        std::function<std::unique_ptr<Io>()> activate;
        std::string failure;
        Strings sent;       // on each failed tick
        int powerFailCalls; // once the attribute reads "0" again
    };
    // Only the counter sends something on a failed read ("NAN"). The level channel and the
    // power-fail line send nothing.
    const sInput inputs[] = {
        {gscCounter + "count",
         [this]() {
             auto counter = std::make_unique<TickCounter>(Io::IO_TYPE_CI1, gscCounter, gscLine);
             EXPECT_TRUE(counter->Initialize(&mOsal, &mNotifier, "0"));
             EXPECT_TRUE(counter->InitializeIpcCommunication(&mServer, "IOUPDCI1"));
             return std::unique_ptr<Io>(std::move(counter));
         },
         gscCounterLabel + "ReadValue, Failed to read counter value !", Strings{Report("IOUPDCI1", R"("NAN")")}, 0},
        {gscConverter + "value",
         [this]() {
             auto channel = std::make_unique<LevelInput>(Io::IO_TYPE_AIIN1, gscConverter);
             EXPECT_TRUE(channel->Initialize("single", "0xb080", &mOsal, &mServer, "IOUPDAIIN1", &mNotifier));
             return std::unique_ptr<Io>(std::move(channel));
         },
         gscLevelLabel + "ReadValue, Fail to read analog input value.", Strings(), 0},
        {"/sys/class/gpio/gpio24/value",
         [&]() {
             // Once its attribute reads "0" again, the power-fail line calls its callback once.
             auto line = std::make_unique<BinaryState>(Io::IO_TYPE_POWER_FAIL, "/sys/class/gpio/gpio24/", "");
             EXPECT_TRUE(line->Initialize(false, true, &mNotifier, &mOsal, "0"));
             EXPECT_TRUE(line->InitializeCallback(false, [&powerFailCalls]() { ++powerFailCalls; }));
             return std::unique_ptr<Io>(std::move(line));
         },
         gscBinaryLabel + "ReadValue, Failed reading new status.", Strings(), 1},
    };
    for (const sInput& input : inputs)
    {
        for (const sKind& kind : kinds)
        {
            const std::string name = std::string(kind.name) + " in place of " + input.attribute;
            // Every input is paired with every file kind on a freshly laid-out board.
            mOsal.LayOutBoard();
            const std::unique_ptr<Io> io = input.activate();
            TakeSent();
            mLog.Clear();
            kind.place(input.attribute);
            {
                TestSupport::BlockingGuard guard("a board read");
                Tick(2);
            }
            // Two failed ticks mean the per-tick report is expected twice.
            Strings twice = input.sent;
            twice.insert(twice.end(), input.sent.begin(), input.sent.end());
            EXPECT_EQ(TakeSent(), twice) << name;
            EXPECT_EQ(mLog.Count(input.failure), 2) << name;
            // The file back: read again on the next tick.
            mOsal.SetFile(input.attribute, "0\n");
            mLog.Clear();
            Tick();
            EXPECT_EQ(mLog.Count(input.failure), 0) << name;
            // The power-fail callback runs only when the "0" file is back, and only for the
            // power-fail input.
            EXPECT_EQ(powerFailCalls, input.powerFailCalls) << name;
            // Reset so the next pairing starts counting from zero.
            powerFailCalls = 0;
        }
    }
}

TEST_F(BoardFileKindTest, AFifoInPlaceOfAConverterWordIsAFailedWriteAtOnce)
{
    LevelInput channel(Io::IO_TYPE_AIIN1, gscConverter);
    ASSERT_TRUE(channel.Initialize("single", "0xb080", &mOsal, &mServer, "IOUPDAIIN1", &mNotifier));
    TakeSent();
    const std::string word = gscConverter + "configuration";
    for (const bool withReader : {false, true})
    {
        mOsal.Fifo(word);
        // Without a reader the open fails rather than waiting for one; with one,
        // nothing goes into the pipe: only a regular file is written.
        const int reader = withReader ? ::open(mOsal.HostPath(word).c_str(), O_RDONLY | O_NONBLOCK) : -1;
        mLog.Clear();
        {
            TestSupport::BlockingGuard guard("a board write");
            Tick();
        }
        // Neither case sends a report, since configuration fails before the read.
        EXPECT_TRUE(TakeSent().empty()) << withReader;
        EXPECT_EQ(
            mLog.Texts(),
            (Strings{"[error] " + gscLevelLabel + "Configure, Error opening configuration file: configuration",
                     "[error] " + gscLevelLabel + "SetChannelAndConfig, Failt to configure analog input identifier.",
                     "[error] " + gscLevelLabel + "ReadValue, Fail to configure analog input."}))
            << withReader;
        if (withReader)
        {
            char byte = 0;
            // The descriptor is non-blocking, so an empty pipe gives 0 or −1 at once instead of
            // waiting.
            EXPECT_LE(::read(reader, &byte, 1), 0); // nothing in the pipe
            ::close(reader);
        }
    }
}
