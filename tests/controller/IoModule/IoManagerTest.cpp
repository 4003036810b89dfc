/*
 * Exercises IoManager against the IoTest fixture's fake board folder, recording hub and
 * hand-ticked timer notifier. The tests pin the exact order of file writes and reads in the OSAL
 * journal, the reports handed to the hub, the log lines, and how many timer listeners and "IO"
 * handlers remain. Inputs are registered and unregistered through Deliver as "IO" messages, and
 * each Tick polls every active input once. The power-fail line is polled from Initialize on, so
 * its read shows up in the journal on every tick.
 */
#include "IoModule/IoManager.h"

#include "IoModule/AnalogOutput.h"

#include "IoTestFixture.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

using CommunicationModule::IPC_ACTOR_BACKEND;
using CommunicationModule::IPC_ACTOR_MAINTENANCESHELL;
using CommunicationModule::IPC_ACTOR_MIDDLEEND;
using IoModule::Io;
using IoModule::IoManager;
using Strings = std::vector<std::string>;

namespace
{
// Prefix of every IoManager log line; tests match it as a substring together with the method name.
const std::string gscManagerLabel = "[io] PN8IoModule9IoManagerE::";
// One converter folder is shared by all four analog-input channels, which differ only in the
// ending and configuration they write.
const std::string gscConverter = "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0/";
// Folder of the analog output, whose all_out_mv file receives millivolts.
const std::string gscOutput = "/sys/bus/iio/devices/device1/";
// Prefix of AnalogOutput's own log lines.
const std::string gscOutputLabel = "[io] PN8IoModule12AnalogOutputE::";
} // namespace

// Adds the manager under test and a count of power-fail callbacks to the shared IoTest fixture.
class IoManagerTest : public IoTest
{
protected:
    void Start()
    {
        // ASSERT_TRUE inside a void helper returns only from Start, so a failing test keeps
        // running after it.
        ASSERT_TRUE(mManager.Initialize(&mNotifier, &mServer, &mOsal, [this]() { ++mPowerFails; }));
        // Start then drops what was sent, the journal and the log, so later checks see only the
        // effects of the test's own steps.
        TakeSent();
        mOsal.ClearJournal();
        mLog.Clear();
    }

    IoManager mManager;
    // Incremented by the callback that Start passes to Initialize.
    int mPowerFails = 0;
};

TEST_F(IoManagerTest, InitializeSetsUpPowerFailRelayAndAnalogOutputInOrder)
{
    ASSERT_TRUE(mManager.Initialize(&mNotifier, &mServer, &mOsal, [this]() { ++mPowerFails; }));
    // The order is fixed: the power-fail GPIO 24 is set up and read, then the relay GPIO 244 is
    // driven to 0, then the analog output is configured and set to 0 mV.
    EXPECT_EQ(mOsal.mJournal,
              (Strings{"WriteFile /sys/class/gpio/gpio24/edge=both", "WriteFile /sys/class/gpio/gpio24/active_low=0",
                       "ReadFile /sys/class/gpio/gpio24/value", "WriteFile /sys/class/gpio/gpio244/edge=both",
                       "WriteFile /sys/class/gpio/gpio244/active_low=0", "WriteFile /sys/class/gpio/gpio244/value=0",
                       "WriteFile " + gscOutput + "gain=1", "WriteFile " + gscOutput + "vref=vref",
                       "WriteFile " + gscOutput + "pull_down=none", "WriteFile " + gscOutput + "all_out_mv=0.000000"}));
    EXPECT_EQ(mOsal.File("/sys/class/gpio/gpio244/value"), "0");
    EXPECT_EQ(mOsal.File(gscOutput + "all_out_mv"), "0.000000");
    EXPECT_EQ(mOsal.File(gscOutput + "vref"), "vref");
    EXPECT_EQ(mOsal.File(gscOutput + "pull_down"), "none");
    EXPECT_EQ(mOsal.File(gscOutput + "gain"), "1");
    EXPECT_EQ(mPowerFails, 0);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(mServer.mHandlers.count("IO"), 1u);
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 1); // the power-fail line alone is read on ticks
    // Each of the three stages logs a start line and a success line at debug level.
    for (const char* line :
         {"Initialize supervision of GPIO PowerFail", "PowerFail monitoring initilazied with success",
          "Initialize of GPIO Relay", "relay io initilazied with success", "Initialize of Analog output",
          "AnalogOutput initilazied with success"})
    {
        EXPECT_TRUE(mLog.Contains("[debug] " + gscManagerLabel + "Initialize, " + line)) << line;
    }

    // The line going low calls the power-fail function at the next tick.
    mOsal.SetFile("/sys/class/gpio/gpio24/value", "0\n");
    Tick();
    EXPECT_EQ(mPowerFails, 1);
}

TEST_F(IoManagerTest, PowerFailLineAlreadyLowCallsBackDuringInitialize)
{
    // With the line already low, Initialize calls the callback once, before any tick.
    mOsal.SetFile("/sys/class/gpio/gpio24/value", "0");
    int calls = 0;
    ASSERT_TRUE(mManager.Initialize(&mNotifier, &mServer, &mOsal, [&calls]() { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(IoManagerTest, InitializeFailures)
{
    struct sCase
    {
        const char* blocked;
        const char* line;
        int listeners; // timer listeners left: the slots filled before the failure
    };
    // Blocking one file makes the stage using it fail. Stages set up before it keep their timer
    // slot while the manager lives: none for the power-fail edge, the power-fail listener for the
    // relay and for the output, since neither of those adds a listener.
    const sCase cases[] = {
        {"/sys/class/gpio/gpio24/edge", "Failed to initialize IO PowerFail.", 0},
        {"/sys/class/gpio/gpio244/active_low", "Failed to initialize Relay IO.", 1},
        {"/sys/bus/iio/devices/device1/vref", "Failed to initialize Analog output.", 1},
    };
    for (const sCase& test : cases)
    {
        // The board is laid out afresh before each case.
        mOsal.LayOutBoard();
        mOsal.Block(test.blocked);
        mLog.Clear();
        {
            IoManager manager;
            EXPECT_FALSE(manager.Initialize(&mNotifier, &mServer, &mOsal, []() {})) << test.line;
            EXPECT_TRUE(mLog.Contains(gscManagerLabel + "Initialize, " + test.line)) << test.line;
            EXPECT_EQ(mNotifier.GetNumberOfListeners(), test.listeners) << test.line;
        }
        EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0) << test.line;
        EXPECT_TRUE(mServer.mHandlers.empty()) << test.line;
    }

    mOsal.LayOutBoard();
    mLog.Clear();
    IoManager noHub;
    // A null server and a null OSAL are each refused with their own log line.
    EXPECT_FALSE(noHub.Initialize(&mNotifier, nullptr, &mOsal, []() {}));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "Initialize, IoManager::Initialize: null IpcServer."));
    IoManager noOsal;
    EXPECT_FALSE(noOsal.Initialize(&mNotifier, &mServer, nullptr, []() {}));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "Initialize, IOManager: null osal pointer."));
    IoManager noCallback;
    // An empty std::function fails at the power-fail stage and leaves no listener.
    EXPECT_FALSE(noCallback.Initialize(&mNotifier, &mServer, &mOsal, std::function<void()>()));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "Initialize, Failed to initialize IO PowerFail."));
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0);

    ASSERT_TRUE(mManager.Initialize(&mNotifier, &mServer, &mOsal, []() {}));
    // A second Initialize on an initialized manager is refused because the power-fail input is
    // already active.
    EXPECT_FALSE(mManager.Initialize(&mNotifier, &mServer, &mOsal, []() {}));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "Initialize, IO PowerFail already active."));
}

TEST_F(IoManagerTest, EachRegistrationConfiguresItsInputAndReportsAtOnce)
{
    struct sCase
    {
        const char* registration;
        Strings files; // in order; the last is the read
        std::string report;
    };
    // The pairs cross: CI1 uses counter input2 and gpio241, and CI2 uses input1 and gpio240. A
    // counter registration first sets its paired GPIO's edge to none, and a binary registration
    // first switches the paired counter to gpio mode.
    const std::string ci1 = "/sys/class/counter/input2/";
    const std::string ci2 = "/sys/class/counter/input1/";
    const std::string bi1 = "/sys/class/gpio/gpio241/";
    const std::string bi2 = "/sys/class/gpio/gpio240/";
    // Only BI2's value file is preset. Its report is false, while BI1's is true.
    mOsal.SetFile(bi2 + "value", "0");
    // All four analog channels read this one value file, so each of their reports carries "1.234"
    // as a JSON string.
    mOsal.SetFile(gscConverter + "value", "1.234");
    const sCase cases[] = {
        {"IOREGCI1",
         {"WriteFile " + bi1 + "edge=none", "WriteFile " + ci1 + "mode=counter", "WriteFile " + ci1 + "threshold=1",
          "WriteFile " + ci1 + "count=0", "ReadFileText " + ci1 + "count"},
         Report("IOUPDCI1", R"("0")")},
        {"IOREGCI2",
         {"WriteFile " + bi2 + "edge=none", "WriteFile " + ci2 + "mode=counter", "WriteFile " + ci2 + "threshold=1",
          "WriteFile " + ci2 + "count=0", "ReadFileText " + ci2 + "count"},
         Report("IOUPDCI2", R"("0")")},
        {"IOREGBI1",
         {"WriteFile " + ci1 + "mode=gpio", "WriteFile " + bi1 + "edge=both", "WriteFile " + bi1 + "active_low=1",
          "ReadFile " + bi1 + "value"},
         Report("IOUPDBI1", "true")},
        {"IOREGBI2",
         {"WriteFile " + ci2 + "mode=gpio", "WriteFile " + bi2 + "edge=both", "WriteFile " + bi2 + "active_low=1",
          "ReadFile " + bi2 + "value"},
         Report("IOUPDBI2", "false")},
        {"IOREGAIIN1",
         {"WriteFile " + gscConverter + "ending=single", "WriteFile " + gscConverter + "configuration=0xb080",
          "ReadFile " + gscConverter + "value"},
         Report("IOUPDAIIN1", R"("1.234")")},
        {"IOREGAIIN2",
         {"WriteFile " + gscConverter + "ending=single", "WriteFile " + gscConverter + "configuration=0xb880",
          "ReadFile " + gscConverter + "value"},
         Report("IOUPDAIIN2", R"("1.234")")},
        {"IOREGAIPT100",
         {"WriteFile " + gscConverter + "ending=differential", "WriteFile " + gscConverter + "configuration=0xa185",
          "ReadFile " + gscConverter + "value"},
         Report("IOUPDAIPT100", R"("1.234")")},
        {"IOREGAITEMP",
         {"WriteFile " + gscConverter + "ending=single", "WriteFile " + gscConverter + "configuration=0xa0c0",
          "ReadFile " + gscConverter + "value"},
         Report("IOUPDAITEMP", R"("1.234")")},
    };
    // Start leaves the preset files alone, and the first registration's journal begins clean.
    Start();
    for (const sCase& test : cases)
    {
        const std::string type = test.registration;
        Deliver(IPC_ACTOR_BACKEND, type);
        EXPECT_EQ(mOsal.mJournal, test.files) << type;
        EXPECT_EQ(TakeSent(), Strings{test.report}) << type;
        mOsal.ClearJournal();

        // substr(5) removes "IOREG", so "IOREGCI1" becomes "IOUNREGCI1".
        Deliver(IPC_ACTOR_BACKEND, "IOUNREG" + type.substr(5));
        Tick(20); // the power-fail line alone is read
        // Exactly 20 reads of gpio24 prove that the unregistered input is no longer polled.
        EXPECT_EQ(mOsal.mJournal, Strings(20, "ReadFile /sys/class/gpio/gpio24/value")) << type;
        EXPECT_TRUE(TakeSent().empty()) << type;
        mOsal.ClearJournal();
    }
    // No case may have logged an error; on failure, the whole log is printed.
    EXPECT_EQ(mLog.Count("[error]"), 0) << ::testing::PrintToString(mLog.Texts());
}

TEST_F(IoManagerTest, InputsSharingAPinExcludeEachOther)
{
    Start();
    // CI1 and BI1 share a pin, so BI1 is refused while CI1 runs. The log names the requested
    // input: CI1 as IO 0, BI1 as IO 2.
    Deliver(IPC_ACTOR_BACKEND, "IOREGCI1");
    Deliver(IPC_ACTOR_BACKEND, "IOREGBI1");
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ActivateIo, IO 2 already active."));
    Deliver(IPC_ACTOR_BACKEND, "IOREGCI1");
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ActivateIo, IO 0 already active."));
    EXPECT_EQ(mOsal.File("/sys/class/counter/input2/mode"), "counter"); // the counter keeps running
    // The power-fail listener plus the counter make two; the refused registrations added none.
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 2);

    Deliver(IPC_ACTOR_BACKEND, "IOUNREGCI1");
    Deliver(IPC_ACTOR_BACKEND, "IOREGBI1");
    // Once the counter is gone, the binary registration switches the shared pin's counter to gpio
    // mode.
    EXPECT_EQ(mOsal.File("/sys/class/counter/input2/mode"), "gpio");
    Deliver(IPC_ACTOR_BACKEND, "IOREGCI1");
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ActivateIo, IO 0 already active."));
    Deliver(IPC_ACTOR_BACKEND, "IOUNREGBI1");
    // Unregistering twice logs that the input is not active.
    Deliver(IPC_ACTOR_BACKEND, "IOUNREGBI1");
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "DeactivateIo, IO 2 not active."));

    // The other physical input and the converter channels are independent.
    Deliver(IPC_ACTOR_BACKEND, "IOREGCI2");
    Deliver(IPC_ACTOR_BACKEND, "IOREGAIIN1");
    Deliver(IPC_ACTOR_BACKEND, "IOREGAITEMP");
    // Power-fail, CI2, AIIN1 and AITEMP make four, with BI1 already unregistered.
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 4);
}

TEST_F(IoManagerTest, RegistrationsComeOnlyFromTheBackend)
{
    Start();
    Deliver(IPC_ACTOR_MIDDLEEND, "IOREGBI1");
    Deliver(IPC_ACTOR_MAINTENANCESHELL, "IOUNREGAIIN1");
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_TRUE(mOsal.mJournal.empty());
    // The log names the sender by its number; the middle end is actor 3.
    EXPECT_TRUE(mLog.Contains(gscManagerLabel +
                              "ProcessNewMessage, IO message 'IOREGBI1' from actor 3 dropped: only the backend may "
                              "register inputs"));
    // Both the registration and the unregistration from non-backend actors were dropped.
    EXPECT_EQ(mLog.Count("dropped: only the backend may register inputs"), 2);
}

TEST_F(IoManagerTest, RelayFollowsRequestsFromAnyPeerAndAnswersNothing)
{
    Start();
    // The relay obeys any actor and sends no reply.
    Deliver(IPC_ACTOR_MIDDLEEND, "RELAY_ON");
    EXPECT_EQ(mOsal.File("/sys/class/gpio/gpio244/value"), "1");
    Deliver(IPC_ACTOR_BACKEND, "RELAY_OFF");
    EXPECT_EQ(mOsal.File("/sys/class/gpio/gpio244/value"), "0");
    EXPECT_TRUE(TakeSent().empty());

    // This manager was never initialized, so no handler is registered and ProcessNewMessage is
    // called directly. Both requests only log.
    IoManager uninitialised;
    CommunicationModule::InterprocessMessage message;
    message.SetIpcIdentifier("IO");
    message.SetIpcType("RELAY_ON");
    uninitialised.ProcessNewMessage(IPC_ACTOR_BACKEND, message);
    EXPECT_TRUE(mLog.Contains("Unable to update relay because it is not registered"));
    message.SetIpcType("IO_ANALOG_OUTPUT");
    uninitialised.ProcessNewMessage(IPC_ACTOR_BACKEND, message);
    EXPECT_TRUE(mLog.Contains("Unable to update analog output because it is not registered"));
}

TEST_F(IoManagerTest, AnalogOutputTexts)
{
    struct sCase
    {
        const char* parameters;
        const char* written; // nullptr: nothing written, a line logged
    };
    // Volts are written as millivolts with six decimals: 2.5 gives 2500.000000 and 1e6 gives
    // 1000000000.000000. A missing "value", a wrong key, or a string, boolean or null value is
    // logged and nothing is written.
    const sCase cases[] = {
        {R"({"value":2.5})", "2500.000000"},
        {R"({"value":-1})", "-1000.000000"},
        {R"({"value":3})", "3000.000000"},
        {R"({"value":10})", "10000.000000"},
        {R"({"value":1.2345678})", "1234.567800"},
        {R"({"value":0})", "0.000000"},
        {R"({"value":-0.25})", "-250.000000"},
        {R"({"value":1e6})", "1000000000.000000"},
        {R"({})", nullptr},
        {R"({"value":"2.5"})", nullptr},
        {R"({"value":true})", nullptr},
        {R"({"value":null})", nullptr},
        {R"({"value":"nan"})", nullptr},
        {R"({"volts":2.5})", nullptr},
    };
    Start();
    for (const sCase& test : cases)
    {
        // The sentinel shows whether this request wrote the file at all.
        mOsal.SetFile(gscOutput + "all_out_mv", "untouched");
        mLog.Clear();
        Deliver(IPC_ACTOR_MIDDLEEND, "IO_ANALOG_OUTPUT", test.parameters);
        EXPECT_EQ(mOsal.File(gscOutput + "all_out_mv"), test.written != nullptr ? test.written : "untouched")
            << test.parameters;
        EXPECT_EQ(mLog.Count(gscManagerLabel + "ProcessNewMessage, Analog output request without a number in volts"),
                  test.written != nullptr ? 0 : 1)
            << test.parameters;
    }
    EXPECT_TRUE(TakeSent().empty());

    // With the output file blocked, AnalogOutput logs the write failure itself.
    mOsal.Block(gscOutput + "all_out_mv");
    mLog.Clear();
    Deliver(IPC_ACTOR_MIDDLEEND, "IO_ANALOG_OUTPUT", R"({"value":1})");
    EXPECT_TRUE(mLog.Contains("[io] PN8IoModule12AnalogOutputE::UpdateValue, Failed to update value"));
}

TEST_F(IoManagerTest, AnalogOutputRefusesWhatTheConverterCannotTake)
{
    // The converter holds the whole millivolts in a signed 32-bit int.
    struct sCase
    {
        double volts;
        const char* written; // nullptr: refused, nothing written
    };
    // The limit is ±2147483647 mV, or ±2147483.647 V. 2147483.648 V gives 2147483648 mV, one past
    // the int32 maximum, so it is refused, along with NaN and both infinities.
    const sCase cases[] = {
        {2.5, "2500.000000"},
        {-0.25, "-250.000000"},
        {2147483.647, "2147483647.000000"},
        {-2147483.647, "-2147483647.000000"},
        {2147483.648, nullptr},
        {-2147483.648, nullptr},
        {1e20, nullptr},
        {-1e20, nullptr},
        {1e308, nullptr},
        {std::numeric_limits<double>::quiet_NaN(), nullptr},
        {std::numeric_limits<double>::infinity(), nullptr},
        {-std::numeric_limits<double>::infinity(), nullptr},
    };
    // The output is driven directly here, without the manager.
    IoModule::AnalogOutput output(Io::IO_TYPE_ANALOG_OUTPUT1, gscOutput);
    ASSERT_TRUE(output.Initialize(&mOsal));
    for (const sCase& test : cases)
    {
        mOsal.SetFile(gscOutput + "all_out_mv", "untouched");
        mLog.Clear();
        output.UpdateValue(test.volts);
        EXPECT_EQ(mOsal.File(gscOutput + "all_out_mv"), test.written != nullptr ? test.written : "untouched")
            << test.volts;
        EXPECT_EQ(mLog.Count(gscOutputLabel + "UpdateValue, Refused "), test.written != nullptr ? 0 : 1) << test.volts;
    }
    mLog.Clear();
    output.UpdateValue(1e308);
    // A refusal logs exactly one error line, with the volts and the millivolt bound.
    EXPECT_EQ(mLog.Texts(), Strings{"[error] " + gscOutputLabel +
                                    "UpdateValue, Refused 1e+308 V: not within +-2147483647 mV, "
                                    "nothing written"});

    // The same through the peers' requests.
    Start();
    // Start now initializes the fixture's manager, and out-of-range requests arriving as messages
    // reach the same refusal.
    for (const char* parameters : {R"({"value":1e308})", R"({"value":1e20})", R"({"value":-1e20})"})
    {
        mOsal.SetFile(gscOutput + "all_out_mv", "untouched");
        mLog.Clear();
        Deliver(IPC_ACTOR_MIDDLEEND, "IO_ANALOG_OUTPUT", parameters);
        EXPECT_EQ(mOsal.File(gscOutput + "all_out_mv"), "untouched") << parameters;
        EXPECT_EQ(mLog.Count(gscOutputLabel + "UpdateValue, Refused "), 1) << parameters;
    }
}

TEST_F(IoManagerTest, UnknownMessagesAndTypes)
{
    Start();
    // An "IO" type the manager does not know is only logged.
    Deliver(IPC_ACTOR_BACKEND, "IOREGPOE");
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ProcessNewMessage, Unknown IO message type."));
    CommunicationModule::InterprocessMessage other;
    // A message with another identifier is logged as unexpected.
    other.SetIpcIdentifier("SUPERVISION");
    other.SetIpcType("RELAY_ON");
    mManager.ProcessNewMessage(IPC_ACTOR_BACKEND, other);
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ProcessNewMessage, Unexpected message ID."));
    // ActivateIo refuses each of these values, -1 included, as an unknown module type.
    for (int type : {4, 5, 7, 8, 13, 14, -1})
    {
        mLog.Clear();
        EXPECT_FALSE(mManager.ActivateIo(static_cast<Io::eIoType>(type))) << type;
        EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ActivateIo, unknown module type.")) << type;
    }
    // Deactivating an unknown value logs only "not active".
    EXPECT_FALSE(mManager.DeactivateIo(static_cast<Io::eIoType>(14)));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "DeactivateIo, IO 14 not active."));
    // None of these requests touched the relay.
    EXPECT_EQ(mOsal.File("/sys/class/gpio/gpio244/value"), "0");
}

TEST_F(IoManagerTest, Com1ActivationReportsToTheMiddleEndThenOnlyChanges)
{
    Start();
    // Activating COM1 sets up GPIO 234 and reads it.
    ASSERT_TRUE(mManager.ActivateIo(Io::IO_TYPE_COM1));
    EXPECT_EQ(mOsal.mJournal,
              (Strings{"WriteFile /sys/class/gpio/gpio234/edge=both", "WriteFile /sys/class/gpio/gpio234/active_low=0",
                       "ReadFile /sys/class/gpio/gpio234/value"}));
    // Activation reports the first read at once to the middle end (actor 3) as a SETUP "ON"
    // message.
    EXPECT_EQ(TakeSent(), Strings{R"(3 {"id":"SETUP","parameters":{"value":true},"type":"ON"})"});
    // Fourteen ticks with no change on the line send nothing.
    Tick(14);
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_FALSE(mManager.ActivateIo(Io::IO_TYPE_COM1));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ActivateIo, IO 6 already active."));

    IoManager other;
    // Initialize does not touch GPIO 234, so a second manager still initializes with its edge
    // blocked; only the COM1 activation then fails.
    mOsal.Block("/sys/class/gpio/gpio234/edge");
    ASSERT_TRUE(other.Initialize(&mNotifier, &mServer, &mOsal, []() {}));
    mLog.Clear();
    EXPECT_FALSE(other.ActivateIo(Io::IO_TYPE_COM1));
    EXPECT_TRUE(mLog.Contains(gscManagerLabel + "ActivateIo, Failed to initialize IO 6."));
}

TEST_F(IoManagerTest, DestroyingTheManagerTakesItsInputsOffTheTimer)
{
    {
        IoManager manager;
        ASSERT_TRUE(manager.Initialize(&mNotifier, &mServer, &mOsal, []() {}));
        manager.ActivateIo(Io::IO_TYPE_COM1);
        Deliver(IPC_ACTOR_BACKEND, "IOREGCI1");
        Deliver(IPC_ACTOR_BACKEND, "IOREGAIIN2");
        // Power-fail, COM1, CI1 and AIIN2 make four listeners.
        EXPECT_EQ(mNotifier.GetNumberOfListeners(), 4);
    }
    EXPECT_EQ(mNotifier.GetNumberOfListeners(), 0);
    EXPECT_TRUE(mServer.mHandlers.empty());
}
