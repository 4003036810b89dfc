#include "ExtensionModule/Fieldbus/SerialBUS/ModbusLibrary.h"
#include "SerialBusTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{

using namespace ExtensionModule;
using namespace SerialBusTests;

ModbusBlockRequest Block(eModbusFunctionCode function, uint8_t slave, uint16_t address, uint16_t count,
                         std::vector<uint8_t> data = {})
{
    ModbusBlockRequest block;
    block.SetModbusIdentification(function, 77, slave);
    block.SetRequestType(REQUEST_TYPE_CYCLIC_HIGH);
    block.SetParameters(address, count, data);
    return block;
}

unsigned int Stat(ModbusStatistician& statistician, int slave, eStatisticIdentifier id)
{
    ModbusStatistician::StatisticsAnswerType answer;
    statistician.CollectStats(slave, id, answer);
    return answer[slave][id];
}

class ModbusLibraryOnLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mLine->SetHoldingRegisters(5, 100, {0x1234, 0xABCD, 7});
        mStatistician.WakeUp();
        mStatistician.AddStatisticActivity(5);
    }

    bool Open(int baudRate = 38400, float timeout = 0.25f, int8_t retries = 0)
    {
        return mLibrary.Initialize(mLine.Device(), baudRate, 'N', 8, 1, timeout, retries, false);
    }

    Line mLine;
    ModbusStatistician mStatistician;
    ModbusLibrary mLibrary{mStatistician, gsLibModbusWrapper};
};

TEST_F(ModbusLibraryOnLine, ExactFramesAndAnswers)
{
    ASSERT_TRUE(Open());
    ModbusBlockResponse read = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(read.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(read.GetErrorType(), MODBUS_SUCCESS);
    EXPECT_EQ(read.GetResponseData(), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(read.GetMainIdentifier(), 77u);
    EXPECT_EQ(read.GetModbusIdentifier(), 5);
    EXPECT_EQ(read.GetModbusFunctionCode(), TYPE_REGISTER_READ);
    EXPECT_EQ(read.GetRequestType(), REQUEST_TYPE_CYCLIC_HIGH);

    ModbusBlockResponse single = mLibrary.WriteSingleRegister(Block(TYPE_SINGLE_REGISTER_WRITE, 5, 102, 1, {2, 1}));
    EXPECT_EQ(single.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_TRUE(single.GetResponseData().empty());
    ModbusBlockResponse multiple =
        mLibrary.WriteMultipleRegisters(Block(TYPE_MULTIPLE_REGISTER_WRITE, 5, 100, 2, {0, 1, 1, 0x2C}));
    EXPECT_EQ(multiple.GetErrorSeverity(), ERROR_SEVERITY_NONE);

    // Every frame sent is recorded (an answered one before its answer goes out).
    ASSERT_TRUE(mLine->WaitForFrames(3, std::chrono::seconds(20)));
    EXPECT_EQ(mLine.Hex(), (std::vector<std::string>{"05 03 00 64 00 02 84 50", "05 06 00 66 02 01 A8 F1",
                                                     "05 10 00 64 00 02 04 00 01 01 2C B0 C9"}));
    uint16_t value = 0;
    ASSERT_TRUE(mLine->GetHoldingRegister(5, 102, value));
    EXPECT_EQ(value, 0x0201);
    ASSERT_TRUE(mLine->GetHoldingRegister(5, 101, value));
    EXPECT_EQ(value, 300);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_OK_FRAMES_SUM_X1), 3u);
}

TEST_F(ModbusLibraryOnLine, RetriesASilentSlaveAndCountsOneFailure)
{
    ASSERT_TRUE(Open(38400, 0.05f, 2));
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(5, silent);
    TestSupport::LogCapture log;

    const auto start = std::chrono::steady_clock::now();
    ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_WARNING);
    EXPECT_EQ(answer.GetErrorType(), MODBUS_TIMEOUT_ERROR);
    EXPECT_TRUE(answer.GetResponseData().empty());
    EXPECT_GE(Micros(elapsed), 3 * (50000 + 2005)) << "three time-outs, each followed by the gap";

    // On a busy machine the simulator may record what it read after the master gave up
    // waiting: a request to another slave, recorded before it is answered, shows when
    // every earlier frame is.
    mLine->SetHoldingRegisters(6, 0, {1});
    EXPECT_EQ(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 6, 0, 1)).GetErrorSeverity(),
              ERROR_SEVERITY_NONE);
    ASSERT_TRUE(mLine->WaitForFrames(4, std::chrono::seconds(20)));
    const std::vector<RecordedFrame> frames = mLine->Frames();
    ASSERT_EQ(frames.size(), 4u) << "nbRetry + 1 attempts, then the other slave's request";
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ToHex(frames[i].mBytes), "05 03 00 64 00 02 84 50");
    }
    EXPECT_EQ(frames[3].mBytes.at(0), 6);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 1u) << "one exchange, not three";
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1), 1u);
    EXPECT_EQ(log.Count(std::string("[warning] [extension] ") + typeid(ModbusLibrary*).name() +
                        "::ReadHoldingRegisters, Read register on modbus return an error"),
              1);
}

TEST_F(ModbusLibraryOnLine, ExceptionAndChecksumErrorsMapToErrorTypes)
{
    ASSERT_TRUE(Open());
    const std::vector<std::pair<int, eModbusErrorType>> cases = {
        {1, MODBUS_EXCEPTION_RESPONSE_ILLEGAL_FUNCTION_ERROR},
        {2, MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_ADDRESS_ERROR},
        {3, MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_VALUE_ERROR},
        {4, MODBUS_EXCEPTION_RESPONSE_SERVER_DEVICE_FAILURE_ERROR},
        {5, MODBUS_EXCEPTION_RESPONSE_ACKNOWLEDGE_ERROR},
        {6, MODBUS_EXCEPTION_RESPONSE_SERVER_DEVICE_BUSY_ERROR},
        {7, MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE_ERROR},
        {8, MODBUS_EXCEPTION_RESPONSE_MEMORY_PARITY_ERROR},
        {10, MODBUS_EXCEPTION_RESPONSE_GATEWAY_PATH_UNAVAILABLE_ERROR},
        {11, MODBUS_EXCEPTION_RESPONSE_GATEWAY_TARGET_PATH_FAILED_TO_RESPOND_ERROR},
        {12, MODBUS_INVALID_EXCEPTION_CODE_ERROR}, // beyond the codes libmodbus knows
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        ModbusSimulation::SlaveBehaviour behaviour;
        behaviour.mExceptionCode = static_cast<uint8_t>(c.first);
        mLine->SetBehaviour(5, behaviour);
        ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
        EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
        EXPECT_EQ(answer.GetErrorType(), c.second);
    }
    ModbusSimulation::SlaveBehaviour corrupt;
    corrupt.mBadChecksum = true;
    mLine->SetBehaviour(5, corrupt);
    ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
    EXPECT_EQ(answer.GetErrorType(), MODBUS_INVALID_CHECKSUM_ERROR);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_CHECKSUM_ERROR_FRAMES_SUM_X1), 1u);

    // An unknown register is an exception from the slave itself.
    mLine->SetBehaviour(5, ModbusSimulation::SlaveBehaviour());
    answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 500, 1));
    EXPECT_EQ(answer.GetErrorType(), MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_ADDRESS_ERROR);
}

TEST_F(ModbusLibraryOnLine, EveryReadSendsItsOwnFunctionAndLogsItsOwnFailure)
{
    ASSERT_TRUE(Open());
    mLine->SetInputRegisters(5, 200, {0x0102, 0x0304});
    TestSupport::LogCapture log;

    ModbusBlockResponse input = mLibrary.ReadInputRegisters(Block(TYPE_REGISTER_READ, 5, 200, 2));
    EXPECT_EQ(input.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(input.GetResponseData(), (std::vector<uint8_t>{1, 2, 3, 4}));

    // The simulated slave knows no coils or discrete inputs: it answers "illegal function".
    struct Case
    {
        ModbusBlockResponse mAnswer;
        const char* mFrame;
        const char* mLog;
    };
    const std::vector<Case> cases = {
        {mLibrary.ReadCoils(Block(TYPE_NONE, 5, 100, 3)), "05 01 00 64 00 03",
         "::ReadCoils, Read coils on modbus return an error"},
        {mLibrary.ReadDiscreteInputs(Block(TYPE_NONE, 5, 101, 4)), "05 02 00 65 00 04",
         "::ReadDiscreteInputs, Read input on modbus return an error"},
        {mLibrary.ReadInputRegisters(Block(TYPE_REGISTER_READ, 5, 300, 1)), "05 04 01 2C 00 01",
         "::ReadInputRegisters, Read input register on modbus return an error"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mFrame);
        EXPECT_EQ(c.mAnswer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
        EXPECT_TRUE(c.mAnswer.GetResponseData().empty());
        EXPECT_EQ(log.Count(std::string("[error] [extension] ") + typeid(ModbusLibrary*).name() + c.mLog), 1);
    }
    EXPECT_EQ(cases[0].mAnswer.GetErrorType(), MODBUS_EXCEPTION_RESPONSE_ILLEGAL_FUNCTION_ERROR);
    EXPECT_EQ(cases[1].mAnswer.GetErrorType(), MODBUS_EXCEPTION_RESPONSE_ILLEGAL_FUNCTION_ERROR);
    EXPECT_EQ(cases[2].mAnswer.GetErrorType(), MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_ADDRESS_ERROR);

    ASSERT_TRUE(mLine->WaitForFrames(4, std::chrono::seconds(20)));
    const std::vector<std::string> frames = mLine.Hex();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].substr(0, 17), "05 04 00 C8 00 02");
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ(frames[i + 1].substr(0, 17), cases[i].mFrame);
    }
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 4u);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_OK_FRAMES_SUM_X1), 1u);
}

int gsConnects = 0;
int CountedConnect(modbus_t* apContext)
{
    ++gsConnects;
    return ::modbus_connect(apContext);
}

TEST_F(ModbusLibraryOnLine, ALineThatHangsUpIsClosedOnceAndReopenedByItsNameWithABackOff)
{
    PortName port(mLine.Device());
    sLibmodbusWrapperType wrapper = gsLibModbusWrapper;
    wrapper.modbus_connect = &CountedConnect;
    ModbusLibrary library(mStatistician, wrapper);
    SerialLine::SteadyClock::time_point now;
    library.Line().SetSteadyClock([&now]() { return now; });
    ASSERT_TRUE(library.Initialize(port.Path(), 38400, 'N', 8, 1, 0.25f, 0, false));
    auto read = [&]() { return library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2)); };
    ASSERT_EQ(read().GetErrorSeverity(), ERROR_SEVERITY_NONE);
    const std::string label = std::string("[extension] ") + typeid(SerialLine*).name();
    TestSupport::LogCapture log;

    // The other end of the port goes away: the exchange fails and the port is closed.
    mLine->Stop();
    port.Remove();
    ModbusBlockResponse answer = read();
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
    EXPECT_EQ(answer.GetErrorType(), MODBUS_STANDARD_ERROR);
    EXPECT_TRUE(library.Line().IsLost());
    EXPECT_EQ(log.Count("[error] " + label + "::CloseLost, Serial line " + port.Path() +
                        " lost (Input/output error): closed, reopened by its name after 1 to 10 s"),
              1)
        << ::testing::PrintToString(log.Texts());
    const std::vector<std::string> lines = log.Texts();
    const unsigned exchanges = Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1);

    // Meanwhile every exchange fails at once, without a log line, but counted as a
    // failed exchange: the bus statistics (and the LED built on them) show the outage.
    for (int i = 0; i < 5; ++i)
    {
        answer = read();
        EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
        EXPECT_EQ(answer.GetErrorType(), MODBUS_NOT_INITIALIZED_CONNECTION_ERROR);
    }
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), exchanges + 5);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_OK_FRAMES_SUM_X1), 1u);
    EXPECT_GT(Stat(mStatistician, -1, STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000), 0u);

    // Attempts to reopen it while nothing answers under its name: one second after the
    // loss, then each twice as long after the one before, at most ten seconds.
    struct Step
    {
        double mSeconds;
        int mAttempts;
    };
    const std::vector<Step> steps = {{0.0, 0},  {0.999, 0}, {1.0, 1},  {1.5, 1},  {2.999, 1},
                                     {3.0, 2},  {6.999, 2}, {7.0, 3},  {14.9, 3}, {15.0, 4},
                                     {24.9, 4}, {25.0, 5},  {34.9, 5}, {35.0, 6}, {45.0, 7}};
    const SerialLine::SteadyClock::time_point lost = now;
    const int before = gsConnects;
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.mSeconds);
        now = lost + boost::chrono::duration_cast<SerialLine::SteadyClock::duration>(
                         boost::chrono::duration<double>(step.mSeconds));
        EXPECT_FALSE(library.Line().ReopenIfDue());
        EXPECT_EQ(gsConnects - before, step.mAttempts);
    }
    EXPECT_EQ(log.Texts(), lines) << "only the loss is logged";

    // It comes back under the same name, on another pseudo-terminal.
    std::string error;
    ASSERT_TRUE(mLine->Start(error)) << error;
    port.PointAt(mLine.Device());
    now = lost + boost::chrono::seconds(55);
    EXPECT_TRUE(library.Line().ReopenIfDue());
    EXPECT_FALSE(library.Line().IsLost());
    EXPECT_EQ(log.Count("[info] " + label + "::ReopenIfDue, Serial line " + port.Path() + " reopened"), 1);
    answer = read();
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));

    // A slave answered through it: the next loss starts again with one second.
    mLine->Stop();
    port.Remove();
    read();
    ASSERT_TRUE(library.Line().IsLost());
    const int attempts = gsConnects;
    now += boost::chrono::seconds(1);
    EXPECT_FALSE(library.Line().ReopenIfDue());
    EXPECT_EQ(gsConnects, attempts + 1);
}

// Opens the port and, while gsAboveSelectsSet is set, moves it to a descriptor at
// or above FD_SETSIZE: as when a storm of connections holds every lower one.
bool gsAboveSelectsSet = false;
int ConnectMaybeHigh(modbus_t* apContext)
{
    if (::modbus_connect(apContext) != 0 || !gsAboveSelectsSet)
    {
        return gsAboveSelectsSet ? -1 : 0;
    }
    const int low = ::modbus_get_socket(apContext);
    const int high = ::fcntl(low, F_DUPFD_CLOEXEC, FD_SETSIZE);
    ::close(low);
    ::modbus_set_socket(apContext, high);
    return high < 0 ? -1 : 0;
}

// libmodbus waits with select(): a port on a descriptor it cannot take would abort
// the backend at its first exchange. Such a port is refused, at the first opening
// and at a reopening (tried again later, as a port that cannot be opened).
TEST_F(ModbusLibraryOnLine, APortOnADescriptorSelectCannotTakeIsRefused)
{
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit before = limit;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= FD_SETSIZE + 16)
    {
        GTEST_SKIP() << "this process may not open a descriptor above " << FD_SETSIZE;
    }
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, FD_SETSIZE + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    sLibmodbusWrapperType wrapper = gsLibModbusWrapper;
    wrapper.modbus_connect = &ConnectMaybeHigh;
    TestSupport::LogCapture log;

    gsAboveSelectsSet = true;
    {
        // Refused at the start too, then opened by its name once it can be.
        ModbusLibrary library(mStatistician, wrapper);
        SerialLine::SteadyClock::time_point now;
        library.Line().SetSteadyClock([&now]() { return now; });
        EXPECT_FALSE(library.Initialize(mLine.Device(), 38400, 'N', 8, 1, 0.25f, 0, false));
        EXPECT_EQ(log.Count("::Initialize, Modbus connection failed : Too many open files"), 1);
        EXPECT_TRUE(library.Line().IsLost());
        EXPECT_NE(library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2)).GetErrorSeverity(),
                  ERROR_SEVERITY_NONE);
        EXPECT_TRUE(mLine.Hex().empty());
        gsAboveSelectsSet = false;
        EXPECT_FALSE(library.Line().ReopenIfDue());
        now += boost::chrono::seconds(1);
        EXPECT_TRUE(library.Line().ReopenIfDue());
        EXPECT_EQ(library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2)).GetResponseData(),
                  (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
        gsAboveSelectsSet = true;
    }

    gsAboveSelectsSet = false;
    PortName port(mLine.Device());
    ModbusLibrary library(mStatistician, wrapper);
    SerialLine::SteadyClock::time_point now;
    library.Line().SetSteadyClock([&now]() { return now; });
    ASSERT_TRUE(library.Initialize(port.Path(), 38400, 'N', 8, 1, 0.25f, 0, false));
    mLine->Stop();
    port.Remove();
    library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    ASSERT_TRUE(library.Line().IsLost());
    std::string error;
    ASSERT_TRUE(mLine->Start(error)) << error;
    port.PointAt(mLine.Device());
    gsAboveSelectsSet = true;
    now += boost::chrono::seconds(1);
    EXPECT_FALSE(library.Line().ReopenIfDue());
    EXPECT_TRUE(library.Line().IsLost());
    gsAboveSelectsSet = false;
    now += boost::chrono::seconds(2);
    EXPECT_TRUE(library.Line().ReopenIfDue());
    EXPECT_EQ(library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2)).GetResponseData(),
              (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(ModbusLibraryOnLine, InterFrameGapByBaudRate)
{
    struct Case
    {
        int mBaudRate;
        double mGap;
        double mNextClass; // a gap always below this shows the class was not the next one
    };
    const std::vector<Case> cases = {
        {9600, 4185, 8021}, {19200, 2005, 4185}, {38400, 2005, 4185}, {115200, 2005, 4185}, {4800, 8021, 1e9}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mBaudRate);
        ASSERT_TRUE(Open(c.mBaudRate));
        // Scheduling delays only lengthen the gaps seen: on a busy machine more exchanges
        // are taken until one shows the class; every gap must still reach it.
        double smallest = 1e12;
        for (int round = 0; round < 50 && smallest >= c.mNextClass; ++round)
        {
            mLine->ClearFrames();
            for (int i = 0; i < 20; ++i)
            {
                mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 1));
            }
            ASSERT_TRUE(mLine->WaitForFrames(20, std::chrono::seconds(20)));
            const std::vector<RecordedFrame> frames = mLine->Frames();
            ASSERT_EQ(frames.size(), 20u);
            for (size_t i = 1; i < frames.size(); ++i)
            {
                // The answer is stamped before it is written, the next request after it is read:
                // a lower bound of the master's wait.
                const double gap = Micros(frames[i].mArrival - frames[i - 1].mAnswered);
                EXPECT_GE(gap, c.mGap);
                smallest = std::min(smallest, gap);
            }
        }
        EXPECT_LT(smallest, c.mNextClass);
    }
}

TEST_F(ModbusLibraryOnLine, TimeSynchronisationBroadcast)
{
    FixedTimeZone zone("UTC-1");
    ASSERT_TRUE(Open(9600));
    mStatistician.AddStatisticActivity(0);
    const uint32_t value = ModbusLibrary::TimeSynchroValue(MarchFirstElevenUtc());
    EXPECT_EQ(value, 825681600u) << "seconds from 2000-01-01 00:00 to 2026-03-01 12:00:00 local";

    const auto before = ModbusSimulation::Clock::now();
    EXPECT_EQ(mLibrary.BroadcastTimeSynchronisation(value), 1);
    const auto after = ModbusSimulation::Clock::now();
    ASSERT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(20)));
    const RecordedFrame frame = mLine->Frames().at(0);
    EXPECT_EQ(ToHex(frame.mBytes).substr(0, 23), "00 41 7A 5C 31 36 E6 C0");
    EXPECT_TRUE(frame.mChecksumValid);
    EXPECT_TRUE(frame.mAnswer.empty());
    // 10 bytes on the line at 9600 baud (4185 / 3.5 per byte), then the gap.
    EXPECT_GE(Micros(after - before), 4185.0 / 3.5 * 10 + 4185);
    // Slave 0 is never listed by the queries: read its record directly.
    EXPECT_EQ(
        mStatistician.GiveMeYourStats(0)->ExposeRecord(STATS_PRODUCT_OK_FRAMES_SUM_X1)[STATS_PRODUCT_OK_FRAMES_SUM_X1],
        1u);

    EXPECT_EQ(ModbusLibrary::TimeWriteData(6, MarchFirstElevenUtc()),
              (std::vector<uint8_t>{0, 1, 0, 3, 0, 26, 0, 12, 0, 0, 0, 0}));
    const uint32_t local = 1772362800u + 3600u;
    EXPECT_EQ(ModbusLibrary::TimeWriteData(2, MarchFirstElevenUtc()),
              (std::vector<uint8_t>{static_cast<uint8_t>(local >> 24), static_cast<uint8_t>(local >> 16),
                                    static_cast<uint8_t>(local >> 8), static_cast<uint8_t>(local)}));
    EXPECT_TRUE(ModbusLibrary::TimeWriteData(3, MarchFirstElevenUtc()).empty());
}

// A broadcast goes to every slave: it waits until none is held back (discarding what
// comes meanwhile), so it never meets a late answer on the line.
TEST_F(ModbusLibraryOnLine, ABroadcastWaitsUntilNoSlaveIsHeldBack)
{
    // 9600 baud: a slave held back waits 0.25 s and the time of 256 characters, 0.27 s.
    ASSERT_TRUE(Open(9600, 0.25f));
    mStatistician.AddStatisticActivity(0);
    ModbusSimulation::SlaveBehaviour late;
    late.mKeepLateAnswers = true;
    late.mDelay = std::chrono::milliseconds(350);
    mLine->SetBehaviour(5, late);
    // A late answer sent before the hold-back ended, however slowly the machine ran.
    int lateWithinHoldBack = 0;
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        mLine->ClearFrames();
        EXPECT_EQ(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 1)).GetErrorType(),
                  MODBUS_TIMEOUT_ERROR);
        ASSERT_FALSE(mLibrary.Line().MayAddress(5));
        const ModbusSimulation::Clock::time_point holdBackEnd = OnSimulatorClock(mLibrary.Line().NextAddressable());

        EXPECT_EQ(mLibrary.BroadcastTimeSynchronisation(1), 1);
        EXPECT_TRUE(mLibrary.Line().MayAddress(5));
        // The read is recorded once its late answer goes out.
        ASSERT_TRUE(mLine->WaitForFrames(2, std::chrono::seconds(20)));
        const std::vector<RecordedFrame> frames = mLine->Frames();
        const auto read =
            std::find_if(frames.begin(), frames.end(), [](const RecordedFrame& f) { return f.Slave() == 5; });
        const auto broadcast =
            std::find_if(frames.begin(), frames.end(), [](const RecordedFrame& f) { return f.Slave() == 0; });
        ASSERT_NE(read, frames.end());
        ASSERT_NE(broadcast, frames.end());
        EXPECT_TRUE(broadcast->mArrival >= holdBackEnd)
            << "the broadcast came " << Micros(holdBackEnd - broadcast->mArrival) << " us before the hold-back ended";
        if (!read->mAnswer.empty() && read->mAnswered < holdBackEnd)
        {
            ++lateWithinHoldBack;
            EXPECT_TRUE(read->mAnswered < broadcast->mArrival)
                << "the broadcast came " << Micros(read->mAnswered - broadcast->mArrival)
                << " us before the late answer";
        }
    }
    EXPECT_GE(lateWithinHoldBack, 1) << "no late answer came while the broadcast waited";
}

TEST_F(ModbusLibraryOnLine, RefusedWritesNeverReachTheLine)
{
    ASSERT_TRUE(Open());
    TestSupport::LogCapture log;
    struct Case
    {
        ModbusBlockResponse mAnswer;
        const char* mLog;
    };
    const std::vector<Case> cases = {
        {mLibrary.WriteSingleRegister(Block(TYPE_SINGLE_REGISTER_WRITE, 5, 100, 1, {0, 1, 0, 2})),
         "::WriteSingleRegister, Data are too long to write register."},
        {mLibrary.WriteMultipleRegisters(Block(TYPE_MULTIPLE_REGISTER_WRITE, 5, 100, 2, {0, 1, 0})),
         "::WriteMultipleRegisters, No enought data to write multi register."},
        {mLibrary.WriteMultipleRegisters(Block(TYPE_MULTIPLE_REGISTER_WRITE, 5, 100, 3, {0, 1, 0, 2})),
         "::WriteMultipleRegisters, Register count does not match the data to write."},
        {mLibrary.WriteSingleCoil(Block(TYPE_NONE, 5, 100, 1, {})),
         "::WriteSingleCoil, Data are too long to write coil."},
        {mLibrary.WriteMultipleCoils(Block(TYPE_NONE, 5, 100, 3, {1, 0})),
         "::WriteMultipleCoils, Coil count does not match the data to write."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mLog);
        EXPECT_EQ(c.mAnswer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
        EXPECT_EQ(c.mAnswer.GetErrorType(), MODBUS_INVALID_DATA_ERROR);
        EXPECT_EQ(log.Count(std::string("[error] [extension] ") + typeid(ModbusLibrary*).name() + c.mLog), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(mLine->Frames().empty());
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 0u) << "nothing counted";
}

TEST_F(ModbusLibraryOnLine, SlowAnswersShowInResponseTimes)
{
    ASSERT_TRUE(Open(38400, 0.5f));
    ModbusSimulation::SlaveBehaviour slow;
    slow.mDelay = std::chrono::milliseconds(40);
    mLine->SetBehaviour(5, slow);
    ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(answer.GetResponseData().size(), 4u);
    EXPECT_GE(Stat(mStatistician, 5, STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000), 40000u);
    EXPECT_GE(Stat(mStatistician, -1, STATS_PRODUCT_MAXIMUM_RESPONSE_TIME_MS_X1000), 40000u);
}

// A read answer names no register: a slow slave's answer that comes after the time-out
// would pass for the answer to its next request. Its next request waits until that
// answer has had its time.
TEST_F(ModbusLibraryOnLine, ALateAnswerNeverCountsForTheNextRequest)
{
    ASSERT_TRUE(Open(38400, 0.25f));
    mLine->SetHoldingRegisters(5, 10, {10, 11, 12, 13});
    unsigned timeOuts = 0;
    for (int late : {20, 200})
    {
        SCOPED_TRACE(late);
        ModbusSimulation::SlaveBehaviour slow;
        slow.mKeepLateAnswers = true;
        slow.mDelay = std::chrono::milliseconds(250 + late);
        mLine->SetBehaviour(5, slow);
        for (uint8_t reg = 10; reg < 14; ++reg)
        {
            // On a loaded machine the wait may begin a little after the request
            // left, so a barely late answer can still be taken: then it is its
            // own, never the previous request's.
            const ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, reg, 1));
            if (answer.GetErrorType() == MODBUS_TIMEOUT_ERROR)
            {
                ++timeOuts;
                continue;
            }
            EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE) << "register " << int(reg);
            EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0, reg}))
                << "register " << int(reg) << " read " << ToHex(answer.GetResponseData());
        }
    }
    EXPECT_GE(timeOuts, 4u) << "the answers 200 ms late all time out";
    // Answers on time again: the next request has its own answer.
    mLine->SetBehaviour(5, ModbusSimulation::SlaveBehaviour());
    const ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 13, 1));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0, 13}));
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1), timeOuts);
}

// Another slave's late answer can come in place of a request's own, which is then
// still on its way: that slave is held back too, so its answer never passes for the
// next request's.
TEST_F(ModbusLibraryOnLine, AnAnswerDisplacedByAnotherSlavesNeverCountsForTheNextRequest)
{
    ASSERT_TRUE(Open(38400, 0.5f));
    mStatistician.AddStatisticActivity(6);
    mLine->SetHoldingRegisters(5, 10, {10});
    mLine->SetHoldingRegisters(6, 20, {20, 21});
    const auto late = [](int aMilliseconds) {
        ModbusSimulation::SlaveBehaviour behaviour;
        behaviour.mKeepLateAnswers = true;
        behaviour.mDelay = std::chrono::milliseconds(aMilliseconds);
        return behaviour;
    };
    // Slave 5 answers 0.3 s after its time-out, while slave 6's answer is awaited; slave
    // 6 answers 0.6 s after its request, after its time-out.
    mLine->SetBehaviour(5, late(800));
    mLine->SetBehaviour(6, late(600));
    EXPECT_EQ(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 10, 1)).GetErrorType(), MODBUS_TIMEOUT_ERROR);
    EXPECT_NE(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 6, 20, 1)).GetErrorSeverity(),
              ERROR_SEVERITY_NONE)
        << "slave 5's frame came in its answer's place (or, on a slow machine, nothing in time)";
    EXPECT_FALSE(mLibrary.Line().MayAddress(6)) << "its own answer is still on its way";

    // Slave 6 now answers within the time-out, but after its late answer (register 20)
    // comes, 0.3 s after the failure: that one never passes for register 21's.
    mLine->SetBehaviour(6, late(400));
    const ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 6, 21, 1));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0, 21}));
}

// Only the slave's own refusal is surely its answer: after any other failure the
// answer may still be on its way, and the slave is held back.
TEST_F(ModbusLibraryOnLine, EveryFailureButTheSlavesRefusalHoldsTheSlaveBack)
{
    ASSERT_TRUE(Open(38400, 0.25f));
    struct Case
    {
        const char* mName;
        ModbusSimulation::SlaveBehaviour mBehaviour;
        bool mHeld;
    };
    std::vector<Case> cases(4);
    cases[0] = {"an exception answer", {}, false};
    cases[0].mBehaviour.mExceptionCode = 2;
    cases[1] = {"a broken checksum", {}, true};
    cases[1].mBehaviour.mBadChecksum = true;
    cases[2] = {"another byte count", {}, true};
    cases[2].mBehaviour.mAnnouncedBytes = 4;
    cases[3] = {"no answer", {}, true};
    cases[3].mBehaviour.mSilent = true;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        mLine->SetBehaviour(5, c.mBehaviour);
        EXPECT_NE(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 1)).GetErrorSeverity(),
                  ERROR_SEVERITY_NONE);
        EXPECT_EQ(mLibrary.Line().MayAddress(5), !c.mHeld);
    }
}

// A retry repeats the same request, so an answer to an earlier attempt answers it too:
// the attempts go back to back, and the slave is held back after the exchange, even a
// successful one, since the answer of the attempt that took the earlier one's is still
// on its way.
TEST_F(ModbusLibraryOnLine, RetriesGoBackToBackAndTheGuardComesAfterThem)
{
    // 9600 baud: a slave held back waits 0.25 s and the time of 256 characters, 0.27 s.
    ASSERT_TRUE(Open(9600, 0.25f, 2));
    mLine->SetHoldingRegisters(5, 10, {10, 11});
    ModbusSimulation::SlaveBehaviour slow;
    slow.mKeepLateAnswers = true;
    slow.mDelay = std::chrono::milliseconds(350);
    mLine->SetBehaviour(5, slow);

    const ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 10, 1));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0, 10}));
    EXPECT_FALSE(mLibrary.Line().MayAddress(5)) << "the last attempt's own answer is still on its way";
    // A request is recorded when its (late) answer goes out.
    ASSERT_TRUE(mLine->WaitForFrames(2, std::chrono::seconds(20)));
    const std::vector<RecordedFrame> attempts = mLine->Frames();
    ASSERT_GE(attempts.size(), 2u);
    for (size_t i = 1; i < attempts.size(); ++i)
    {
        // The time-out (0.26 s with the request's time on the line) and the gap; a wait
        // for a late answer in between would make it 0.52 s at least.
        EXPECT_LT(Micros(attempts[i].mArrival - attempts[i - 1].mArrival), 450000.0) << i;
    }
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 1u);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_OK_FRAMES_SUM_X1), 1u);

    // Prompt again: the next request waits out the late answer and gets its own.
    mLine->SetBehaviour(5, ModbusSimulation::SlaveBehaviour());
    EXPECT_EQ(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 11, 1)).GetResponseData(),
              (std::vector<uint8_t>{0, 11}));
    EXPECT_TRUE(mLibrary.Line().MayAddress(5));
}

// Whether a request went out is known for its own exchange: one refused before any
// frame holds its slave back no more than it waits for anything, even right after an
// exchange that failed once its request went out.
TEST_F(ModbusLibraryOnLine, ARequestRefusedBeforeAnyFrameHoldsNothingBack)
{
    ASSERT_TRUE(Open(38400, 2.0f, 2));
    uint16_t values[1] = {1};
    uint16_t read[1] = {0};
    // Slaves that answer with a broken checksum: a failed exchange at once, which holds
    // its own slave back (each case fails with another slave, so that slave 5 waits for
    // nothing).
    ModbusSimulation::SlaveBehaviour broken;
    broken.mBadChecksum = true;
    uint8_t failing = 6;
    struct Case
    {
        const char* mName;
        std::function<bool()> mRefused;
    };
    const std::vector<Case> cases = {
        {"a read of 126 registers",
         [&]() {
             return mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 126)).GetErrorSeverity() ==
                    ERROR_SEVERITY_ERROR;
         }},
        {"a read of no register",
         [&]() {
             return mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 0)).GetErrorSeverity() ==
                    ERROR_SEVERITY_ERROR;
         }},
        {"a write and read of no register",
         [&]() { return mLibrary.WriteAndReadMultipleRegisters(5, 100, 0, values, 100, 1, read) == -1; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        // Right after a request that went out and failed.
        mLine->SetHoldingRegisters(failing, 100, {1});
        mLine->SetBehaviour(failing, broken);
        EXPECT_EQ(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, failing, 100, 1)).GetErrorType(),
                  MODBUS_INVALID_CHECKSUM_ERROR);
        EXPECT_FALSE(mLibrary.Line().MayAddress(failing));
        ++failing;
        mLine->ClearFrames();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.mRefused());
        // Each retry would otherwise wait 2 s and the time of 256 characters.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0)
            << "answered at once";
        EXPECT_TRUE(mLibrary.Line().MayAddress(5));
        EXPECT_TRUE(mLine->Frames().empty());
    }
}

TEST_F(ModbusLibraryOnLine, AWriteCountsOnlyWhenItsEchoRepeatsTheRequest)
{
    ASSERT_TRUE(Open());
    mLine->SetHoldingRegisters(5, 210, {0, 0});
    struct Case
    {
        const char* mName;
        int32_t mEchoRegister;
        int32_t mEchoValue;
        bool mMultiple;
        bool mDone;
    };
    const std::vector<Case> cases = {
        {"one register, true echo", -1, -1, false, true},      {"one register, value 999", -1, 999, false, false},
        {"one register, register 211", 211, -1, false, false}, {"two registers, true echo", -1, -1, true, true},
        {"two registers, start 300", 300, -1, true, false},    {"two registers, count 3", -1, 3, true, false},
    };
    TestSupport::LogCapture log;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        ModbusSimulation::SlaveBehaviour echo;
        echo.mEchoRegister = c.mEchoRegister;
        echo.mEchoValue = c.mEchoValue;
        mLine->SetBehaviour(5, echo);
        const ModbusBlockResponse answer =
            c.mMultiple ? mLibrary.WriteMultipleRegisters(Block(TYPE_MULTIPLE_REGISTER_WRITE, 5, 210, 2, {2, 1, 0, 2}))
                        : mLibrary.WriteSingleRegister(Block(TYPE_SINGLE_REGISTER_WRITE, 5, 210, 1, {2, 1}));
        EXPECT_EQ(answer.GetErrorSeverity(), c.mDone ? ERROR_SEVERITY_NONE : ERROR_SEVERITY_ERROR);
        EXPECT_EQ(answer.GetErrorType(), c.mDone ? MODBUS_SUCCESS : MODBUS_INVALID_DATA_ERROR);
    }
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_OK_FRAMES_SUM_X1), 2u);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 6u);
    const std::string label = std::string("[error] [extension] ") + typeid(ModbusLibrary*).name();
    EXPECT_EQ(log.Count(label + "::WriteSingleRegister, Write register on modbus return an error."), 2);
    EXPECT_EQ(log.Count(label + "::WriteMultipleRegisters, Write multi register on modbus return an error"), 2);
}

// The bytes of an answer may pause a few character times (at least 50 ms); the whole
// answer must come within the response time-out plus its time on the line. Each case
// on a line of its own: a dripping slave goes on after the master gave up.
TEST(ModbusLibrary, AnAnswerIsBoundedByteByByteAndAsAWhole)
{
    struct Case
    {
        const char* mName;
        int mDripMs;
        uint8_t mAnnouncedBytes;
        bool mAnswered;
    };
    const std::vector<Case> cases = {
        {"slow, but each byte within the byte time-out", 10, 0, true},
        {"a pause longer than the byte time-out", 150, 0, false},
        {"an answer that would last 7.6 s", 30, 250, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        Line line;
        line->SetHoldingRegisters(5, 100, {0x1234, 0xABCD});
        ModbusSimulation::SlaveBehaviour dripping;
        dripping.mDrip = std::chrono::milliseconds(c.mDripMs);
        dripping.mAnnouncedBytes = c.mAnnouncedBytes;
        line->SetBehaviour(5, dripping);
        ModbusStatistician statistician;
        ModbusLibrary library(statistician, gsLibModbusWrapper);
        ASSERT_TRUE(library.Initialize(line.Device(), 38400, 'N', 8, 1, 0.25f, 0, false));
        EXPECT_EQ(library.Line().GetByteTimeout(), boost::chrono::milliseconds(50))
            << "4 characters: 1 ms at 38400 baud";

        const auto start = std::chrono::steady_clock::now();
        const ModbusBlockResponse answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.mAnswered)
        {
            EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
            EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
            continue;
        }
        EXPECT_EQ(answer.GetErrorType(), MODBUS_TIMEOUT_ERROR);
        EXPECT_LT(seconds, 3.0) << "not as long as the slave talks";
        EXPECT_FALSE(library.Line().MayAddress(5)) << "it is still talking";
    }
}

TEST_F(ModbusLibraryOnLine, TheStopCutsShortEveryWaitOnTheLine)
{
    // A time-out written in milliseconds, two retries and a silent slave: without the
    // stop the read would last 50 minutes.
    ASSERT_TRUE(Open(38400, 1000.0f, 2));
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(5, silent);
    std::thread stopper([this]() {
        EXPECT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(20)));
        mLibrary.Line().Interrupt();
    });
    ModbusBlockResponse answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    stopper.join();
    EXPECT_TRUE(mLibrary.WasCutShort());
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
    EXPECT_EQ(Stat(mStatistician, 5, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1), 0u) << "no outcome";
    EXPECT_EQ(mLine->Frames().size(), 1u) << "no retry";

    // Until cleared, every wait ends at once.
    mLine->SetBehaviour(5, ModbusSimulation::SlaveBehaviour());
    mLine->SetHoldingRegisters(6, 0, {6});
    EXPECT_EQ(mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 6, 0, 1)).GetErrorSeverity(),
              ERROR_SEVERITY_ERROR);
    EXPECT_TRUE(mLibrary.WasCutShort());
    mLibrary.Line().ClearInterrupt();
    // Slave 5's answer may still come within its time-out: the others go on.
    answer = mLibrary.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 6, 0, 1));
    EXPECT_FALSE(mLibrary.WasCutShort());
    EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0, 6}));
    EXPECT_FALSE(mLibrary.Line().MayAddress(5));

    // A broadcast waits for that answer too: the stop cuts its wait short, before it goes
    // out and before the time it would carry is read.
    mLine->ClearFrames();
    std::atomic<bool> clockRead{false};
    std::thread broadcastStopper([this]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mLibrary.Line().Interrupt();
    });
    EXPECT_EQ(mLibrary.BroadcastTimeSynchronisation([&clockRead]() {
        clockRead = true;
        return std::time(nullptr);
    }),
              -1);
    broadcastStopper.join();
    EXPECT_TRUE(mLibrary.WasCutShort());
    EXPECT_FALSE(clockRead.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(mLine->Frames().empty());
    EXPECT_FALSE(mLibrary.Line().MayAddress(5));
}

// The proprietary frames go out raw: libmodbus's raw send and receive are replaced
// so that a test sees each frame and chooses the answer.
struct RawLine
{
    static std::vector<std::vector<uint8_t>> msSent;
    static std::vector<uint8_t> msAnswer; // empty: no answer (time-out)

    static int Send(modbus_t*, const uint8_t* apFrame, int aLength)
    {
        msSent.emplace_back(apFrame, apFrame + aLength);
        return aLength;
    }
    static int Receive(modbus_t*, uint8_t* apAnswer)
    {
        if (msAnswer.empty())
        {
            errno = ETIMEDOUT;
            return -1;
        }
        std::copy(msAnswer.begin(), msAnswer.end(), apAnswer);
        return static_cast<int>(msAnswer.size());
    }
    static int Connect(modbus_t*) { return 0; }

    static sLibmodbusWrapperType Wrapper()
    {
        sLibmodbusWrapperType wrapper = gsLibModbusWrapper;
        wrapper.modbus_connect = &Connect;
        wrapper.modbus_send_raw_request = &Send;
        wrapper.modbus_receive_confirmation = &Receive;
        msSent.clear();
        msAnswer.clear();
        return wrapper;
    }
};
std::vector<std::vector<uint8_t>> RawLine::msSent;
std::vector<uint8_t> RawLine::msAnswer;

TEST(ModbusLibrary, UserBlocksSendTheirFramesAndCheckTheAcknowledgement)
{
    ModbusStatistician statistician;
    statistician.WakeUp();
    statistician.AddStatisticActivity(5);
    ModbusLibrary library(statistician, RawLine::Wrapper());
    ASSERT_TRUE(library.Initialize("/dev/null", 115200, 'N', 8, 1, 0.25f, 0, false));
    const uint16_t values[2] = {0x0102, 0x0304};

    RawLine::msAnswer = {5, 0x43, 2, 0, 0xAA, 0xBB};
    EXPECT_EQ(library.UserBlockSetup(5, 2, 2, values), 1);
    RawLine::msAnswer = {5, 0x45, 2, 0, 0xAA, 0xBB};
    EXPECT_EQ(library.UserBlockWrite(5, 2, 2, values), 2) << "the number of registers written";
    RawLine::msAnswer = {5, 0x44, 2, 2, 0xA1, 0xA2, 0xB1, 0xB2, 0xAA, 0xBB};
    uint16_t read[2] = {0, 0};
    EXPECT_EQ(library.UserBlockRead(5, 2, 2, read), 2);
    EXPECT_EQ(read[0], 0xA1A2);
    EXPECT_EQ(read[1], 0xB1B2);
    EXPECT_EQ(RawLine::msSent, (std::vector<std::vector<uint8_t>>{{5, 0x43, 0x7A, 0x5C, 2, 2, 1, 2, 3, 4},
                                                                  {5, 0x45, 0x7A, 0x5C, 2, 2, 1, 2, 3, 4},
                                                                  {5, 0x44, 0x7A, 0x5C, 2, 2}}));
    EXPECT_EQ(Stat(statistician, 5, STATS_PRODUCT_OK_FRAMES_SUM_X1), 3u);

    // An answer for another block or function, or of another length, is no
    // acknowledgement, and the exchange counts as no outcome.
    RawLine::msAnswer = {5, 0x43, 3, 0, 0xAA, 0xBB};
    EXPECT_EQ(library.UserBlockSetup(5, 2, 2, values), -1);
    RawLine::msAnswer = {5, 0x43, 2, 0, 0xAA, 0xBB};
    EXPECT_EQ(library.UserBlockWrite(5, 2, 2, values), -1);
    RawLine::msAnswer = {5, 0x43, 2, 0, 0xAA, 0xBB, 0};
    EXPECT_EQ(library.UserBlockSetup(5, 2, 2, values), -1);
    RawLine::msAnswer = {5, 0x44, 2, 1, 0xA1, 0xA2, 0xB1, 0xB2, 0xAA, 0xBB, 0};
    EXPECT_EQ(library.UserBlockRead(5, 2, 2, read), -1);
    EXPECT_EQ(Stat(statistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 3u);
    EXPECT_EQ(Stat(statistician, 5, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1), 0u);

    // No answer is a time-out for each of them.
    RawLine::msAnswer.clear();
    EXPECT_EQ(library.UserBlockSetup(5, 2, 2, values), -1);
    EXPECT_EQ(library.UserBlockWrite(5, 2, 2, values), -1);
    EXPECT_EQ(library.UserBlockRead(5, 2, 2, read), -1);
    EXPECT_EQ(Stat(statistician, 5, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1), 3u);
    EXPECT_EQ(Stat(statistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 6u);

    // Without a buffer nothing goes out.
    RawLine::msSent.clear();
    EXPECT_EQ(library.UserBlockSetup(5, 2, 2, nullptr), -1);
    EXPECT_EQ(library.UserBlockWrite(5, 2, 2, nullptr), -1);
    EXPECT_EQ(library.UserBlockRead(5, 2, 2, nullptr), -1);
    EXPECT_TRUE(RawLine::msSent.empty());
    EXPECT_EQ(Stat(statistician, 5, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 6u);
}

// The line behind the function table is a pipe: each request puts its answer on it,
// and after the answer what a slave would put on the line after it.
struct PipeLine
{
    static int msFds[2];
    static int msFlushes;
    static std::vector<uint8_t> msAnswer;      // written to the line by each request
    static std::vector<uint8_t> msAfterAnswer; // written after it
    static bool msChecksumGood;
    static std::vector<SerialLine::SteadyClock::time_point> msSentAt; // of each request

    static int Connect(modbus_t*) { return 0; }
    static int Socket(modbus_t*) { return msFds[0]; }
    // Counts the flushes of the line's input; its output is never flushed.
    static int Flush(int aFd, int aQueue) noexcept
    {
        EXPECT_EQ(aFd, msFds[0]);
        EXPECT_EQ(aQueue, TCIFLUSH);
        ++msFlushes;
        return 0;
    }
    static int Send(modbus_t*, const uint8_t*, int aLength)
    {
        msSentAt.push_back(SerialLine::SteadyClock::now());
        std::vector<uint8_t> bytes = msAnswer;
        bytes.insert(bytes.end(), msAfterAnswer.begin(), msAfterAnswer.end());
        if (msFds[1] >= 0)
        {
            EXPECT_EQ(::write(msFds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        }
        return aLength;
    }
    // Takes the answer's bytes off the line, as libmodbus would.
    static int Receive(modbus_t*, uint8_t* apAnswer)
    {
        std::vector<uint8_t> taken(msAnswer.size());
        ssize_t read = ::read(msFds[0], taken.data(), taken.size());
        (void)read;
        if (!msChecksumGood)
        {
            errno = EMBBADCRC;
            return -1;
        }
        std::copy(msAnswer.begin(), msAnswer.end(), apAnswer);
        return static_cast<int>(msAnswer.size());
    }
    static sLibmodbusWrapperType Wrapper()
    {
        sLibmodbusWrapperType wrapper = gsLibModbusWrapper;
        wrapper.modbus_connect = &Connect;
        wrapper.modbus_get_socket = &Socket;
        wrapper.tcflush = &Flush;
        wrapper.modbus_send_raw_request = &Send;
        wrapper.modbus_receive_confirmation = &Receive;
        EXPECT_EQ(::pipe2(msFds, O_NONBLOCK | O_CLOEXEC), 0);
        msFlushes = 0;
        msAnswer = {5, 3, 4, 0, 7, 0, 7, 0xAA, 0xBB};
        msAfterAnswer.clear();
        msChecksumGood = true;
        msSentAt.clear();
        return wrapper;
    }
    static bool Empty()
    {
        struct pollfd line = {msFds[0], POLLIN, 0};
        return ::poll(&line, 1, 0) == 0;
    }
};
int PipeLine::msFds[2] = {-1, -1};
int PipeLine::msFlushes = 0;
std::vector<uint8_t> PipeLine::msAnswer;
std::vector<uint8_t> PipeLine::msAfterAnswer;
bool PipeLine::msChecksumGood = true;
std::vector<SerialLine::SteadyClock::time_point> PipeLine::msSentAt;

TEST(ModbusLibrary, TheLineIsFlushedBeforeEachRequestAndDrainedAfterEachExchange)
{
    TestSupport::LogCapture log;
    ModbusStatistician statistician;
    ModbusLibrary library(statistician, PipeLine::Wrapper());
    ASSERT_TRUE(library.Initialize("/dev/null", 38400, 'N', 8, 1, 0.25f, 2, false));
    const std::string label = std::string("[extension] ") + typeid(SerialLine*).name();

    // A second answer after the first: gone before the next request.
    PipeLine::msAfterAnswer = PipeLine::msAnswer;
    ModbusBlockResponse answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(answer.GetResponseData(), (std::vector<uint8_t>{0, 7, 0, 7}));
    EXPECT_TRUE(PipeLine::Empty());
    EXPECT_EQ(PipeLine::msFlushes, 1);
    EXPECT_EQ(log.Count("[debug] " + label + "::WaitForSilence, Discarded 9 bytes that answer no request"), 1);

    // An answer that does not match: each attempt starts on a flushed, silent line.
    PipeLine::msChecksumGood = false;
    answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorType(), MODBUS_INVALID_CHECKSUM_ERROR);
    EXPECT_TRUE(PipeLine::Empty());
    EXPECT_EQ(PipeLine::msFlushes, 1 + 3);

    // A line that never falls silent is given up on.
    PipeLine::msAfterAnswer.clear();
    PipeLine::msChecksumGood = true;
    std::atomic<bool> babbling(true);
    std::thread babbler([&]() {
        const uint8_t byte = 0x55;
        while (babbling)
        {
            if (::write(PipeLine::msFds[1], &byte, 1) != 1)
            {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    babbling = false;
    babbler.join();

    // The other end closed while waiting for the silence: the line is lost.
    ::close(PipeLine::msFds[1]);
    PipeLine::msFds[1] = -1;
    answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_NONE) << "the answer came before";
    EXPECT_TRUE(library.Line().IsLost());
    EXPECT_EQ(log.Count("[error] " + label + "::CloseLost, Serial line /dev/null lost"), 1);
    ::close(PipeLine::msFds[0]);
}

// A late answer that comes as a slave's hold-back ends is not cut by its next request:
// that one starts only once the line has been silent for the inter-frame gap.
TEST(ModbusLibrary, AfterAHoldBackTheNextRequestWaitsForTheLinesSilence)
{
    typedef SerialLine::SteadyClock Clock;
    ModbusStatistician statistician;
    ModbusLibrary library(statistician, PipeLine::Wrapper());
    ASSERT_TRUE(library.Initialize("/dev/null", 38400, 'N', 8, 1, 0.25f, 0, false));
    // No answer: a time-out, then a hold-back of 0.25 s and 256 characters (67 ms).
    const std::vector<uint8_t> answer = PipeLine::msAnswer;
    PipeLine::msAnswer.clear();
    EXPECT_EQ(library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2)).GetErrorType(), MODBUS_TIMEOUT_ERROR);
    ASSERT_FALSE(library.Line().MayAddress(5));
    const Clock::time_point holdBackEnd = library.Line().NextAddressable();

    // Its late answer drips in from shortly before the hold-back ends until after it,
    // each byte's write between two readings of the clock.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> writes;
    std::thread slave([&]() {
        const Clock::duration early = holdBackEnd - boost::chrono::milliseconds(100) - Clock::now();
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(boost::chrono::duration_cast<boost::chrono::nanoseconds>(early).count()));
        const uint8_t byte = 0x55;
        while (Clock::now() < holdBackEnd + boost::chrono::milliseconds(40))
        {
            const Clock::time_point before = Clock::now();
            EXPECT_EQ(::write(PipeLine::msFds[1], &byte, 1), 1);
            writes.emplace_back(before, Clock::now());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    PipeLine::msAnswer = answer;
    const ModbusBlockResponse read = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    slave.join();
    EXPECT_EQ(read.GetErrorSeverity(), ERROR_SEVERITY_NONE);
    EXPECT_EQ(read.GetResponseData(), (std::vector<uint8_t>{0, 7, 0, 7}));
    ASSERT_EQ(PipeLine::msSentAt.size(), 2u);
    const Clock::time_point sent = PipeLine::msSentAt[1];
    EXPECT_TRUE(sent >= holdBackEnd) << "the request went out before the hold-back ended";
    // Between the end of the hold-back and the request, the line was silent for the gap
    // at least once. Each byte came between the clock readings around its write, so the
    // longest two bytes can have been apart is from the first reading of one to the second
    // of the next. A drip that falls behind, as on a loaded machine, leaves such a pause
    // (the request may then go out, and bytes written later cannot be cut by it); a
    // request that does not wait for the silence goes out within the drip, with none.
    const Clock::duration gap = boost::chrono::microseconds(2005);
    Clock::time_point lastByteFrom = holdBackEnd;
    bool silent = false;
    for (const std::pair<Clock::time_point, Clock::time_point>& write : writes)
    {
        if (write.first >= holdBackEnd && write.second < sent)
        {
            silent = silent || write.second - lastByteFrom >= gap;
            lastByteFrom = write.first;
        }
    }
    silent = silent || sent - lastByteFrom >= gap;
    EXPECT_TRUE(silent) << "the request went out within the drip, "
                        << boost::chrono::duration_cast<boost::chrono::microseconds>(sent - holdBackEnd).count()
                        << " us after the hold-back ended";
    ::close(PipeLine::msFds[0]);
    ::close(PipeLine::msFds[1]);
}

TEST(ModbusLibrary, WithoutAnOpenContextNothingPassesForASuccess)
{
    TestSupport::LogCapture log;
    ModbusStatistician statistician;
    statistician.WakeUp();
    statistician.AddStatisticActivity(5);
    ModbusLibrary library(statistician, gsLibModbusWrapper);
    const std::string label = std::string(typeid(ModbusLibrary*).name());

    ModbusBlockResponse answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
    EXPECT_EQ(answer.GetErrorType(), MODBUS_NOT_INITIALIZED_CONNECTION_ERROR);
    EXPECT_EQ(answer.GetMainIdentifier(), 77u) << "still tied to its request";
    EXPECT_TRUE(log.Contains("[error] [extension] " + label +
                             "::PrepareOperation, Impossible to process any operation with null context."));
    EXPECT_EQ(library.BroadcastTimeSynchronisation(1), -1);
    EXPECT_TRUE(log.Contains("[error] [extension] " + label +
                             "::BroadcastTimeSynchronisation, No context to send time synchro"));

    EXPECT_FALSE(library.Initialize("/dev/null", 9600, 'X', 8, 1, 0.25f, 0, false));
    EXPECT_TRUE(log.Contains("[error] [extension] " + label + "::Initialize, Error during create modbus context."));

    // A device that cannot be opened is a line to open later by its name: its
    // exchanges fail meanwhile, each counted as failed.
    EXPECT_FALSE(library.Initialize("/nonexistent/tty", 9600, 'N', 8, 1, 0.25f, 0, false));
    EXPECT_TRUE(log.Contains("[error] [extension] " + label +
                             "::Initialize, Modbus connection failed : No such file or directory"));
    EXPECT_TRUE(library.Line().IsLost());
    answer = library.ReadHoldingRegisters(Block(TYPE_REGISTER_READ, 5, 100, 2));
    EXPECT_EQ(answer.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
    EXPECT_EQ(answer.GetErrorType(), MODBUS_NOT_INITIALIZED_CONNECTION_ERROR);
    ModbusStatistician::StatisticsAnswerType stats;
    statistician.CollectStats(5, STATS_ALL_VALUES, stats);
    EXPECT_EQ(stats[5][STATS_PRODUCT_TOTAL_FRAMES_SUM_X1], 1u) << "only the exchange on the line";
    EXPECT_EQ(stats[5][STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1], 0u);
}

} // namespace
