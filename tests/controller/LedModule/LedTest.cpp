/*
 * Tests Led and LedManager against a RecordingOsal that journals each write and can refuse chosen
 * files. Each LED number has orange, red and green folders. Writes builds the expected six-write
 * sequence for one LED, and gscPatterns maps each state to its pattern. The Led tests cover
 * initialization, every pattern, and a write failing in mid-sequence. The LedManager tests cover
 * the initialization order on LEDs 1 and 5, the lifetime of the "IHM" handler registration, and
 * message parsing.
 */
#include "LedModule/Led.h"
#include "LedModule/LedManager.h"

#include "support/LogCapture.h"
#include "support/RecordingOsal.h"
#include "support/RecordingServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using CommunicationModule::InterprocessMessage;
using LedModule::Led;
using LedModule::LedManager;
using namespace TestSupport;

namespace
{

// The six writes of one pattern on LED `number`, in the order they must come:
// trigger then brightness for orange, red and green.
std::vector<std::string> Writes(const std::string& number, const std::vector<std::string>& values)
{
    // Index 2 * colour holds the trigger and the next index the brightness, so values needs six
    // entries.
    const char* const colours[] = {"orange", "red", "green"};
    std::vector<std::string> writes;
    for (int colour = 0; colour < 3; ++colour)
    {
        const std::string folder = std::string("/sys/class/leds/led-") + colours[colour] + "-" + number;
        writes.push_back("WriteFile " + folder + "/trigger=" + values[2 * colour]);
        writes.push_back("WriteFile " + folder + "/brightness=" + values[2 * colour + 1]);
    }
    return writes;
}

// All three colours with trigger none and brightness 0.
const std::vector<std::string> gscOff = {"none", "0", "none", "0", "none", "0"};

struct PatternCase
{
    int state;
    std::vector<std::string> values; // orange, red, green: trigger then brightness
};

// States 1 to 6 light one colour, either steady (trigger none) or blinking (trigger timer): red
// for 1 and 2, green for 3 and 4, orange for 5 and 6. The values 0, 7 and -1 give all off.
const std::vector<PatternCase> gscPatterns = {
    {1, {"none", "0", "none", "1", "none", "0"}},
    {2, {"none", "0", "timer", "1", "none", "0"}},
    {3, {"none", "0", "none", "0", "none", "1"}},
    {4, {"none", "0", "none", "0", "timer", "1"}},
    {5, {"none", "1", "none", "0", "none", "0"}},
    {6, {"timer", "1", "none", "0", "none", "0"}},
    {0, gscOff},
    {7, gscOff},
    {-1, gscOff},
};

TEST(LedTest, InitializeSwitchesTheThreeColoursOff)
{
    RecordingOsal osal;
    Led led;
    ASSERT_TRUE(led.Initialize("5", &osal));
    EXPECT_EQ(Writes("5", gscOff), osal.mJournal);
    // A freshly initialized LED reports state 0.
    EXPECT_EQ(0, led.GetCurrentState());
}

TEST(LedTest, InitializeRefusals)
{
    LogCapture logs;
    RecordingOsal osal;
    Led unnamed;
    // An empty name is refused before any write and without the null-OSAL log line.
    EXPECT_FALSE(unnamed.Initialize("", &osal));
    EXPECT_TRUE(osal.mJournal.empty());
    EXPECT_EQ(0, logs.Count("Null osal pointer"));

    Led withoutOsal;
    EXPECT_FALSE(withoutOsal.Initialize("5", nullptr));
    EXPECT_TRUE(logs.Contains("[error] [led] PN9LedModule3LedE::Initialize, Led::Initialize: Null osal pointer"));

    // The red trigger is refused, so initialization stops at the third write.
    osal.mUnwritable.insert("/sys/class/leds/led-red-5/trigger");
    Led unwritable;
    logs.Clear();
    EXPECT_FALSE(unwritable.Initialize("5", &osal));
    EXPECT_EQ(3u, osal.mJournal.size()); // orange twice, then the red trigger that failed
    // Initialize's write failure logs no error line of its own.
    EXPECT_EQ(0, logs.Count("[error]"));
}

TEST(LedTest, EachStateWritesItsPatternInOrder)
{
    for (const PatternCase& test : gscPatterns)
    {
        RecordingOsal osal;
        Led led;
        ASSERT_TRUE(led.Initialize("5", &osal));
        osal.mJournal.clear();
        EXPECT_TRUE(led.Update(test.state)) << test.state;
        EXPECT_EQ(Writes("5", test.values), osal.mJournal) << test.state;
        // The state is stored even for the all-off values 0, 7 and -1.
        EXPECT_EQ(test.state, led.GetCurrentState());
        // The same state again writes all six files again.
        osal.mJournal.clear();
        // Repeating a state is not skipped.
        EXPECT_TRUE(led.Update(test.state));
        EXPECT_EQ(6u, osal.mJournal.size());
    }
}

TEST(LedTest, AFailedWriteEndsTheSequenceAndKeepsTheState)
{
    LogCapture logs;
    RecordingOsal osal;
    Led led;
    ASSERT_TRUE(led.Initialize("5", &osal));
    ASSERT_TRUE(led.Update(4));
    // The green trigger is preset so the journal shows it stays untouched when the sequence stops.
    osal.mFiles["/sys/class/leds/led-green-5/trigger"] = "timer";
    osal.mUnwritable.insert("/sys/class/leds/led-red-5/brightness");
    osal.mJournal.clear();

    // The refused red brightness write is the fourth and last attempt, the state stays 4, and the
    // error names red continuous.
    EXPECT_FALSE(led.Update(1));
    EXPECT_EQ(std::vector<std::string>({"WriteFile /sys/class/leds/led-orange-5/trigger=none",
                                        "WriteFile /sys/class/leds/led-orange-5/brightness=0",
                                        "WriteFile /sys/class/leds/led-red-5/trigger=none",
                                        "WriteFile /sys/class/leds/led-red-5/brightness=1"}),
              osal.mJournal);
    EXPECT_EQ("timer", osal.mFiles["/sys/class/leds/led-green-5/trigger"]);
    EXPECT_EQ(4, led.GetCurrentState());
    EXPECT_TRUE(logs.Contains("[error] [led] PN9LedModule3LedE::Update, Failed to set led red continuous"));
}

class LedManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The journal is cleared after initialization, so each test sees only its own writes.
        ASSERT_TRUE(mManager.Initialize(&mServer, &mOsal));
        mOsal.mJournal.clear();
    }

    void Deliver(const std::string& id, const std::string& type, const std::string& parameters)
    {
        InterprocessMessage message;
        ASSERT_TRUE(message.Deserialize(R"({"id":")" + id + R"(","parameters":)" + parameters + R"(,"type":")" + type +
                                        R"("})"));
        mServer.Deliver(CommunicationModule::IPC_ACTOR_BACKEND, message);
    }

    LogCapture mLogs;
    RecordingOsal mOsal;
    RecordingServer mServer;
    LedManager mManager;
};

// Modbus LED 1 is switched off first. Power LED 5 is then switched off and set to blinking green.
TEST(LedManagerInitializeTest, ModbusLedOffThenPowerLedOffAndBlinkingGreen)
{
    RecordingOsal osal;
    RecordingServer server;
    LedManager manager;
    ASSERT_TRUE(manager.Initialize(&server, &osal));
    std::vector<std::string> expected = Writes("1", gscOff);
    for (const std::vector<std::string>& part :
         {Writes("5", gscOff), Writes("5", {"none", "0", "none", "0", "timer", "1"})})
    {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(expected, osal.mJournal);
    ASSERT_EQ(1u, server.mHandlers.count("IHM"));
    // The "IHM" handler is recorded with the manager's type label.
    EXPECT_EQ("PN9LedModule10LedManagerE", server.mHandlers.find("IHM")->second.first);
}

TEST(LedManagerInitializeTest, Failures)
{
    LogCapture logs;
    RecordingOsal osal;
    RecordingServer server;
    {
        LedManager manager;
        EXPECT_FALSE(manager.Initialize(nullptr, &osal));
        EXPECT_TRUE(logs.Contains("LedManager::Initialize: null IPC server!"));
    }
    {
        LedManager manager;
        EXPECT_FALSE(manager.Initialize(&server, nullptr));
        EXPECT_TRUE(logs.Contains("LedManager::Initialize: null OSAL pointer!"));
        EXPECT_EQ(1u, server.mHandlers.count("IHM")); // the registration stays
    }
    EXPECT_EQ(0u, server.mHandlers.count("IHM")); // gone with the manager
    struct FailureCase
    {
        const char* unwritable;
        const char* line;
    };
    // A refused write on LED 1 fails the modbus stage, and one on LED 5 fails the power stage,
    // each with its own log line.
    for (const FailureCase& test :
         {FailureCase{"/sys/class/leds/led-green-1/brightness", "ModbusLed::Initialize: Unable to initilize Led"},
          FailureCase{"/sys/class/leds/led-orange-5/trigger", "PowerLed::Initialize: Unable to initilize Led"}})
    {
        RecordingOsal failing;
        failing.mUnwritable.insert(test.unwritable);
        LedManager manager;
        logs.Clear();
        EXPECT_FALSE(manager.Initialize(&server, &failing));
        EXPECT_TRUE(logs.Contains(test.line)) << test.line;
    }
}

TEST_F(LedManagerTest, UnknownLedTypesChangeNothing)
{
    // These type values are not managed LEDs, so they only log and write nothing.
    for (int type : {0, 3, 6, -1})
    {
        mLogs.Clear();
        mManager.UpdateLedState(static_cast<LedManager::eLedType>(type), 3);
        EXPECT_TRUE(mLogs.Contains("UpdateLedState, Led type not yet initialized")) << type;
    }
    EXPECT_TRUE(mOsal.mJournal.empty());
    // The power type with state 3 gives steady green on LED 5.
    mManager.UpdateLedState(LedManager::LED_TYPE_POWER, 3);
    EXPECT_EQ(Writes("5", {"none", "0", "none", "0", "none", "1"}), mOsal.mJournal);
}

TEST_F(LedManagerTest, ModbusLedMessages)
{
    struct MessageCase
    {
        const char* id;
        const char* type;
        const char* parameters;
        std::vector<std::string> writes; // on LED 1; empty: nothing written
        const char* line;                // logged, or null
    };
    // ModbusLedState must be an integer: a missing key, a string or 2.5 is logged and nothing is
    // written. The POWERLED type under "IHM" is not handled.
    const std::vector<MessageCase> cases = {
        {"IHM", "MODBUSLED", R"({"ModbusLedState":4})", Writes("1", {"none", "0", "none", "0", "timer", "1"}), nullptr},
        {"IHM", "MODBUSLED", R"({"ModbusLedState":0})", Writes("1", gscOff), nullptr},
        {"IHM", "MODBUSLED", R"({"ModbusLedState":3})", Writes("1", {"none", "0", "none", "0", "none", "1"}), nullptr},
        {"IHM", "MODBUSLED", R"({"ModbusLedState":2})", Writes("1", {"none", "0", "timer", "1", "none", "0"}), nullptr},
        {"IHM", "POWERLED", R"({"ModbusLedState":3})", {}, "ProcessNewMessage, IPC IHM TYPE not yet handled"},
        {"IHM", "MODBUSLED", R"({})", {}, "without an integer ModbusLedState"},
        {"IHM", "MODBUSLED", R"({"ModbusLedState":"4"})", {}, "without an integer ModbusLedState"},
        {"IHM", "MODBUSLED", R"({"ModbusLedState":2.5})", {}, "without an integer ModbusLedState"},
    };
    for (const MessageCase& test : cases)
    {
        mOsal.mJournal.clear();
        mLogs.Clear();
        Deliver(test.id, test.type, test.parameters);
        EXPECT_EQ(test.writes, mOsal.mJournal) << test.type << " " << test.parameters;
        if (test.line != nullptr)
        {
            EXPECT_TRUE(mLogs.Contains(test.line)) << test.parameters;
        }
    }
    // A message with an identifier other than "IHM" is logged as not handled.
    InterprocessMessage other;
    other.SetIpcIdentifier("IO");
    other.SetIpcType("MODBUSLED");
    mManager.ProcessNewMessage(CommunicationModule::IPC_ACTOR_BACKEND, other);
    EXPECT_TRUE(mLogs.Contains("IPC ID not yet handled"));
}

} // namespace
