/*
 * Runs the Modbus serial driver end to end against a simulated serial line. The DriverOnLine
 * fixture seeds slave registers, registers the driver with a real fieldbus server whose thread
 * runs the result callbacks, and collects each callback in Answers. Tests queue containers and
 * then inspect the answers and the frames the line recorded. The fixture owns every container it
 * hands out, and TearDown removes and destroys the driver before the server stops, so the bus
 * thread ends before any container is freed. CommandsOnLine adds command steps and direct
 * accesses, whose replies Replies records by name. Most waits are on answer or frame counts with
 * deadlines; short fixed sleeps are used where a test checks that no further answer arrives.
 */
#include "CommunicationModule/InterprocessMessage.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusDriver.h"
#include "SerialBusTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

namespace
{

using namespace ExtensionModule;
using namespace SerialBusTests;

// A driver on a simulated line, registered with a real fieldbus server whose
// thread runs the result callbacks.
class DriverOnLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Slave 5 holds 0x0102, 0x0304 and 0x0506 from address 100, so a two-register read there
        // yields bytes 1, 2, 3, 4. Slave 6 holds 42 at address 0 and serves one-shot reads.
        mLine->SetHoldingRegisters(5, 100, {0x0102, 0x0304, 0x0506});
        mLine->SetHoldingRegisters(6, 0, {42});
        // The server knows the driver under identifier 3, the same one StopDriver removes; tests
        // then only need Start to initialise and activate it.
        ASSERT_TRUE(mServer.RegisterNewFieldbus(mDriver, 3));
        mServer.Start();
    }

    void TearDown() override { StopDriver(); }

    // Ends the bus thread before the containers of the test go.
    void StopDriver()
    {
        // The driver leaves the server's table first, then is destroyed while the server still
        // runs, and only then does the server stop; a step still waiting at this point is answered
        // once as failed, as the last tests check.
        mServer.RemoveFieldbusDriver(3);
        mDriver.reset();
        mServer.Stop();
    }

    // Initialises with the line's device and the given texts, and activates only when
    // initialisation returned NO_ERROR, so the first error is what comes back. The defaults are
    // 38400 baud, a 0.25 s time-out and no retries.
    eFieldbusErrorType Start(const std::string& baudRate = "38400", const std::string& timeout = "0.25",
                             const std::string& retries = "0")
    {
        eFieldbusErrorType result = mDriver->Initialize(Settings(mLine.Device(), baudRate, timeout, retries));
        if (result == NO_ERROR)
        {
            result = mDriver->Activate();
        }
        return result;
    }

    // Index of the first answer from position `from` on with this error; -1 when none comes.
    size_t AnswerWith(size_t from, eFieldbusErrorType error)
    {
        // Each pass waits for one more answer than the pass before and rescans from `from`, so an
        // error that arrives late is still found; the loop ends when WaitFor gives up.
        for (size_t wanted = from + 1; mAnswers.WaitFor(wanted); ++wanted)
        {
            const std::vector<Answers::Answer> all = mAnswers.All();
            for (size_t i = from; i < all.size(); ++i)
            {
                if (all[i].mError == error)
                {
                    return i;
                }
            }
        }
        // All bits set in size_t; callers compare against this same value as their "none found"
        // marker.
        return static_cast<size_t>(-1);
    }

    // The raw pointer is what the driver and Answers refer to; ownership stays here until the
    // fixture is destroyed, after the bus thread has ended.
    ModbusContainer* Keep(std::unique_ptr<ModbusContainer> container)
    {
        mContainers.push_back(std::move(container));
        return mContainers.back().get();
    }

    // Answers builds the container with its slave, address and count; extra parameters such as a
    // priority or the little-endian flag are added afterwards, and an empty map gives a plain
    // request.
    ModbusContainer* Read(eModbusContainerRequestType type, int slave, int address, int count,
                          std::map<eModbusRequestParameterType, std::string> extra = {})
    {
        ModbusContainer* container = Keep(mAnswers.Read(type, slave, address, count));
        for (const auto& parameter : extra)
        {
            container->AddRequestParameter(parameter.first, parameter.second);
        }
        return container;
    }

    Line mLine;
    Answers mAnswers;
    // Declared before the driver and the server, so as members they are destroyed after both.
    std::vector<std::unique_ptr<ModbusContainer>> mContainers;
    // Shared because the server registers it as well; StopDriver resets the test's own reference.
    std::shared_ptr<ModbusDriver> mDriver = std::make_shared<ModbusDriver>();
    // A server with a null first argument and an empty weak pointer, so it has no configuration
    // service.
    FieldbusServer mServer{nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>()};
};

// Driver log lines carry the extension tag and the typeid name of ModbusDriver*, which is
// implementation-defined, so expected texts are built the same way instead of being written out.
const std::string gsDriverLabel = std::string("[extension] ") + typeid(ModbusDriver*).name();

TEST_F(DriverOnLine, SettingsAreRefusedWhenOneIsMissingOrWrong)
{
    TestSupport::LogCapture log;
    EXPECT_EQ(mDriver->GetName(), "SERIALBUS");
    // Before any accepted settings, activation is refused.
    EXPECT_EQ(mDriver->Activate(), UNINITIALIZED_FIELDBUS);
    // Each mandatory key is removed in turn from otherwise valid settings; each removal must be
    // refused and must log exactly one error line, which is why the log is cleared per key.
    for (const char* key : {"serialPort", "baudRate", "dataLength", "stopBits", "parity", "timeout", "nbRetry"})
    {
        SCOPED_TRACE(key);
        FieldbusSettings settings = Settings(mLine.Device());
        settings.RemoveSetting(key);
        log.Clear();
        EXPECT_EQ(mDriver->Initialize(settings), BAD_PARAMETERS);
        EXPECT_EQ(log.Count("[error] " + gsDriverLabel + "::Initialize, Missing mandatory settings"), 1);
    }
    struct Case
    {
        const char* mKey;
        const char* mValue;
        const char* mLog;
    };
    // The stoi and stof exceptions surface in the log text, and infinite or NaN time-outs are
    // refused by an explicit check. A parity that is empty or unknown, or a device that does not
    // exist, gets through parsing and fails in the Modbus core instead.
    const std::vector<Case> wrong = {
        {"baudRate", "fast", "::Initialize, Exception raised: stoi"},
        {"timeout", "", "::Initialize, Exception raised: stof"},
        {"timeout", "inf", "::Initialize, Exception raised: timeout not finite"},
        {"timeout", "nan", "::Initialize, Exception raised: timeout not finite"},
        {"parity", "", "::Initialize, Modbus core intialization failed: Bad parameters"},
        {"parity", "X", "::Initialize, Modbus core intialization failed: Bad parameters"},
        {"serialPort", "/nonexistent/tty", "::Initialize, Modbus core intialization failed: Bad parameters"},
    };
    for (const Case& c : wrong)
    {
        SCOPED_TRACE(std::string(c.mKey) + "=" + c.mValue);
        FieldbusSettings settings = Settings(mLine.Device());
        settings.SetSetting(c.mKey, c.mValue);
        log.Clear();
        EXPECT_EQ(mDriver->Initialize(settings), BAD_PARAMETERS);
        EXPECT_EQ(log.Count("[error] " + gsDriverLabel + c.mLog), 1) << ::testing::PrintToString(log.Texts());
    }
    EXPECT_EQ(mDriver->GetName(), "SERIALBUS");
    // Identifier -1 shows that none of the refused settings replaced the initial ones.
    EXPECT_EQ(mDriver->GetCurrentSettings().GetIdentifier(), -1) << "refused settings are not kept";
    EXPECT_EQ(mDriver->Activate(), UNINITIALIZED_FIELDBUS);

    // Same keys and values as the helper's settings but under identifier 8 and the name RS485,
    // showing that the driver takes its name and identifier from the settings it accepts.
    FieldbusSettings good(8, "RS485");
    for (const std::string& key : Settings(mLine.Device()).GetSettingList())
    {
        std::string value;
        Settings(mLine.Device()).GetSettingValue(key, value);
        good.AddSetting(key, value);
    }
    EXPECT_EQ(mDriver->Initialize(good), NO_ERROR) << "debug is optional";
    EXPECT_EQ(mDriver->GetName(), "RS485");
    EXPECT_EQ(mDriver->GetCurrentSettings().GetIdentifier(), 8);
    EXPECT_EQ(mDriver->Activate(), NO_ERROR);
}

// A catalogue update the driver refuses does not switch the line anyway: polling goes on
// on the line in force, with the settings in force, and a later good update is taken.
TEST_F(DriverOnLine, RefusedSettingsLeaveTheLineInForce)
{
    ASSERT_EQ(Start(), NO_ERROR);
    ModbusContainer* cyclic = Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 2, {{MODBUS_REQ_PARAM_DATA_PRIORITY, "1"}});
    // Two good answers prove polling was running before any update is tried.
    ASSERT_EQ(mDriver->Request(cyclic), NO_ERROR);
    ASSERT_TRUE(mAnswers.WaitFor(2));

    // Refused by the library once the line was closed to try them, then before it is touched.
    struct Case
    {
        const char* mKey;
        const char* mValue;
        int mKept; // lines telling the line was opened again
    };
    // A device path or parity that the core refuses is only found out after the line was closed to
    // try it, so the old settings are reopened and one info line says so. A baud rate that is not
    // a number fails in parsing before the line is touched, so it leaves no such line.
    for (const Case& c :
         {Case{"serialPort", "/nonexistent/tty", 1}, Case{"parity", "X", 1}, Case{"baudRate", "fast", 0}})
    {
        SCOPED_TRACE(std::string(c.mKey) + "=" + c.mValue);
        TestSupport::LogCapture log;
        FieldbusSettings refused = Settings(mLine.Device());
        refused.SetSetting(c.mKey, c.mValue);
        EXPECT_EQ(mDriver->Initialize(refused), BAD_PARAMETERS);
        EXPECT_EQ(log.Count("[info] " + gsDriverLabel +
                            "::Initialize, Settings refused: the line keeps the settings in force"),
                  c.mKept);
        // The settings in force still have a value for the key, and it is not the refused one.
        FieldbusSettings inForce = mDriver->GetCurrentSettings();
        std::string value;
        EXPECT_TRUE(inForce.GetSettingValue(c.mKey, value));
        EXPECT_NE(value, c.mValue);

        // Every answer after the refusal is a good one.
        const size_t before = mAnswers.All().size();
        // Three more answers, all carrying the bytes of registers 100 and 101, show the cyclic
        // read kept polling on the old line.
        ASSERT_TRUE(mAnswers.WaitFor(before + 3));
        const std::vector<Answers::Answer> all = mAnswers.All();
        for (size_t i = before; i < all.size(); ++i)
        {
            ASSERT_EQ(all[i].mError, NO_ERROR) << i;
            ASSERT_EQ(all[i].mBytes, (std::vector<unsigned char>{1, 2, 3, 4})) << i;
        }
    }

    // A valid update to 115200 baud is accepted and becomes the setting in force; two further
    // answers show polling goes on with it.
    EXPECT_EQ(mDriver->Initialize(Settings(mLine.Device(), "115200")), NO_ERROR);
    FieldbusSettings inForce = mDriver->GetCurrentSettings();
    std::string baudRate;
    EXPECT_TRUE(inForce.GetSettingValue("baudRate", baudRate));
    EXPECT_EQ(baudRate, "115200");
    const size_t before = mAnswers.All().size();
    ASSERT_TRUE(mAnswers.WaitFor(before + 2));
    EXPECT_EQ(mAnswers.All().back().mError, NO_ERROR);
}

TEST_F(DriverOnLine, LookupsByNameWhileTheSettingsChange)
{
    ASSERT_EQ(Start(), NO_ERROR);
    std::atomic<bool> done(false);
    // Looks the driver up through the server by the name RS485 while this thread renames it, and
    // reads its settings at the same time; any name seen must be one of the two in use.
    std::thread lookups([&]() {
        while (!done)
        {
            // When the server finds no driver called RS485, the driver's own name is read instead.
            const std::string name = mServer.GetFieldbusDriver("RS485").expired() ? mDriver->GetName() : "RS485";
            EXPECT_TRUE(name == "SERIALBUS" || name == "RS485") << name;
            mDriver->GetCurrentSettings();
        }
    });
    for (int i = 0; i < 10; ++i)
    {
        // Identifier 3 as registered, with the name alternating: even passes give SERIALBUS and
        // odd passes RS485, so the last pass (i = 9) leaves RS485.
        FieldbusSettings settings(3, i % 2 ? "RS485" : "SERIALBUS");
        FieldbusSettings base = Settings(mLine.Device());
        for (const std::string& key : base.GetSettingList())
        {
            std::string value;
            base.GetSettingValue(key, value);
            settings.AddSetting(key, value);
        }
        EXPECT_EQ(mDriver->Initialize(settings), NO_ERROR);
    }
    // The lookup thread is stopped and joined before the final name is checked, so no lookup
    // overlaps the check.
    done = true;
    lookups.join();
    EXPECT_EQ(mDriver->GetName(), "RS485");
}

TEST_F(DriverOnLine, FixedAnswersOfTheInterface)
{
    TestSupport::LogCapture log;
    EXPECT_EQ(mDriver->GetVersion(), "2.0");
    EXPECT_EQ(mDriver->ReturnToDefaultSettings(), NOT_SUPPORTED);
    EXPECT_EQ(mDriver->ConnectErrorCallback([](void*) {}), NOT_SUPPORTED);
    EXPECT_EQ(mDriver->GetDefaultFunctionalMode(), IFieldbusDriver::ASYNCHRONOUS);
    EXPECT_EQ(mDriver->SetFunctionalMode(IFieldbusDriver::SYNCHRONOUS), NOT_SUPPORTED);
    EXPECT_EQ(mDriver->GetFunctionalMode(), IFieldbusDriver::ASYNCHRONOUS);
    EXPECT_EQ(mDriver->GetLastError(), NO_ERROR);
    mDriver->AutotestYou();
    // AutotestYou only writes one debug line and nothing else.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"[debug] " + gsDriverLabel + "::AutotestYou"}));
    ConfigurationModule::DictionnaryType step{{"operation", "read"}};
    // A read step that carries only its operation is refused with false, and its callback must
    // never run.
    EXPECT_FALSE(mDriver->ProcessCommand(step, [](bool, std::string) { FAIL() << "no answer expected"; }));
}

TEST_F(DriverOnLine, CyclicReadsAnswerTheirContainerRepeatedly)
{
    ASSERT_EQ(Start(), NO_ERROR);
    // Both read registers 100 and 101 of slave 5. The second has priority 3 and the little-endian
    // flag, which swaps the two registers, so 0x0102 0x0304 comes back as 3, 4, 1, 2.
    ModbusContainer* normal = Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 2, {{MODBUS_REQ_PARAM_DATA_PRIORITY, "1"}});
    ModbusContainer* reversed =
        Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 2,
             {{MODBUS_REQ_PARAM_DATA_PRIORITY, "3"}, {MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"}});
    ASSERT_EQ(mDriver->Request(normal), NO_ERROR);
    ASSERT_EQ(mDriver->Request(reversed), NO_ERROR);
    // Identifiers are given from 0 in the order the driver accepts requests.
    EXPECT_EQ(normal->GetFieldbusRequestId(), 0u);
    EXPECT_EQ(reversed->GetFieldbusRequestId(), 1u);
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 2);

    // Six answers over both containers. Cyclic requests stay active after they are answered, so
    // the active count is still 2 afterwards.
    ASSERT_TRUE(mAnswers.WaitFor(6));
    for (const Answers::Answer& answer : mAnswers.All())
    {
        EXPECT_EQ(answer.mError, NO_ERROR);
        EXPECT_EQ(answer.mBytes, answer.mpContainer == normal ? (std::vector<unsigned char>{1, 2, 3, 4})
                                                              : (std::vector<unsigned char>{3, 4, 1, 2}));
    }
    EXPECT_GE(mAnswers.CountFor(normal), 2u);
    // The first frame on the line is the priority-1 read: slave 05, function 03, start 0x0064 =
    // 100, count 00 02, then the checksum.
    EXPECT_EQ(mLine.Hex().at(0), "05 03 00 64 00 02 84 50");
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 2);

    std::map<int, std::map<eStatisticIdentifier, unsigned int>> stats;
    // Statistics for all products (product 0); the record for slave 5 counts its two active cyclic
    // frames.
    EXPECT_TRUE(mDriver->GetStatisticRecord(stats, 0, STATS_ALL_VALUES));
    EXPECT_EQ(stats[5][STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1], 2u);
    EXPECT_EQ(mDriver->ResetStatisticRecord(5), NO_ERROR);
    // Resetting the statistics of a slave that has no record is refused.
    EXPECT_EQ(mDriver->ResetStatisticRecord(77), BAD_PARAMETERS);
}

TEST_F(DriverOnLine, RequestsThatDescribeNoValidBlockAreRefused)
{
    TestSupport::LogCapture log;
    struct Case
    {
        const char* mName;
        ModbusContainer* mContainer;
        eFieldbusErrorType mResult;
        const char* mLog;
    };
    // A diagnostic read cannot be turned into a request block, so it is refused in the same way as
    // a malformed read.
    ModbusContainer* diag = Keep(mAnswers.Make(MODBUS_REQ_DIAG_READ, {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "5"},
                                                                      {MODBUS_REQ_PARAM_IDENT_OBJ_TYPE, "1"},
                                                                      {MODBUS_REQ_PARAM_IDENT_OBJ_ID, "0"}}));
    // Each case pairs a return value with a log line, where '%' stands for the driver label.
    // Slaves 0 and 248 and priority 4 are refused, as is a write whose value count differs from
    // its register count. User blocks and values outside the enumeration are not supported, and
    // removing a container the driver does not hold is a driver error.
    const std::vector<Case> cases = {
        {"diagnostic read", diag, BAD_PARAMETERS, "[warning] %::Request, Failed to set request block from container"},
        {"priority 4", Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 2, {{MODBUS_REQ_PARAM_DATA_PRIORITY, "4"}}),
         BAD_PARAMETERS, "[warning] %::Request, Failed to set request block from container"},
        {"slave 0", Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 0, 100, 2), BAD_PARAMETERS,
         "[warning] %::Request, Failed to set request block from container"},
        {"slave 248", Read(MODBUS_REQ_DATA_CYCLIC_READ, 248, 100, 2), BAD_PARAMETERS,
         "[warning] %::Request, Failed to set request block from container"},
        {"count does not match the values",
         Read(MODBUS_REQ_DATA_INSTANTANEOUS_WRITE, 5, 100, 2, {{MODBUS_REQ_PARAM_DATA_VALUE, "1"}}), BAD_PARAMETERS,
         "[warning] %::Request, Failed to set request block from container"},
        {"user block", Read(MODBUS_REQ_USER_BLOCK_READ, 5, 100, 2), NOT_SUPPORTED,
         "[error] %::Request, Unknown type of request"},
        {"outside the enumeration", Read(static_cast<eModbusContainerRequestType>(15), 5, 100, 2), NOT_SUPPORTED,
         "[error] %::Request, Unknown type of request"},
        {"withdrawal of nothing", Read(MODBUS_REQ_REMOVE, 5, 100, 2), DRIVER_ERROR,
         "[warning] %::Request, Could not find reference to request to remove"},
        {"no container", nullptr, BAD_PARAMETERS, "[error] %::Request, No request container"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        log.Clear();
        EXPECT_EQ(mDriver->Request(c.mContainer), c.mResult);
        std::string expected = c.mLog;
        // Puts the label in place of the single '%' of each expected line.
        expected.replace(expected.find('%'), 1, gsDriverLabel);
        EXPECT_TRUE(log.Contains(expected)) << ::testing::PrintToString(log.Texts());
        if (c.mContainer != nullptr)
        {
            // A refused container keeps identifier 0, the value it had before the call.
            EXPECT_EQ(c.mContainer->GetFieldbusRequestId(), 0u) << "untouched";
        }
    }
    // None of the refused requests became active.
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0);

    // A refused request consumes no identifier; an identification read, which the bus
    // thread has no transaction for, is answered as failed.
    ModbusContainer* ident = Keep(mAnswers.Make(MODBUS_REQ_IDENT_READ, {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "5"},
                                                                        {MODBUS_REQ_PARAM_IDENT_OBJ_TYPE, "1"},
                                                                        {MODBUS_REQ_PARAM_IDENT_OBJ_ID, "0"}}));
    // The identification read is accepted and takes identifier 0, which shows that the refusals
    // above consumed no identifier.
    EXPECT_EQ(mDriver->Request(ident), NO_ERROR);
    EXPECT_EQ(ident->GetFieldbusRequestId(), 0u);
    ModbusContainer* next = Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 6, 0, 1);
    EXPECT_EQ(mDriver->Request(next), NO_ERROR) << "requests are accepted before activation";
    EXPECT_EQ(next->GetFieldbusRequestId(), 1u);
    // The line is only opened here; both requests queued before activation are then served.
    ASSERT_EQ(Start(), NO_ERROR);
    ASSERT_TRUE(mAnswers.WaitFor(2));
    // The sleep lets any extra answer arrive: exactly two must be counted, since both requests are
    // one-shot.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<Answers::Answer> answers = mAnswers.All();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].mpContainer, ident);
    // The bus thread has no transaction for identification reads, so that request comes back as a
    // frame error.
    EXPECT_EQ(answers[0].mError, FRAME_ERROR);
    EXPECT_EQ(answers[1].mpContainer, next);
    EXPECT_EQ(answers[1].mError, NO_ERROR);
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0) << "both one-shot requests answered";
    EXPECT_TRUE(log.Contains("::SendModbusRequest, Unknown type of modbus function !"));
}

// Answered, failed or not, a one-shot request is no longer pending: its owner may
// free it once its answer has been handed back.
TEST_F(DriverOnLine, OneShotRequestsLeaveThePendingMapWithTheirAnswer)
{
    // Slave 9 never answers and slave 11 answers with exception code 2, which gives a time-out and
    // a frame error respectively.
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(9, silent);
    ModbusSimulation::SlaveBehaviour refusing;
    refusing.mExceptionCode = 2;
    mLine->SetBehaviour(11, refusing);
    // A 0.1 s time-out, below the floor the driver applies.
    ASSERT_EQ(Start("38400", "0.1"), NO_ERROR);

    ModbusContainer* good = Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 5, 100, 1);
    // Writes 7 and 8 to registers 101 and 102 of slave 5.
    ModbusContainer* write =
        Read(MODBUS_REQ_DATA_INSTANTANEOUS_WRITE, 5, 101, 2, {{MODBUS_REQ_PARAM_DATA_VALUE, "7 8"}});
    ModbusContainer* timedOut = Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 9, 0, 1);
    ModbusContainer* refused = Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 11, 0, 1);
    const auto sent = std::chrono::steady_clock::now();
    for (ModbusContainer* container : {good, write, timedOut, refused})
    {
        ASSERT_EQ(mDriver->Request(container), NO_ERROR);
    }
    ASSERT_TRUE(mAnswers.WaitFor(4));
    std::map<ModbusContainer*, eFieldbusErrorType> errors;
    for (const Answers::Answer& answer : mAnswers.All())
    {
        errors[answer.mpContainer] = answer.mError;
    }
    EXPECT_EQ(errors[good], NO_ERROR);
    EXPECT_EQ(errors[write], NO_ERROR);
    EXPECT_EQ(errors[timedOut], TIMEOUT_ERROR);
    EXPECT_EQ(errors[refused], FRAME_ERROR);
    // The wait on the silent slave alone must last at least the raised 0.25 s time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250))
        << "a time-out below 0.25 s is raised to it";
    // A one-register read at address 100 yields 0x0102 as the bytes 1, 2.
    EXPECT_EQ(good->GetResults(), (std::vector<unsigned char>{1, 2}));
    uint16_t value = 0;
    // The write of 7 and 8 at 101 leaves 8 at 102.
    ASSERT_TRUE(mLine->GetHoldingRegister(5, 102, value));
    EXPECT_EQ(value, 8);

    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0) << "the failed ones too";
    // Removing a container that has already been answered fails with DRIVER_ERROR, because it is
    // no longer found among the pending requests.
    for (ModbusContainer* container : {good, timedOut, refused})
    {
        container->SetContainerRequestType(MODBUS_REQ_REMOVE);
        EXPECT_EQ(mDriver->Request(container), DRIVER_ERROR) << "answered: no longer pending";
    }
}

// Containers the driver makes for itself (command steps, direct accesses) are
// freed after their answer, failed or not; the leak check of the sanitizer build
// sees any that is not.
TEST_F(DriverOnLine, OwnOneShotContainersAreFreedAfterTheirAnswer)
{
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(9, silent);
    ASSERT_EQ(Start(), NO_ERROR);
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<eFieldbusErrorType, std::vector<unsigned char>>> answers;
    // Builds a callback that records the error and the result bytes under the mutex and wakes the
    // waiter; the name is captured by value because keep's argument is gone once keep returns.
    auto keep = [&](const std::string& name) {
        return [&, name](ModbusContainer& container) {
            std::lock_guard<std::mutex> lock(mutex);
            answers[name] = {container.GetRequestError(), container.GetResults()};
            changed.notify_all();
        };
    };
    auto parameters = [](const char* slave, const char* address, const char* count) {
        return ModbusContainer::RequestParameterMapType{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, slave},
                                                        {MODBUS_REQ_PARAM_DATA_ADDRESS, address},
                                                        {MODBUS_REQ_PARAM_DATA_LENGTH, count}};
    };
    ModbusContainer::RequestParameterMapType write = parameters("5", "102", "1");
    write[MODBUS_REQ_PARAM_DATA_VALUE] = "77";

    // Reads registers 100 and 101 of slave 5, so the recorded bytes are 1, 2, 3, 4.
    EXPECT_EQ(mDriver->RequestOwnOneShot(MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("5", "100", "2"), keep("read")),
              NO_ERROR);
    EXPECT_EQ(mDriver->RequestOwnOneShot(MODBUS_REQ_DATA_INSTANTANEOUS_WRITE, write, keep("write")), NO_ERROR);
    EXPECT_EQ(mDriver->RequestOwnOneShot(MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("9", "0", "1"), keep("silent")),
              NO_ERROR);
    // Slave 0 and a cyclic type are refused at once, before any callback could run, so only three
    // answers are awaited below.
    EXPECT_EQ(mDriver->RequestOwnOneShot(MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("0", "0", "1"), keep("x")),
              BAD_PARAMETERS);
    EXPECT_EQ(mDriver->RequestOwnOneShot(MODBUS_REQ_DATA_CYCLIC_READ, parameters("5", "100", "1"), keep("x")),
              NOT_SUPPORTED);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 10 s for the read, the write and the time-out of the silent slave.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&]() { return answers.size() == 3; }));
    }
    EXPECT_EQ(answers["read"], std::make_pair(NO_ERROR, std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_EQ(answers["write"].first, NO_ERROR);
    EXPECT_EQ(answers["silent"].first, TIMEOUT_ERROR);
    EXPECT_EQ(answers.count("x"), 0u);
    // Released right after the answer callback returns.
    for (int i = 0; i < 200 && mDriver->GetActiveRequestNumber() != 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0) << "the failed one is not left pending";

    // Its answer still queued in the fieldbus server when the driver goes.
    mServer.Stop();
    // The frame count before the late request lets the wait below tell when that request has been
    // sent.
    const size_t frames = mLine->Frames().size();
    EXPECT_EQ(mDriver->RequestOwnOneShot(MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("9", "0", "1"), keep("late")),
              NO_ERROR);
    // The silent slave's request is on the line, still waiting for its answer, when the driver is
    // stopped.
    ASSERT_TRUE(mLine->WaitForFrames(frames + 1, std::chrono::seconds(20)));
    StopDriver();
    EXPECT_EQ(answers["late"].first, DRIVER_ERROR) << "answered once, as abandoned, when the driver went";
}

TEST_F(DriverOnLine, OneShotRequestsOnAnIdleLineDoNotWaitForTheIdleSleep)
{
    // An idle sleep far longer than any wait below: an answer that waited for it
    // never comes in time.
    mDriver->SetIdleSleep(600);
    ASSERT_EQ(Start(), NO_ERROR);
    // Gives the bus thread time to go idle before the first request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One after the other: each is sent when the bus thread has just gone idle again.
    for (size_t i = 1; i <= 5; ++i)
    {
        // Each read of slave 6 must be answered within the wait limit before the next one is sent.
        ASSERT_EQ(mDriver->Request(Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 6, 0, 1)), NO_ERROR);
        ASSERT_TRUE(mAnswers.WaitFor(i, std::chrono::seconds(60))) << "one-shot " << i << " waited for the idle sleep";
    }
}

// A slave that answers twice, or answers the time broadcast, puts frames on the line
// that answer no request: none of them may be taken for the answer of a later
// request (three reads of the same shape would take each other's values), and the
// reads go on by themselves.
TEST_F(DriverOnLine, FramesThatAnswerNoRequestAreNeverTakenForAnAnswer)
{
    // Three two-register blocks of slave 5 with distinct values, so a read that took another
    // request's answer would show the wrong bytes.
    mLine->SetHoldingRegisters(5, 200, {0x1112, 0x1314});
    mLine->SetHoldingRegisters(5, 300, {0x2122, 0x2324});
    const std::map<int, std::vector<unsigned char>> values = {
        {100, {0x01, 0x02, 0x03, 0x04}}, {200, {0x11, 0x12, 0x13, 0x14}}, {300, {0x21, 0x22, 0x23, 0x24}}};
    // A fixed clock makes the time broadcasts the same from run to run.
    mDriver->SetClock([]() { return MarchFirstElevenUtc(); });
    ASSERT_EQ(Start(), NO_ERROR);

    struct Case
    {
        const char* mName;
        // Points to the SlaveBehaviour flag that this case turns on.
        bool ModbusSimulation::SlaveBehaviour::*mFault;
        int mTimeSubscriptions; // each one sends a broadcast
    };
    const std::vector<Case> cases = {
        {"answers twice", &ModbusSimulation::SlaveBehaviour::mAnswerTwice, 0},
        {"answers the time broadcast", &ModbusSimulation::SlaveBehaviour::mAnswerBroadcast, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        ModbusSimulation::SlaveBehaviour faulty;
        faulty.*(c.mFault) = true;
        mLine->SetBehaviour(5, faulty);
        // Cleared so that the stray count below covers only this case's frames.
        mLine->ClearFrames();
        const size_t first = mAnswers.All().size();
        std::map<ModbusContainer*, std::vector<unsigned char>> expected;
        for (const auto& value : values)
        {
            ModbusContainer* read =
                Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, value.first, 2, {{MODBUS_REQ_PARAM_DATA_PRIORITY, "1"}});
            expected[read] = value.second;
            ASSERT_EQ(mDriver->Request(read), NO_ERROR);
        }
        for (int i = 0; i < c.mTimeSubscriptions; ++i)
        {
            ASSERT_EQ(mDriver->Request(Keep(mAnswers.Make(MODBUS_REQ_BROADCAST_TIME_SYNC, {}))), NO_ERROR);
        }
        // Ninety answers give each of the three reads many cycles with the fault active.
        ASSERT_TRUE(mAnswers.WaitFor(first + 90));

        // The fault did happen on the line.
        size_t stray = 0;
        for (const RecordedFrame& frame : mLine->Frames())
        {
            // A frame counts as stray if it answers the broadcast address 0, or if its answer is
            // 18 bytes long. That is twice the 9 bytes of a normal reply to a two-register read:
            // address, function, byte count, four data bytes and a two-byte checksum.
            stray += (frame.Slave() == 0 && !frame.mAnswer.empty()) || frame.mAnswer.size() == 18 ? 1 : 0;
        }
        // With double answers at least 30 strays are required; with the broadcast fault, at least
        // one per subscription.
        EXPECT_GE(stray, c.mTimeSubscriptions == 0 ? 30u : static_cast<size_t>(c.mTimeSubscriptions));

        const std::vector<Answers::Answer> all = mAnswers.All();
        std::map<ModbusContainer*, eFieldbusErrorType> last;
        // Only this case's reads are checked. Any good answer must carry the bytes of its own
        // block, and the last answer of each read is kept so that recovery can be checked.
        for (size_t i = first; i < all.size(); ++i)
        {
            if (expected.count(all[i].mpContainer) == 0)
            {
                continue;
            }
            if (all[i].mError == NO_ERROR)
            {
                EXPECT_EQ(all[i].mBytes, expected[all[i].mpContainer]) << "answer " << i << " is another request's";
            }
            last[all[i].mpContainer] = all[i].mError;
        }
        for (const auto& read : expected)
        {
            ASSERT_EQ(last.count(read.first), 1u);
            EXPECT_EQ(last[read.first], NO_ERROR) << "the reads recovered";
            // Withdrawn so that the next case starts with none of these reads still polling.
            read.first->SetContainerRequestType(MODBUS_REQ_REMOVE);
            EXPECT_EQ(mDriver->Request(read.first), NO_ERROR);
        }
        // One unsubscription per subscription leaves no time synchronisation running.
        for (int i = 0; i < c.mTimeSubscriptions; ++i)
        {
            EXPECT_EQ(mDriver->Request(Keep(mAnswers.Make(MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC, {}))), NO_ERROR);
        }
    }
}

TEST_F(DriverOnLine, TimeOutsKeepTheLastGoodBytes)
{
    // A 0.5 s time-out, so the silent slave still yields a time-out answer quickly.
    ASSERT_EQ(Start("38400", "0.5"), NO_ERROR);
    ModbusContainer* cyclic = Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 1, {{MODBUS_REQ_PARAM_DATA_PRIORITY, "1"}});
    ASSERT_EQ(mDriver->Request(cyclic), NO_ERROR);
    const size_t good = AnswerWith(0, NO_ERROR);
    ASSERT_NE(good, static_cast<size_t>(-1));
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(5, silent);
    // The first time-out that comes after the good answer.
    const size_t timedOut = AnswerWith(good + 1, TIMEOUT_ERROR);
    ASSERT_NE(timedOut, static_cast<size_t>(-1));
    // A timed-out answer still carries the bytes of the last good one: 0x0102 as 1, 2.
    EXPECT_EQ(mAnswers.All()[timedOut].mBytes, (std::vector<unsigned char>{1, 2}));
}

TEST_F(DriverOnLine, OneBroadcastTimeSynchronisationForAllSubscribers)
{
    // A fixed zone and a fixed clock make every broadcast frame start the same way.
    FixedTimeZone zone("UTC-1");
    mDriver->SetClock([]() { return MarchFirstElevenUtc(); });
    ASSERT_EQ(Start(), NO_ERROR);
    TestSupport::LogCapture log;
    std::vector<ModbusContainer*> subscriptions;
    for (int i = 0; i < 3; ++i)
    {
        subscriptions.push_back(Keep(mAnswers.Make(MODBUS_REQ_BROADCAST_TIME_SYNC, {})));
        ASSERT_EQ(mDriver->Request(subscriptions.back()), NO_ERROR);
    }
    // Only the first subscription adds a request to the core; the later ones join it, so a single
    // request is active.
    EXPECT_EQ(log.Count("[info] " + gsDriverLabel + "::Request, Added new request of time synchro"), 1);
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 1);
    ASSERT_TRUE(mLine->WaitForFrames(3, std::chrono::seconds(20))) << "one periodic broadcast and two at once";
    for (const std::string& frame : mLine.Hex())
    {
        // The first 23 hex characters, with their spaces, are the first eight bytes of the frame.
        EXPECT_EQ(frame.substr(0, 23), "00 41 7A 5C 31 36 E6 C0");
    }
    ModbusContainer* after = Read(MODBUS_REQ_DATA_INSTANTANEOUS_READ, 6, 0, 1);
    ASSERT_EQ(mDriver->Request(after), NO_ERROR);
    // Identifier 0 went to the subscription and 1 and 2 to the two immediate broadcasts.
    EXPECT_EQ(after->GetFieldbusRequestId(), 3u) << "each immediate broadcast took an identifier of its own";

    ModbusContainer* unsubscribe = Keep(mAnswers.Make(MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC, {}));
    // The same unsubscribe container is reused. The first two calls withdraw two of the three
    // subscribers, and the third removes the request from the core.
    EXPECT_EQ(mDriver->Request(unsubscribe), NO_ERROR);
    EXPECT_EQ(mDriver->Request(unsubscribe), NO_ERROR);
    // The one answer expected is the answer to the read `after`; broadcasts get none.
    ASSERT_TRUE(mAnswers.WaitFor(1));
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 1) << "still one subscriber";
    EXPECT_EQ(mDriver->Request(unsubscribe), NO_ERROR);
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0);
    EXPECT_EQ(log.Count("[info] " + gsDriverLabel + "::Request, Removed request from modbus core"), 1);
    EXPECT_EQ(mDriver->Request(unsubscribe), NO_ERROR) << "nothing left to withdraw";
    // The sleep leaves time for any unexpected answer to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mAnswers.All().size(), 1u) << "broadcasts are never answered";
    EXPECT_FALSE(log.Contains("[error]")) << ::testing::PrintToString(log.Texts());
}

// Products withdraw and free their containers while the bus thread keeps
// answering them; a withdrawn container must never be touched again (the
// sanitizers see any use after free), statistics are read meanwhile.
TEST_F(DriverOnLine, WithdrawnContainersAreNeverUsedAgain)
{
    // A higher baud rate gives more bus cycles, so more answers meet the withdrawals.
    ASSERT_EQ(Start("115200"), NO_ERROR);
    for (int slave = 1; slave <= 4; ++slave)
    {
        mLine->SetHoldingRegisters(static_cast<uint8_t>(slave), 0, {1, 2, 3, 4});
    }
    std::atomic<bool> done(false);
    // Reads statistics for all products and for -1, and the active count, while requests come and
    // go, so those paths run at the same time as the withdrawals.
    std::thread reader([&]() {
        while (!done)
        {
            std::map<int, std::map<eStatisticIdentifier, unsigned int>> stats;
            mDriver->GetStatisticRecord(stats, 0, STATS_ALL_VALUES);
            mDriver->GetStatisticRecord(stats, -1, STATS_ALL_VALUES);
            mDriver->GetActiveRequestNumber();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Keeps the bus thread busy, so that withdrawals meet answers on their way.
    ModbusContainer* background = Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 1, {{MODBUS_REQ_PARAM_DATA_PRIORITY, "3"}});
    ASSERT_EQ(mDriver->Request(background), NO_ERROR);
    ASSERT_TRUE(mAnswers.WaitFor(1));

    // Fixed seed, so the random delays are the same on every run.
    std::mt19937 random(7);
    std::set<ModbusContainer*> live;
    std::mutex liveMutex;
    std::atomic<int> calledBack(0);
    // Fails if a container is called back after it left `live`; reading its results afterwards
    // would touch memory that has already been freed.
    auto callback = [&](ModbusContainer* container) {
        std::lock_guard<std::mutex> lock(liveMutex);
        EXPECT_EQ(live.count(container), 1u) << "called back after its withdrawal";
        container->GetResults();
        ++calledBack;
    };
    // Sixty rounds of four cyclic reads on slaves 1 to 4, with priorities cycling 1, 2, 3, 1.
    for (int round = 0; round < 60; ++round)
    {
        std::vector<std::unique_ptr<ModbusContainer>> batch;
        for (int i = 0; i < 4; ++i)
        {
            auto container = std::make_unique<ModbusContainer>(MODBUS_REQ_DATA_CYCLIC_READ, callback);
            container->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, std::to_string(1 + i));
            container->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, "0");
            container->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, "4");
            container->AddRequestParameter(MODBUS_REQ_PARAM_DATA_PRIORITY, std::to_string(1 + i % 3));
            {
                std::lock_guard<std::mutex> lock(liveMutex);
                live.insert(container.get());
            }
            ASSERT_EQ(mDriver->Request(container.get()), NO_ERROR);
            batch.push_back(std::move(container));
        }
        if (round % 2 == 0)
        {
            // Withdraw right after an answer of this batch went to the server.
            const int before = calledBack.load();
            // Up to 2000 waits of 0.5 ms, about one second, for a callback from this batch.
            for (int wait = 0; wait < 2000 && calledBack.load() == before; ++wait)
            {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        else
        {
            // Odd rounds withdraw after a random delay of 0 to 7999 µs instead.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 8000));
        }
        // The container leaves `live` only after Request has accepted its removal, and is freed
        // right after, so any later callback for it is caught by the check in the callback.
        for (auto& container : batch)
        {
            container->SetContainerRequestType(MODBUS_REQ_REMOVE);
            ASSERT_EQ(mDriver->Request(container.get()), NO_ERROR);
            {
                std::lock_guard<std::mutex> lock(liveMutex);
                live.erase(container.get());
            }
            container.reset();
        }
    }
    // Lets the last answers drain before the reader thread is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    reader.join();
    // Only the background read is still active.
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 1);
    EXPECT_GT(calledBack.load(), 0);
}

// --- Command steps and direct accesses --------------------------------------------

// What command steps and direct accesses answered, by the name of their request.
class Replies
{
public:
    // The reply dictionary: key to value text.
    typedef ConfigurationModule::DictionnaryType Reply;

    // Turns a step callback into a reply holding success as "true" or "false" plus the text,
    // recorded under the name.
    std::function<void(bool, std::string)> Step(const std::string& name)
    {
        return [this, name](bool success, std::string text) {
            Add(name, {{"success", success ? "true" : "false"}, {"text", text}});
        };
    }
    // Records the answer dictionary of a direct access as it stands, under the name.
    IFieldbusDriver::FieldbusCallbackType Access(const std::string& name)
    {
        return [this, name](ConfigurationModule::DictionnaryType& answer) { Add(name, answer); };
    }
    // Waits up to 10 s for at least one reply under that name.
    bool WaitFor(const std::string& name)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(10), [&]() { return mReplies.count(name) != 0; });
    }
    // A copy of the replies under that name, or an empty list when there are none.
    std::vector<Reply> Of(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mReplies.find(name);
        return found == mReplies.end() ? std::vector<Reply>() : found->second;
    }
    // Total over all names, used to check that no step was answered twice or without being asked.
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const auto& entry : mReplies)
        {
            count += entry.second.size();
        }
        return count;
    }

private:
    // Appends under the lock and wakes every waiter, which then rechecks its own name.
    void Add(const std::string& name, const Reply& reply)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReplies[name].push_back(reply);
        mChanged.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, std::vector<Reply>> mReplies;
};

// The frame as it must reach the line: the given bytes and their checksum.
std::string Frame(std::vector<uint8_t> bytes) { return ToHex(ModbusSimulation::WithCrc(std::move(bytes))); }

// Builds a direct-access message for the SERIALBUS driver, a write type when a value is given and
// a read type otherwise, with the numbers as integer parameters. Tests overwrite a parameter
// afterwards to make a message malformed.
CommunicationModule::InterprocessMessage Access(int slave, int address, int count, const char* value = nullptr)
{
    CommunicationModule::InterprocessMessage message("DIRECTACCESS",
                                                     value ? "DAWD_MODBUS_REQUEST" : "DARD_MODBUS_REQUEST");
    message.SetIpcParameters("fieldbusName", std::string("SERIALBUS"));
    message.SetIpcParameters("productAddress", slave);
    message.SetIpcParameters("registerAddress", address);
    message.SetIpcParameters("regDataLength", count);
    if (value != nullptr)
    {
        message.SetIpcParameters("regValue", std::string(value));
    }
    return message;
}

class CommandsOnLine : public DriverOnLine
{
protected:
    // Registers 200 and 201 of slave 5 start at zero for the time write. Slave 9 is silent and
    // slave 11 answers with exception 2, and the clock and the 0.1 s time-out are fixed before the
    // line opens.
    void SetUp() override
    {
        DriverOnLine::SetUp();
        mLine->SetHoldingRegisters(5, 200, {0, 0});
        ModbusSimulation::SlaveBehaviour silent;
        silent.mSilent = true;
        mLine->SetBehaviour(9, silent);
        ModbusSimulation::SlaveBehaviour refusing;
        refusing.mExceptionCode = 2;
        mLine->SetBehaviour(11, refusing);
        mDriver->SetClock([]() { return MarchFirstElevenUtc(); });
        ASSERT_EQ(Start("38400", "0.1"), NO_ERROR);
    }

    // Built along with the fixture, so the zone is already in force before SetUp runs and stays so
    // throughout each test.
    FixedTimeZone mZone{"UTC-1"};
    Replies mReplies;
};

TEST_F(CommandsOnLine, EachStepIsOneFrameAndOneAnswer)
{
    struct sCase
    {
        const char* mName;
        ConfigurationModule::DictionnaryType mStep;
        std::vector<uint8_t> mFrame; // without its checksum
        const char* mSuccess;
        const char* mText;
    };
    // Function 3 reads. Function 16 writes 7, 300 at 101 as count 2, byte count 4, then 0, 7 and
    // 1, 44 (300 = 0x012C). A single register goes as function 6, where 513 = 0x0201 gives 2, 1.
    // The time write ignores its value. Silent or refusing slaves fail with empty text.
    const sCase cases[] = {
        {"read",
         {{"operation", "read"}, {"productAddress", "5"}, {"registerAddress", "100"}, {"regDataLength", "2"}},
         {5, 3, 0, 100, 0, 2},
         "true",
         "1, 2, 3, 4"},
        {"write of two registers, one per number",
         {{"operation", "write"},
          {"productAddress", "5"},
          {"registerAddress", "101"},
          {"regDataLength", "2"},
          {"regValue", "7, 300"}},
         {5, 16, 0, 101, 0, 2, 4, 0, 7, 1, 44},
         "true",
         ""},
        {"write of one register",
         {{"operation", "write"},
          {"productAddress", "5"},
          {"registerAddress", "100"},
          {"regDataLength", "1"},
          {"regValue", "513"}},
         {5, 6, 0, 100, 2, 1},
         "true",
         ""},
        {"time write: the local seconds since 1970, the value unused",
         {{"operation", "writeTime"},
          {"productAddress", "5"},
          {"registerAddress", "200"},
          {"regDataLength", "2"},
          {"regValue", ""}},
         {5, 16, 0, 200, 0, 2, 4, 0x69, 0xA4, 0x2A, 0x40},
         "true",
         ""},
        {"silent slave",
         {{"operation", "read"}, {"productAddress", "9"}, {"registerAddress", "0"}, {"regDataLength", "1"}},
         {9, 3, 0, 0, 0, 1},
         "false",
         ""},
        {"exception answer",
         {{"operation", "read"}, {"productAddress", "11"}, {"registerAddress", "0"}, {"regDataLength", "1"}},
         {11, 3, 0, 0, 0, 1},
         "false",
         ""},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TestSupport::LogCapture log;
        // Cleared so that each case sees only its own frame.
        mLine->ClearFrames();
        ConfigurationModule::DictionnaryType step = c.mStep;
        ASSERT_TRUE(mDriver->ProcessCommand(step, mReplies.Step(c.mName)));
        ASSERT_TRUE(mReplies.WaitFor(c.mName));
        // Exactly one reply per step, with success and the text.
        EXPECT_EQ(mReplies.Of(c.mName), (std::vector<Replies::Reply>{{{"success", c.mSuccess}, {"text", c.mText}}}));
        EXPECT_EQ(mLine.Hex(), std::vector<std::string>{Frame(c.mFrame)});
        if (c.mStep.at("operation") == "read")
        {
            EXPECT_TRUE(log.Contains("[info] [extension] " + std::string(typeid(ModbusDriver*).name()) +
                                     "::ProcessCommand, Command: read register " + c.mStep.at("registerAddress") +
                                     " at address " + c.mStep.at("productAddress")));
        }
    }
    uint16_t value = 0;
    // The two-register write at 101 left 300 at 102.
    ASSERT_TRUE(mLine->GetHoldingRegister(5, 102, value));
    EXPECT_EQ(value, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The sleep lets a duplicate reply arrive; the total must still equal the number of cases.
    EXPECT_EQ(mReplies.Count(), sizeof(cases) / sizeof(cases[0])) << "each answered once";
    EXPECT_EQ(mDriver->GetActiveRequestNumber(), 0);
}

TEST_F(CommandsOnLine, DirectAccessesAreAnsweredWithTheirAddressKeys)
{
    typedef ConfigurationModule::DictionnaryType Reply;
    const Reply keys = {{"productAddress", "5"}, {"registerAddress", "100"}, {"regDataLength", "2"}};
    // Insert keeps the existing keys and only adds the new ones.
    auto with = [](Reply reply, const Reply& more) {
        reply.insert(more.begin(), more.end());
        return reply;
    };
    struct sCase
    {
        const char* mName;
        CommunicationModule::InterprocessMessage mRequest;
        std::vector<uint8_t> mFrame;
        Reply mReply;
    };
    // A read reply adds the values as text, and a write reply only echoes the keys. Failures add
    // success false and a message. The exception case writes one register, so its frame uses
    // function 6.
    const sCase cases[] = {
        {"read", Access(5, 100, 2), {5, 3, 0, 100, 0, 2}, with(keys, {{"regValue", "1, 2, 3, 4"}})},
        {"write: no bytes come back", Access(5, 100, 2, "11 12"), {5, 16, 0, 100, 0, 2, 4, 0, 11, 0, 12}, keys},
        {"silent slave",
         Access(9, 0, 1),
         {9, 3, 0, 0, 0, 1},
         {{"productAddress", "9"},
          {"registerAddress", "0"},
          {"regDataLength", "1"},
          {"success", "false"},
          {"errorMessage", "No answer from the slave"}}},
        {"exception answer to a write",
         Access(11, 0, 1, "1"),
         {11, 6, 0, 0, 0, 1},
         {{"productAddress", "11"},
          {"registerAddress", "0"},
          {"regDataLength", "1"},
          {"success", "false"},
          {"errorMessage", "The slave refused the request or its answer was invalid"}}},
    };
    for (const sCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        mLine->ClearFrames();
        CommunicationModule::InterprocessMessage request = c.mRequest;
        // The message type decides whether this is a register write or a register read.
        const bool write = request.GetIpcType() == "DAWD_MODBUS_REQUEST";
        mDriver->ProcessDirectAccess(write ? DIRECT_WRITE_REGISTER : DIRECT_READ_REGISTER, request,
                                     mReplies.Access(c.mName));
        ASSERT_TRUE(mReplies.WaitFor(c.mName));
        EXPECT_EQ(mReplies.Of(c.mName), std::vector<Reply>{c.mReply});
        EXPECT_EQ(mLine.Hex(), std::vector<std::string>{Frame(c.mFrame)});
    }
    uint16_t value = 0;
    // The write of 11 and 12 at 100 leaves 12 at 101.
    ASSERT_TRUE(mLine->GetHoldingRegister(5, 101, value));
    EXPECT_EQ(value, 12);
}

// Refused before anything is sent: no frame, no answer, no end of the process.
TEST_F(CommandsOnLine, MalformedStepsAndAccessesSendNothing)
{
    typedef ConfigurationModule::DictionnaryType Step;
    const Step read = {
        {"operation", "read"}, {"productAddress", "5"}, {"registerAddress", "100"}, {"regDataLength", "1"}};
    // Unlike the merge in the previous test, this one overwrites keys that already exist.
    auto with = [](Step step, const Step& more) {
        for (const auto& entry : more)
        {
            step[entry.first] = entry.second;
        }
        return step;
    };
    // A valid two-register write with two values, which the cases below spoil one piece at a time.
    const Step write = with(read, {{"operation", "write"}, {"regDataLength", "2"}, {"regValue", "4242, 4343"}});
    // A missing key logs "Missing parameters."; a key that is present but out of range, malformed
    // or inconsistent with the count logs "Request failed". A time write needs exactly two
    // registers.
    const struct
    {
        const char* mName;
        Step mStep;
        const char* mError;
    } steps[] = {
        {"unknown operation", with(read, {{"operation", "erase"}}), "Unhandled operation type"},
        {"no operation", Step{{"productAddress", "5"}}, "Unhandled operation type"},
        {"no register count", Step{{"operation", "read"}, {"productAddress", "5"}, {"registerAddress", "1"}},
         "Missing parameters."},
        {"write without value", with(read, {{"operation", "write"}}), "Missing parameters."},
        {"time write without value", with(read, {{"operation", "writeTime"}}), "Missing parameters."},
        {"time write of one register", with(read, {{"operation", "writeTime"}, {"regValue", ""}}), "Request failed"},
        {"time write of no register",
         with(read, {{"operation", "writeTime"}, {"regDataLength", "0"}, {"regValue", ""}}), "Request failed"},
        {"broadcast address", with(read, {{"productAddress", "0"}}), "Request failed"},
        {"address 248", with(read, {{"productAddress", "248"}}), "Request failed"},
        {"address not a number", with(read, {{"productAddress", "five"}}), "Request failed"},
        {"register beyond 16 bits", with(read, {{"registerAddress", "65536"}}), "Request failed"},
        {"negative count", with(read, {{"regDataLength", "-1"}}), "Request failed"},
        {"count with trailing text", with(read, {{"regDataLength", "2x"}}), "Request failed"},
        {"fewer values than registers", with(write, {{"regValue", "4242"}}), "Request failed"},
        {"more values than registers", with(write, {{"regValue", "4242, 4343, 4444"}}), "Request failed"},
        {"a value that is no number", with(write, {{"regValue", "4242, x"}}), "Request failed"},
        {"an empty piece", with(write, {{"regValue", "4242,  4343"}}), "Request failed"},
        {"a value beyond 64 bits", with(write, {{"regValue", "4242, 99999999999999999999"}}), "Request failed"},
    };
    TestSupport::LogCapture log;
    for (const auto& c : steps)
    {
        SCOPED_TRACE(c.mName);
        Step step = c.mStep;
        // Each malformed step is refused with false.
        EXPECT_FALSE(mDriver->ProcessCommand(step, mReplies.Step(c.mName)));
        EXPECT_TRUE(log.Contains(gsDriverLabel + "::ProcessCommand, " + c.mError))
            << ::testing::PrintToString(log.Texts());
    }

    // A missing count, an address given as text and a count given as a real make messages whose
    // parameter types the access refuses before building a request.
    CommunicationModule::InterprocessMessage noCount("DIRECTACCESS", "DARD_MODBUS_REQUEST");
    noCount.SetIpcParameters("productAddress", 5);
    noCount.SetIpcParameters("registerAddress", 100);
    CommunicationModule::InterprocessMessage textAddress = Access(5, 100, 1);
    textAddress.SetIpcParameters("productAddress", std::string("5"));
    CommunicationModule::InterprocessMessage realCount = Access(5, 100, 1);
    realCount.SetIpcParameters("regDataLength", 1.5);
    const struct
    {
        const char* mName;
        eDirectOperation mOperation;
        CommunicationModule::InterprocessMessage mRequest;
        const char* mError;
    } accesses[] = {
        {"unknown operation", static_cast<eDirectOperation>(7), Access(5, 100, 1), "Unhandled operation type"},
        {"no register count", DIRECT_READ_REGISTER, noCount, "Missing parameters."},
        {"write without value", DIRECT_WRITE_REGISTER, Access(5, 100, 1), "Missing parameters."},
        {"address as text", DIRECT_READ_REGISTER, textAddress, "Invalid parameters: "},
        {"count as a real", DIRECT_READ_REGISTER, realCount, "Invalid parameters: "},
        {"broadcast address", DIRECT_READ_REGISTER, Access(0, 100, 1), "Request failed"},
        {"address 300", DIRECT_READ_REGISTER, Access(300, 100, 1), "Request failed"},
        {"negative address", DIRECT_READ_REGISTER, Access(-5, 100, 1), "Request failed"},
        {"register beyond 16 bits", DIRECT_READ_REGISTER, Access(5, 70000, 1), "Request failed"},
        {"count beyond 16 bits", DIRECT_READ_REGISTER, Access(5, 100, 65536), "Request failed"},
        {"more values than registers", DIRECT_WRITE_REGISTER, Access(5, 100, 1, "1 2"), "Request failed"},
        {"no register to write", DIRECT_WRITE_REGISTER, Access(5, 100, 0, ""), "Request failed"},
        {"a value that is no number", DIRECT_WRITE_REGISTER, Access(5, 100, 1, "one"), "Request failed"},
    };
    for (const auto& c : accesses)
    {
        SCOPED_TRACE(c.mName);
        CommunicationModule::InterprocessMessage request = c.mRequest;
        // ProcessDirectAccess returns nothing, so only the log shows the refusal.
        mDriver->ProcessDirectAccess(c.mOperation, request, mReplies.Access(c.mName));
        EXPECT_TRUE(log.Contains(gsDriverLabel + "::ProcessDirectAccess, " + c.mError))
            << ::testing::PrintToString(log.Texts());
    }

    // The line hears only the good request that follows them.
    Step good = read;
    ASSERT_TRUE(mDriver->ProcessCommand(good, mReplies.Step("good")));
    ASSERT_TRUE(mReplies.WaitFor("good"));
    EXPECT_EQ(mLine.Hex(), std::vector<std::string>{Frame({5, 3, 0, 100, 0, 1})});
    // One reply in all: no refused step or access was ever called back.
    EXPECT_EQ(mReplies.Count(), 1u);
    // The refused write steps carry 4242 and its neighbours; none of those values may appear in
    // any log line.
    for (const std::string& text : log.Texts())
    {
        EXPECT_EQ(text.find("4242"), std::string::npos) << "a step's value reached the log: " << text;
    }
}

// The driver goes while a step waits for the slave: the step is answered once, as
// failed, and its container freed (the sanitizer's leak check sees the rest).
TEST_F(CommandsOnLine, AStepStillWithTheDriverWhenItGoesIsAnsweredOnceAsFailed)
{
    // Re-initialised with a 1 s time-out, so the silent slave is still being waited on when the
    // driver stops.
    ASSERT_EQ(mDriver->Initialize(Settings(mLine.Device(), "38400", "1.0")), NO_ERROR);
    ConfigurationModule::DictionnaryType step = {
        {"operation", "read"}, {"productAddress", "9"}, {"registerAddress", "0"}, {"regDataLength", "1"}};
    ASSERT_TRUE(mDriver->ProcessCommand(step, mReplies.Step("waiting")));
    // The request frame is on the line, so the step is in flight.
    ASSERT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(20)));
    StopDriver();
    // One reply only: failed, with an empty text.
    EXPECT_EQ(mReplies.Of("waiting"), (std::vector<Replies::Reply>{{{"success", "false"}, {"text", ""}}}));
}

} // namespace
