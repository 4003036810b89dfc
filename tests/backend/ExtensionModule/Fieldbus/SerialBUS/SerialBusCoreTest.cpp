#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusCore.h"
#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"
#include "SerialBusTestSupport.h"
#include "UtilitiesModule/ProtectedSharedQueue.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <utility>

namespace
{

using namespace ExtensionModule;
using namespace SerialBusTests;

TEST(ProtectedSharedQueue, FifoWithOptionalBound)
{
    UtilitiesModule::ProtectedSharedQueue<int> queue;
    int value = -1;
    EXPECT_FALSE(queue.GetData(value));
    EXPECT_EQ(value, -1);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(queue.SetData(i));
    }
    queue.SetSize(3);
    int extra = 3;
    EXPECT_FALSE(queue.SetData(extra)) << "full";
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(queue.IsRemainingData());
        EXPECT_TRUE(queue.GetData(value));
        EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(queue.IsRemainingData());
}

// For as long as it lives, runs an action on the logging thread at each log line that
// holds the fragment, before that thread goes on (the logger at its start-up state).
class OnLogLine
{
public:
    OnLogLine(const std::string& fragment, std::function<void()> action)
    {
        LoggingModule::LoggerManager::ResetToDefaults();
        LoggingModule::LoggerManager::GetLoggerInstance();
        LoggingModule::Logger::SetLineSink([fragment, action](int, const std::string& line) {
            if (line.find(fragment) != std::string::npos)
            {
                action();
            }
        });
    }
    ~OnLogLine()
    {
        LoggingModule::Logger::SetLineSink(LoggingModule::Logger::LineSink());
        LoggingModule::LoggerManager::ResetToDefaults();
    }
    OnLogLine(const OnLogLine&) = delete;
    OnLogLine& operator=(const OnLogLine&) = delete;
};

ModbusBlockRequest Block(eModbusRequestType type, uint64_t id, uint8_t slave, uint16_t address, uint16_t count = 1,
                         eModbusFunctionCode function = TYPE_REGISTER_READ)
{
    ModbusBlockRequest block;
    block.SetModbusIdentification(function, id, slave);
    block.SetRequestType(type);
    block.SetParameters(address, count);
    return block;
}

// A bus thread on a simulated line; answers are collected on the bus thread and
// read once it has stopped.
class BusOnLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (uint8_t slave = 1; slave <= 5; ++slave)
        {
            mLine->SetHoldingRegisters(slave, 0, std::vector<uint16_t>(600, slave));
        }
    }

    bool Open(int8_t retries = 0, float timeout = 0.25f)
    {
        return mCore.Initialize([this]() { Notified(); }, mLine.Device(), 38400, 'N', 8, 1, timeout, retries, false);
    }

    void Notified()
    {
        ++mNotifications;
        ModbusBlockResponse answer;
        while (mCore.GetResponseQptr()->GetData(answer))
        {
            mAnswers.push_back(answer);
            ++mAnswerCount;
            mGoodAnswers += answer.GetErrorSeverity() == ERROR_SEVERITY_NONE ? 1 : 0;
        }
        if (mOnNotify)
        {
            mOnNotify();
        }
    }

    void Add(ModbusBlockRequest block) { mCore.GetAddRequestQptr()->SetData(block); }

    // "slave:register" of each recorded frame, once that many frames were answered
    // (the stop would cut the last exchange short).
    std::vector<std::string> Run(size_t frames)
    {
        mCore.Activate();
        EXPECT_TRUE(mLine->WaitForFrames(frames, std::chrono::seconds(20)));
        EXPECT_TRUE(TestSupport::WaitUntil([&]() { return mAnswerCount.load() >= frames; }));
        mCore.Deactivate();
        std::vector<std::string> names;
        for (const RecordedFrame& frame : mLine->Frames())
        {
            names.push_back(std::to_string(frame.Slave()) + ":" + std::to_string(frame.Word(2)));
        }
        names.resize(std::min(names.size(), frames));
        return names;
    }

    Line mLine;
    SerialBusCore mCore;
    std::vector<ModbusBlockResponse> mAnswers; // read once the bus thread has stopped
    std::atomic<int> mNotifications{0};
    std::atomic<size_t> mAnswerCount{0};
    std::atomic<size_t> mGoodAnswers{0};
    std::function<void()> mOnNotify;
};

// The register of each of the line's first frames, at most `count`.
std::vector<uint16_t> RegistersAsked(Line& line, size_t count)
{
    std::vector<uint16_t> asked;
    for (const RecordedFrame& frame : line->Frames())
    {
        asked.push_back(frame.Word(2));
    }
    asked.resize(std::min(asked.size(), count));
    return asked;
}

// The slave receives the reads of these registers and never answers them.
void SilenceRegisters(Line& line, uint8_t slave, std::set<uint16_t> registers)
{
    ModbusSimulation::SlaveBehaviour behaviour;
    behaviour.mSilentRegisters = std::move(registers);
    line->SetBehaviour(slave, behaviour);
}

// The recorded frames to one slave (0: the broadcasts), in arrival order.
std::vector<RecordedFrame> FramesTo(Line& line, uint8_t slave)
{
    std::vector<RecordedFrame> frames;
    for (const RecordedFrame& frame : line->Frames())
    {
        if (frame.Slave() == slave)
        {
            frames.push_back(frame);
        }
    }
    return frames;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Passes a bus thread may run in that long while its line is not open: it sleeps a
// second after each; twice that, plus two, leaves room for late stamps and none
// for spinning. Counted on the time that really went by, however slow the machine.
double MaxPassesWhileClosed(double seconds) { return 2.0 + 2.0 * seconds; }

std::vector<std::string> Names(uint8_t slave, int first, int last)
{
    std::vector<std::string> names;
    for (int i = first; i <= last; ++i)
    {
        names.push_back(std::to_string(slave) + ":" + std::to_string(i));
    }
    return names;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST_F(BusOnLine, PassServesEachListUpToItsSlotsInPriorityOrder)
{
    ASSERT_TRUE(Open());
    uint64_t id = 0;
    for (int i = 0; i < 20; ++i)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_HIGH, id++, 1, static_cast<uint16_t>(i)));
    }
    for (int i = 0; i < 10; ++i)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, id++, 2, static_cast<uint16_t>(100 + i)));
    }
    for (int i = 0; i < 3; ++i)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_LOW, id++, 3, static_cast<uint16_t>(200 + i)));
    }
    ModbusBlockRequest longTime = Block(REQUEST_TYPE_LONG_TIME, id++, 4, 300);
    longTime.SetLongTimePeriod(3600000);
    Add(longTime);

    const std::vector<std::string> expected = Join({
        Names(1, 0, 15),
        Names(2, 100, 107),
        Names(3, 200, 201),
        {"4:300"}, // pass 1
        Names(1, 16, 19),
        Names(1, 0, 11),
        Names(2, 108, 109),
        Names(2, 100, 105),
        {"3:202", "3:200"}, // pass 2
        Names(1, 12, 19),
        Names(1, 0, 7), // pass 3
    });
    EXPECT_EQ(Run(expected.size()), expected);
    // One notification per answer; the stop may have cut one more exchange short.
    EXPECT_GE(mAnswers.size(), expected.size());
    EXPECT_LE(static_cast<size_t>(mNotifications.load()) - mAnswers.size(), 1u);
    ASSERT_FALSE(mAnswers.empty());
    EXPECT_EQ(mAnswers[0].GetMainIdentifier(), 0u);
    EXPECT_EQ(mAnswers[0].GetResponseData(), (std::vector<uint8_t>{0, 1}));
}

// Slave addresses of a cyclic list, in rotation order.
std::string Rotation(CyclicRequestList& list)
{
    std::string order;
    ModbusBlockRequest block;
    for (uint16_t i = 0; i < list.GetPendingRequest(); ++i)
    {
        list.GetNextRequest(block);
        order += static_cast<char>('A' + block.GetModbusIdentifier() - 1);
    }
    return order;
}

TEST(CyclicRequestList, SpreadsBlocksBySlave)
{
    struct Case
    {
        const char* mArrivals;
        const char* mOrder;
    };
    const std::vector<Case> cases = {
        {"ABAC", "ACBA"}, // C added to A B A
        {"ABAA", "ABAA"}, // A added to A B A
        {"AABCA", "ACABA"},
        {"AAAB", "ABAA"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mArrivals);
        CyclicRequestList list(16);
        uint64_t id = 0;
        for (const char* slave = c.mArrivals; *slave != 0; ++slave)
        {
            ModbusBlockRequest block = Block(REQUEST_TYPE_CYCLIC_HIGH, id++, static_cast<uint8_t>(*slave - 'A' + 1), 0);
            list.AddRequest(block);
        }
        EXPECT_EQ(Rotation(list), c.mOrder);
    }

    // A withdrawal restarts the rotation at the first entry, found or not.
    CyclicRequestList list(16);
    for (uint64_t id = 0; id < 3; ++id)
    {
        ModbusBlockRequest block = Block(REQUEST_TYPE_CYCLIC_HIGH, id, static_cast<uint8_t>(id + 1), 0);
        list.AddRequest(block);
    }
    ModbusBlockRequest block;
    list.GetNextRequest(block);
    list.GetNextRequest(block);
    uint64_t unknown = 99;
    uint8_t slave = 0;
    EXPECT_FALSE(list.RemoveRequest(unknown, slave));
    list.GetNextRequest(block);
    EXPECT_EQ(block.GetMainIdentifier(), 0u);
    uint64_t second = 1;
    EXPECT_TRUE(list.RemoveRequest(second, slave));
    EXPECT_EQ(slave, 2);
    EXPECT_EQ(list.GetPendingRequest(), 2u);
}

TEST_F(BusOnLine, OneShotBlocksSlipInAfterEachScheduledBlock)
{
    ASSERT_TRUE(Open());
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 0, 1, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 1, 1, 1));
    for (int i = 0; i < 6; ++i)
    {
        Add(Block(REQUEST_TYPE_INSTANTANEOUS, 10 + i, 2, static_cast<uint16_t>(10 + i)));
    }
    EXPECT_EQ(Run(10), Join({{"1:0"}, Names(2, 10, 13), {"1:1"}, Names(2, 14, 15), {"1:0", "1:1"}}));
}

TEST_F(BusOnLine, OneShotBlocksAloneRunWithoutWaitingForTheLists)
{
    ASSERT_TRUE(Open());
    for (int i = 0; i < 9; ++i)
    {
        Add(Block(REQUEST_TYPE_INSTANTANEOUS, i, 2, static_cast<uint16_t>(i)));
    }
    EXPECT_EQ(Run(9), Names(2, 0, 8));
    EXPECT_EQ(mAnswers.size(), 9u);
}

TEST_F(BusOnLine, BlocksQueuedDuringAPass)
{
    ASSERT_TRUE(Open());
    for (int i = 0; i < 6; ++i)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_HIGH, i, 1, static_cast<uint16_t>(i)));
    }
    int frames = 0;
    mOnNotify = [&]() {
        if (++frames == 1)
        {
            // Queued while the first block of the pass runs.
            ModbusBlockRequest cyclic = Block(REQUEST_TYPE_CYCLIC_HIGH, 20, 1, 99);
            mCore.GetAddRequestQptr()->SetData(cyclic);
            ModbusBlockRequest oneShot = Block(REQUEST_TYPE_INSTANTANEOUS, 21, 2, 50);
            mCore.GetAddRequestQptr()->SetData(oneShot);
        }
    };
    // The one-shot block goes right after the running one; the cyclic one joins its
    // list at the start of the next pass.
    const std::vector<std::string> expected = Join({{"1:0", "2:50"}, Names(1, 1, 5), Names(1, 0, 5), {"1:99"}});
    EXPECT_EQ(Run(expected.size()), expected);
}

TEST_F(BusOnLine, LongPeriodBlocksRunWhenDue)
{
    ASSERT_TRUE(Open());
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 0, 1, 0));
    ModbusBlockRequest first = Block(REQUEST_TYPE_LONG_TIME, 1, 4, 1);
    first.SetLongTimePeriod(300);
    ModbusBlockRequest second = Block(REQUEST_TYPE_LONG_TIME, 2, 4, 2);
    second.SetLongTimePeriod(300);
    Add(first);
    Add(second);
    const auto longFramesSoFar = [this]() {
        std::vector<std::pair<uint16_t, ModbusSimulation::Clock::time_point>> frames;
        for (const RecordedFrame& frame : mLine->Frames())
        {
            if (frame.Slave() == 4)
            {
                frames.emplace_back(frame.Word(2), frame.mArrival);
            }
        }
        return frames;
    };
    const auto start = std::chrono::steady_clock::now();
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return longFramesSoFar().size() >= 4; }));
    mCore.Deactivate();
    const double elapsed = SecondsSince(start);

    const auto longFrames = longFramesSoFar();
    ASSERT_GE(longFrames.size(), 4u);
    // Both blocks once at the start, then once per period, however many passes ran.
    EXPECT_LE(longFrames.size(), 2 * (1 + static_cast<size_t>(elapsed / 0.3)));
    for (size_t i = 0; i < longFrames.size(); ++i)
    {
        EXPECT_EQ(longFrames[i].first, i % 2 == 0 ? 1 : 2) << "same period, kept in order";
        if (i >= 2)
        {
            // An arrival stamp may come late by a scheduling delay of the simulator; a
            // pass takes about 2 ms, so half the period still tells the two apart.
            EXPECT_GE(Micros(longFrames[i].second - longFrames[i - 2].second), 150000) << "once per period";
        }
    }
    EXPECT_EQ(mLine->Frames().at(1).Slave(), 4) << "due in the pass it was added";
}

TEST_F(BusOnLine, WithdrawalsRemoveBlocksAndRestartTheRotation)
{
    ASSERT_TRUE(Open());
    TestSupport::LogCapture log;
    for (int i = 0; i < 20; ++i)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_HIGH, i, 1, static_cast<uint16_t>(i)));
    }
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 50, 2, 50));
    int frames = 0;
    mOnNotify = [&]() {
        // At the end of pass 1: withdraw block 3 and an identifier nobody holds.
        if (++frames == 17)
        {
            uint64_t withdrawn = 3;
            mCore.GetRemoveRequestQptr()->SetData(withdrawn);
            uint64_t unknown = 12345;
            mCore.GetRemoveRequestQptr()->SetData(unknown);
        }
    };
    const std::vector<std::string> expected = Join({{"1:0", "2:50"}, Names(1, 1, 15), Names(1, 0, 2), Names(1, 4, 16)});
    EXPECT_EQ(Run(expected.size()), expected);
    EXPECT_EQ(log.Count(std::string("[error] [extension] ") + typeid(SerialBusCore*).name() +
                        "::RemoveRequestOnCorrespondingList, request not exist : 12345"),
              1);
}

TEST_F(BusOnLine, BlocksWithoutATransaction)
{
    FixedTimeZone zone("UTC-1");
    ASSERT_TRUE(Open());
    mCore.SetClock([]() { return MarchFirstElevenUtc(); });
    TestSupport::LogCapture log;
    const std::string label = std::string("[error] [extension] ") + typeid(SerialBusCore*).name();

    Add(Block(static_cast<eModbusRequestType>(5), 1, 1, 0));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 2, 1, 1, 3, TYPE_IDENTIFICATION));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 3, 1, 200, 1, TYPE_TIME_WRITE));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 4, 1, 200, 2, TYPE_SINGLE_REGISTER_WRITE));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 5, 1, 200, 6, TYPE_TIME_WRITE));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 6, 1, 300, 2, TYPE_REGISTER_READ));
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return mAnswerCount.load() >= 5; }));
    mCore.Deactivate();

    EXPECT_EQ(log.Count(label + "::AddRequestOnCorrespondingList, Frame type is unknown !"), 1);
    EXPECT_EQ(log.Count(label + "::SendModbusRequest, Unknown type of modbus function !"), 1);
    EXPECT_EQ(log.Count(label + "::SendModbusRequest, Len of write data doesn't match with fuction code !"), 2);
    const std::vector<std::string> frames = mLine.Hex();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 56), "01 10 00 C8 00 06 0C 00 01 00 03 00 1A 00 0C 00 00 00 00")
        << "day, month, year - 2000, hour, minute, second in local time";
    // A block that cannot go out is answered at once, as failed: whoever waits for it
    // is answered.
    struct Expected
    {
        uint64_t mIdentifier;
        eModbusFunctionCode mFunction;
        eErrorSeverity mSeverity;
    };
    const std::vector<Expected> expected = {
        {2, TYPE_IDENTIFICATION, ERROR_SEVERITY_ERROR},        {3, TYPE_TIME_WRITE, ERROR_SEVERITY_ERROR},
        {4, TYPE_SINGLE_REGISTER_WRITE, ERROR_SEVERITY_ERROR}, {5, TYPE_TIME_WRITE, ERROR_SEVERITY_NONE},
        {6, TYPE_REGISTER_READ, ERROR_SEVERITY_NONE},
    };
    ASSERT_EQ(mAnswers.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(mAnswers[i].GetMainIdentifier(), expected[i].mIdentifier);
        EXPECT_EQ(mAnswers[i].GetModbusFunctionCode(), expected[i].mFunction);
        EXPECT_EQ(mAnswers[i].GetModbusIdentifier(), 1);
        EXPECT_EQ(mAnswers[i].GetRequestType(), REQUEST_TYPE_INSTANTANEOUS);
        EXPECT_EQ(mAnswers[i].GetErrorSeverity(), expected[i].mSeverity);
    }
    EXPECT_EQ(mNotifications.load(), 5) << "one notification per block taken from a list";
}

TEST_F(BusOnLine, StatisticsCountScheduledExchanges)
{
    FixedTimeZone zone("UTC-1");
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(3, silent);
    std::map<int, IStatisticRecord::StatisticRecordType> stats;
    // Running before the line is open: errors, not successes, nothing counted, no spinning.
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 0, 1, 0));
    const auto start = std::chrono::steady_clock::now();
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return mCore.GetResponseQptr()->IsRemainingData(); }));
    mCore.Deactivate();
    const double elapsed = SecondsSince(start);
    std::vector<ModbusBlockResponse> early;
    ModbusBlockResponse answer;
    while (mCore.GetResponseQptr()->GetData(answer))
    {
        early.push_back(answer);
    }
    ASSERT_FALSE(early.empty());
    EXPECT_LE(early.size(), MaxPassesWhileClosed(elapsed)) << "a pass without an open line waits";
    for (const ModbusBlockResponse& one : early)
    {
        EXPECT_EQ(one.GetErrorSeverity(), ERROR_SEVERITY_ERROR);
        EXPECT_EQ(one.GetErrorType(), MODBUS_NOT_INITIALIZED_CONNECTION_ERROR);
    }
    EXPECT_TRUE(mCore.GetStatistics(stats, 0, STATS_ALL_VALUES));
    EXPECT_TRUE(stats.empty()) << "not counted before the line is initialised";
    EXPECT_TRUE(mLine->Frames().empty());

    ASSERT_TRUE(Open(1, 0.25f));
    mCore.SetClock([]() { return MarchFirstElevenUtc(); });
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 1, 2, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_LOW, 2, 3, 0));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 3, 4, 0)); // slave 4 has no record: not counted
    ModbusBlockRequest sync = Block(REQUEST_TYPE_LONG_TIME, 4, 0, 0, 0, TYPE_TIME_SYNC);
    sync.SetLongTimePeriod(600000);
    Add(sync);
    // Pass: 1 (+ the one-shot), 2, 3 twice (silent, one retry), broadcast; then 1 and 2
    // until slave 3 may be addressed again, and 3 twice.
    std::atomic<int> timeouts{0};
    mOnNotify = [&]() {
        timeouts = static_cast<int>(std::count_if(mAnswers.begin(), mAnswers.end(), [](const ModbusBlockResponse& a) {
            return a.GetModbusIdentifier() == 3;
        }));
    };
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return timeouts.load() >= 2; }));
    mCore.Deactivate();
    const size_t slaveTwoAnswers = static_cast<size_t>(std::count_if(
        mAnswers.begin(), mAnswers.end(), [](const ModbusBlockResponse& a) { return a.GetModbusIdentifier() == 2; }));

    stats.clear();
    mCore.GetStatistics(stats, 0, STATS_ALL_VALUES);
    ASSERT_EQ(stats.size(), 2u) << "slaves 2 and 3: slave 1 was added while asleep";
    EXPECT_EQ(stats[2][STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1], 1u);
    EXPECT_EQ(stats[2][STATS_PRODUCT_OK_FRAMES_SUM_X1], slaveTwoAnswers);
    EXPECT_EQ(stats[3][STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1], 2u);
    EXPECT_EQ(stats[3][STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1], 2u);
    EXPECT_EQ(stats[3][STATS_PRODUCT_COM_FAILED_BY_TIMEOUT_RATIO_X1000], 100000u);
    EXPECT_GE(stats[3][STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000], 500000u) << "two attempts of 0.25 s";

    stats.clear();
    mCore.GetStatistics(stats, -1, STATS_ALL_VALUES);
    EXPECT_EQ(stats[-1][STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1], 3u) << "normal, low and the time synchronisation";
    EXPECT_EQ(stats[-1][STATS_PRODUCT_OK_FRAMES_SUM_X1], slaveTwoAnswers + 1) << "slave 2 and the broadcast";
    EXPECT_EQ(stats[-1][STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1], 2u);
    stats.clear();
    mCore.GetStatistics(stats, 4, STATS_ALL_VALUES);
    EXPECT_TRUE(stats.empty());
    EXPECT_TRUE(mCore.ResetStatistics(3));
    EXPECT_FALSE(mCore.ResetStatistics(4));
    stats.clear();
    mCore.GetStatistics(stats, 3, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1);
    EXPECT_EQ(stats[3][STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1], 0u);

    const std::vector<RecordedFrame> frames = mLine->Frames();
    const auto broadcast =
        std::find_if(frames.begin(), frames.end(), [](const RecordedFrame& f) { return f.Slave() == 0; });
    ASSERT_NE(broadcast, frames.end());
    EXPECT_EQ(ToHex(broadcast->mBytes).substr(0, 23), "00 41 7A 5C 31 36 E6 C0");
}

TEST_F(BusOnLine, ALostLineIsReopenedByItsNameWithoutSpinning)
{
    PortName port(mLine.Device());
    ASSERT_TRUE(mCore.Initialize([this]() { Notified(); }, port.Path(), 38400, 'N', 8, 1, 0.25f, 0, false));
    TestSupport::LogCapture log;
    const std::string label = std::string("[extension] ") + typeid(SerialLine*).name();
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 0, 1, 0));
    mCore.Activate();
    ASSERT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(20)));

    mLine->Stop();
    port.Remove();
    ASSERT_TRUE(TestSupport::WaitUntil([&]() { return log.Contains("::CloseLost, Serial line"); }));
    mLine->ClearFrames();
    const auto lost = std::chrono::steady_clock::now();
    const int atLoss = mNotifications.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int passes = mNotifications.load() - atLoss;
    EXPECT_LE(passes, MaxPassesWhileClosed(SecondsSince(lost)))
        << "about one pass a second while the port is closed, not hundreds";

    std::string error;
    ASSERT_TRUE(mLine->Start(error)) << error;
    port.PointAt(mLine.Device());
    EXPECT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(30))) << "polling resumes once the port is reopened";
    const size_t good = mGoodAnswers.load();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return mGoodAnswers.load() > good; }));
    mCore.Deactivate();
    EXPECT_EQ(log.Count("[error] " + label + "::CloseLost, Serial line " + port.Path() + " lost"), 1);
    EXPECT_EQ(log.Count("[info] " + label + "::ReopenIfDue, Serial line " + port.Path() + " reopened"), 1);
    const auto last = std::find_if(mAnswers.rbegin(), mAnswers.rend(), [](const ModbusBlockResponse& a) {
        return a.GetErrorSeverity() == ERROR_SEVERITY_NONE;
    });
    ASSERT_NE(last, mAnswers.rend());
    EXPECT_EQ(last->GetResponseData(), (std::vector<uint8_t>{0, 1}));
}

TEST_F(BusOnLine, StopsWhileIdleAndResumesItsLists)
{
    ASSERT_TRUE(Open());
    mCore.Activate();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    mCore.Deactivate();
    EXPECT_TRUE(mLine->Frames().empty());
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 0, 1, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 1, 1, 1));
    EXPECT_EQ(Run(3), (std::vector<std::string>{"1:0", "1:1", "1:0"}));
    mLine->ClearFrames();
    EXPECT_EQ(Run(2).size(), 2u) << "lists kept across a stop";
}

// A read answer names no register: after a time-out the slave gets no request until
// its late answer has had its time (the response time-out again); the other slaves go
// on meanwhile, and a one-shot request for it waits, in its order.
TEST_F(BusOnLine, ASlaveThatTimedOutWaitsWhileTheOthersGoOn)
{
    ASSERT_TRUE(Open(0, 0.5f));
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(3, silent);
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 0, 3, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_HIGH, 1, 1, 0));
    std::atomic<bool> queued{false};
    mOnNotify = [&]() {
        if (!queued && !mAnswers.empty() && mAnswers.back().GetModbusIdentifier() == 3)
        {
            // Right after its time-out: the first goes at once, the second waits.
            queued = true;
            ModbusBlockRequest other = Block(REQUEST_TYPE_INSTANTANEOUS, 10, 2, 7);
            mCore.GetAddRequestQptr()->SetData(other);
            ModbusBlockRequest waiting = Block(REQUEST_TYPE_INSTANTANEOUS, 11, 3, 7);
            mCore.GetAddRequestQptr()->SetData(waiting);
        }
    };
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return FramesTo(mLine, 3).size() >= 4; }));
    const std::vector<RecordedFrame> all = mLine->Frames();
    mCore.Deactivate();

    std::vector<RecordedFrame> three;
    std::copy_if(all.begin(), all.end(), std::back_inserter(three),
                 [](const RecordedFrame& f) { return f.Slave() == 3; });
    ASSERT_GE(three.size(), 4u);
    EXPECT_EQ(three[1].Word(2), 7) << "the one-shot request first, once slave 3 may be addressed";
    for (size_t i = 1; i < three.size(); ++i)
    {
        // The time-out and the wait after it, 1 s: more than 0.75 s even when the
        // simulator read the earlier frame late.
        EXPECT_GE(Micros(three[i].mArrival - three[i - 1].mArrival), 750000.0) << i;
        const size_t others = static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const RecordedFrame& f) {
            return f.Slave() == 1 && f.mArrival > three[i - 1].mArrival && f.mArrival < three[i].mArrival;
        }));
        EXPECT_GE(others, 2u) << "slave 1 is polled meanwhile";
    }
    const auto two = std::find_if(all.begin(), all.end(), [](const RecordedFrame& f) { return f.Slave() == 2; });
    ASSERT_NE(two, all.end());
    EXPECT_LT(two->mArrival, three[1].mArrival) << "the other slave's one-shot request did not wait";
}

// A hold-back delays a slave's cyclic blocks but never reorders them: the block whose
// turn was passed over goes first, in its list or in another, so each answering block is
// read once a round (one time-out, one hold-back and the other exchanges) and a dead
// slave's blocks each time out in turn, whatever their priorities.
TEST(SerialBusCore, ASlaveHeldBackKeepsTheTurnsOfItsBlocks)
{
    const std::vector<eModbusRequestType> six(6, REQUEST_TYPE_CYCLIC_NORMAL);
    const std::vector<eModbusRequestType> priorities = {REQUEST_TYPE_CYCLIC_HIGH, REQUEST_TYPE_CYCLIC_NORMAL,
                                                        REQUEST_TYPE_CYCLIC_LOW};
    struct Case
    {
        const char* mName;
        std::vector<eModbusRequestType> mLists; // of the block on register 0, 1, ...
        std::set<uint16_t> mSilent;
        size_t mFrames;
    };
    const std::vector<Case> cases = {
        {"one silent register among six", six, {2}, 18},
        {"a dead slave", six, {0, 1, 2, 3, 4, 5}, 12},
        {"a silent register of high priority", priorities, {0}, 9},
        {"a dead slave with blocks of every priority", priorities, {0, 1, 2}, 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        const uint16_t blocks = static_cast<uint16_t>(c.mLists.size());
        Line line;
        line->SetHoldingRegisters(1, 0, std::vector<uint16_t>(blocks, 1));
        SilenceRegisters(line, 1, c.mSilent);
        SerialBusCore core;
        ASSERT_TRUE(core.Initialize(
            [&core]() {
                ModbusBlockResponse answer;
                while (core.GetResponseQptr()->GetData(answer))
                {
                }
            },
            line.Device(), 38400, 'N', 8, 1, 0.1f, 0, false));
        for (uint16_t reg = 0; reg < blocks; ++reg)
        {
            ModbusBlockRequest block = Block(c.mLists[reg], reg, 1, reg);
            core.GetAddRequestQptr()->SetData(block);
        }
        core.Activate();
        EXPECT_TRUE(line->WaitForFrames(c.mFrames, std::chrono::seconds(30)));
        core.Deactivate();

        const std::vector<uint16_t> asked = RegistersAsked(line, c.mFrames);
        std::vector<uint16_t> rounds;
        for (size_t i = 0; i < c.mFrames; ++i)
        {
            rounds.push_back(static_cast<uint16_t>(i % blocks));
        }
        EXPECT_EQ(asked, rounds);
    }
}

// A failing request pays for its own failure: after a one-shot or long-period block held
// its slave back, each of the slave's cyclic blocks is read once before its next one, so
// one that keeps failing costs its own turns, not the meter's values, and every block of
// a dead meter times out in turn.
TEST(SerialBusCore, AFailingRequestCostsItsOwnTurnsNotTheMetersValues)
{
    // The failing blocks read registers 50, 51, ...
    const std::set<uint16_t> failingRegisters = {50, 51, 52, 53};
    const std::set<uint16_t> deadMeter = {0, 1, 2, 3, 4, 5, 50, 51, 52, 53};
    struct Case
    {
        const char* mName;
        int8_t mRetries;
        std::set<uint16_t> mSilent; // registers slave 1 never answers
        eModbusRequestType mType;   // of the failing blocks
        size_t mQueued;             // failing blocks queued at the start
        bool mAgainWhenAnswered;    // each answer queues the next, up to `failing`
        bool mPausedAfterFailure;   // the bus thread stops a while as it logs each failure
    };
    const size_t failing = 4;
    const std::vector<Case> cases = {
        {"one-shots waiting", 0, failingRegisters, REQUEST_TYPE_INSTANTANEOUS, failing, false, false},
        {"a one-shot queued again as soon as it is answered", 0, failingRegisters, REQUEST_TYPE_INSTANTANEOUS, 1, true,
         false},
        {"one-shots with two retries", 2, failingRegisters, REQUEST_TYPE_INSTANTANEOUS, failing, false, false},
        {"long-period blocks", 0, failingRegisters, REQUEST_TYPE_LONG_TIME, failing, false, false},
        {"a dead meter", 0, deadMeter, REQUEST_TYPE_INSTANTANEOUS, 3, false, false},
        {"one-shots waiting, the bus thread paused after each failure", 0, failingRegisters, REQUEST_TYPE_INSTANTANEOUS,
         failing, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mName);
        // Longer than the slave's hold-back (0.17 s): once the bus thread goes on, the
        // slave may be addressed again, yet the failure has cost it its round.
        std::unique_ptr<OnLogLine> pause;
        if (c.mPausedAfterFailure)
        {
            pause.reset(new OnLogLine("::ReadHoldingRegisters, Read register on modbus return an error",
                                      []() { std::this_thread::sleep_for(std::chrono::milliseconds(400)); }));
        }
        Line line;
        line->SetHoldingRegisters(1, 0, std::vector<uint16_t>(6, 1));
        line->SetHoldingRegisters(2, 0, std::vector<uint16_t>(6, 2));
        SilenceRegisters(line, 1, c.mSilent);
        SerialBusCore core;
        const size_t wanted = c.mAgainWhenAnswered ? failing : c.mQueued;
        std::atomic<size_t> failed{0};
        uint64_t next = 100; // bus thread only once it runs
        const auto queueFailing = [&]() {
            ModbusBlockRequest block = Block(c.mType, next, 1, static_cast<uint16_t>(50 + next - 100));
            block.SetLongTimePeriod(3600000); // due once
            ++next;
            core.GetAddRequestQptr()->SetData(block);
        };
        ASSERT_TRUE(core.Initialize(
            [&]() {
                ModbusBlockResponse answer;
                while (core.GetResponseQptr()->GetData(answer))
                {
                    if (answer.GetMainIdentifier() >= 100)
                    {
                        ++failed;
                        if (c.mAgainWhenAnswered && next < 100 + failing)
                        {
                            queueFailing();
                        }
                    }
                }
            },
            line.Device(), 38400, 'N', 8, 1, 0.1f, c.mRetries, false));
        for (uint16_t reg = 0; reg < 6; ++reg)
        {
            ModbusBlockRequest mine = Block(REQUEST_TYPE_CYCLIC_NORMAL, reg, 1, reg);
            core.GetAddRequestQptr()->SetData(mine);
        }
        for (uint16_t reg = 0; reg < 2; ++reg)
        {
            ModbusBlockRequest other = Block(REQUEST_TYPE_CYCLIC_NORMAL, 10 + reg, 2, reg);
            core.GetAddRequestQptr()->SetData(other);
        }
        for (size_t i = 0; i < c.mQueued; ++i)
        {
            queueFailing();
        }
        core.Activate();
        EXPECT_TRUE(TestSupport::WaitUntil([&]() { return failed.load() >= wanted; }, std::chrono::seconds(60)));
        core.Deactivate();
        EXPECT_EQ(failed.load(), wanted) << "every one answered";

        // Slave 1's cyclic reads after each exchange of a failing block (each on a register
        // of its own; the attempts of one exchange go back to back).
        std::vector<std::multiset<uint16_t>> between;
        uint16_t failingRegister = 0;
        for (const RecordedFrame& frame : line->Frames())
        {
            if (frame.Slave() != 1)
            {
                continue;
            }
            if (frame.Word(2) < 50)
            {
                failingRegister = 0;
                if (!between.empty())
                {
                    between.back().insert(frame.Word(2));
                }
            }
            else if (frame.Word(2) != failingRegister)
            {
                failingRegister = frame.Word(2);
                between.emplace_back();
            }
        }
        ASSERT_EQ(between.size(), wanted);
        between.pop_back(); // after the last one: cut by the stop
        for (size_t i = 0; i < between.size(); ++i)
        {
            EXPECT_EQ(between[i], (std::multiset<uint16_t>{0, 1, 2, 3, 4, 5})) << "after failing exchange " << i;
        }
    }
}

// A block refused before any frame touches no line: it is answered at once, even while
// its slave owes its cyclic blocks a round after a failure, which its next request
// that goes out on the line waits for.
TEST_F(BusOnLine, ABlockRefusedBeforeAnyFrameIsAnsweredAtOnce)
{
    TestSupport::LogCapture log;
    SilenceRegisters(mLine, 1, {50});
    ASSERT_TRUE(Open(0, 0.1f));
    for (uint16_t reg = 0; reg < 6; ++reg)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, reg, 1, reg));
    }
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 10, 2, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 11, 2, 1));
    const uint64_t failing = 100;
    const uint64_t read = 200;
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, failing, 1, 50));
    struct Refused
    {
        eModbusFunctionCode mFunction;
        uint16_t mCount;
    };
    const std::vector<Refused> refused = {
        {TYPE_TIME_WRITE, 1},
        {TYPE_SINGLE_REGISTER_WRITE, 2},
        {TYPE_MULTIPLE_REGISTER_WRITE, 1},
        {TYPE_IDENTIFICATION, 3},
        {TYPE_DIAGNOSTIC, 1},
    };
    const auto cyclicReadsOfSlaveOne = [this]() {
        const std::vector<RecordedFrame> frames = FramesTo(mLine, 1);
        return std::count_if(frames.begin(), frames.end(), [](const RecordedFrame& f) { return f.Word(2) < 50; });
    };
    // By main identifier: slave 1's cyclic reads from its failure to the answer (bus
    // thread only while it runs).
    long atFailure = -1;
    std::map<uint64_t, long> readsBefore;
    std::atomic<bool> readAnswered{false};
    mOnNotify = [&]() {
        const uint64_t identifier = mAnswers.empty() ? 0 : mAnswers.back().GetMainIdentifier();
        if (identifier == failing && atFailure < 0)
        {
            // Right after the failure: the refused blocks, then a read.
            atFailure = cyclicReadsOfSlaveOne();
            for (size_t i = 0; i < refused.size(); ++i)
            {
                ModbusBlockRequest block =
                    Block(REQUEST_TYPE_INSTANTANEOUS, read + 1 + i, 1, 200, refused[i].mCount, refused[i].mFunction);
                mCore.GetAddRequestQptr()->SetData(block);
            }
            ModbusBlockRequest next = Block(REQUEST_TYPE_INSTANTANEOUS, read, 1, 7);
            mCore.GetAddRequestQptr()->SetData(next);
        }
        else if (identifier >= read && readsBefore.count(identifier) == 0)
        {
            readsBefore[identifier] = cyclicReadsOfSlaveOne() - atFailure;
            readAnswered = readAnswered || identifier == read;
        }
    };
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return readAnswered.load(); }));
    mCore.Deactivate();

    ASSERT_EQ(readsBefore.count(read), 1u);
    EXPECT_GE(readsBefore[read], 6) << "the read that goes out waits for the round";
    for (size_t i = 0; i < refused.size(); ++i)
    {
        SCOPED_TRACE(refused[i].mFunction);
        const uint64_t identifier = read + 1 + i;
        ASSERT_EQ(readsBefore.count(identifier), 1u);
        EXPECT_LT(readsBefore[identifier], 6) << "waited for the round";
        const auto answer = std::find_if(mAnswers.begin(), mAnswers.end(), [identifier](const ModbusBlockResponse& a) {
            return a.GetMainIdentifier() == identifier;
        });
        ASSERT_NE(answer, mAnswers.end());
        EXPECT_EQ(answer->GetErrorSeverity(), ERROR_SEVERITY_ERROR);
    }
    const std::string label = std::string("[error] [extension] ") + typeid(SerialBusCore*).name();
    EXPECT_EQ(log.Count(label + "::SendModbusRequest, Len of write data doesn't match with fuction code !"), 3);
    EXPECT_EQ(log.Count(label + "::SendModbusRequest, Unknown type of modbus function !"), 2);
}

// A withdrawal restarts the cyclic lists: when one comes every pass, the blocks past a
// list's first slots are never reached. A slave whose cyclic blocks sit there owes them
// no round it cannot give: its next one-shot request still goes out.
TEST_F(BusOnLine, ARoundEndsWhenTheListsNeverReachItsSlave)
{
    TestSupport::LogCapture log;
    SilenceRegisters(mLine, 1, {50});
    for (uint8_t slave = 6; slave <= 10; ++slave)
    {
        mLine->SetHoldingRegisters(slave, 0, {slave});
    }
    ASSERT_TRUE(Open(0, 0.1f));
    // One block each: slave 2, then slave 1, then slaves 3 to 10, each put in before the
    // one before it: [2, 10, 9, ..., 3, 1], slave 1 past the 8 slots.
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 2, 2, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 1, 1, 0));
    for (uint8_t slave = 3; slave <= 10; ++slave)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, slave, slave, 0));
    }
    const uint64_t failing = 100;
    const uint64_t next = 101;
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, failing, 1, 50));
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, next, 1, 7));
    std::atomic<bool> nextAnswered{false};
    mOnNotify = [&]() {
        // A withdrawal at the start of every pass, as of a product deleted and added again.
        uint64_t nobody = 999;
        mCore.GetRemoveRequestQptr()->SetData(nobody);
        nextAnswered = nextAnswered || (!mAnswers.empty() && mAnswers.back().GetMainIdentifier() == next);
    };
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return nextAnswered.load(); })) << "slave 1's one-shot never went out";
    mCore.Deactivate();
    const std::vector<RecordedFrame> toOne = FramesTo(mLine, 1);
    EXPECT_TRUE(std::none_of(toOne.begin(), toOne.end(), [](const RecordedFrame& f) { return f.Word(2) == 0; }))
        << "slave 1's cyclic block was reached";
}

// A withdrawal now and then restarts the lists: the passes before it do not count
// towards the round, which still gives the slave's read its turn before its next
// one-shot request.
TEST_F(BusOnLine, AWithdrawalDoesNotCutARoundShort)
{
    SilenceRegisters(mLine, 1, {50});
    ASSERT_TRUE(Open(0, 0.1f));
    // Slave 2, then slave 1, then 22 blocks of slaves 3 and 4 in turn, each put in
    // after slave 2: [2, X22, ..., X1, 1], slave 1 last of 24, 8 to a pass.
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 2, 2, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 1, 1, 0));
    for (uint16_t k = 1; k <= 22; ++k)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 100 + k, static_cast<uint8_t>(3 + k % 2), k));
    }
    const uint64_t failing = 200;
    const uint64_t next = 201;
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, failing, 1, 50)); // right after the first block
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, next, 1, 7));
    const uint64_t lastOfSecondPass = 100 + 8; // X8, at 15
    size_t seen = 0;
    bool withdrawn = false;
    std::atomic<bool> nextAnswered{false};
    mOnNotify = [&]() {
        for (; seen < mAnswers.size(); ++seen)
        {
            const uint64_t id = mAnswers[seen].GetMainIdentifier();
            if (id == lastOfSecondPass && !withdrawn)
            {
                withdrawn = true;
                uint64_t nobody = 999; // restarts the lists all the same
                mCore.GetRemoveRequestQptr()->SetData(nobody);
            }
            nextAnswered = nextAnswered || id == next;
        }
    };
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil([&]() { return nextAnswered.load(); }));
    mCore.Deactivate();
    std::vector<uint16_t> toOne;
    for (const RecordedFrame& frame : FramesTo(mLine, 1))
    {
        toOne.push_back(frame.Word(2));
    }
    toOne.resize(std::min<size_t>(toOne.size(), 3));
    EXPECT_EQ(toOne, (std::vector<uint16_t>{50, 0, 7})) << "the one-shot went before the read it owed a round";
}

// A broadcast goes to every slave: it waits until no slave is held back, so it never
// meets a late answer on the line, and carries the time it goes out at.
TEST_F(BusOnLine, TheTimeBroadcastWaitsForEveryLateAnswer)
{
    // 9600 baud: a slave held back waits 0.25 s and the time of 256 characters, 0.27 s.
    ASSERT_TRUE(mCore.Initialize([this]() { Notified(); }, mLine.Device(), 9600, 'N', 8, 1, 0.25f, 0, false));
    ModbusSimulation::SlaveBehaviour late;
    late.mKeepLateAnswers = true;
    late.mDelay = std::chrono::milliseconds(350);
    mLine->SetBehaviour(2, late);
    std::vector<ModbusSimulation::Clock::time_point> timeRead; // bus thread only while it runs
    mCore.SetClock([&timeRead]() {
        timeRead.push_back(ModbusSimulation::Clock::now());
        return std::time(nullptr);
    });
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 0, 1, 0));
    Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 1, 2, 0));
    const size_t broadcasts = 5;
    size_t queued = 0;
    size_t seen = 0;
    std::vector<ModbusSimulation::Clock::time_point> holdBackEnds; // bus thread only while it runs
    mOnNotify = [&]() {
        // Right after each of slave 2's time-outs.
        const bool timedOut = mAnswers.size() != seen && mAnswers.back().GetModbusIdentifier() == 2 &&
                              mAnswers.back().GetErrorType() == MODBUS_TIMEOUT_ERROR;
        seen = mAnswers.size();
        if (timedOut && queued < broadcasts)
        {
            // Slave 2 alone is held back.
            holdBackEnds.push_back(OnSimulatorClock(mCore.Line().NextAddressable()));
            ModbusBlockRequest sync = Block(REQUEST_TYPE_INSTANTANEOUS, 100 + queued++, 0, 0, 0, TYPE_TIME_SYNC);
            mCore.GetAddRequestQptr()->SetData(sync);
        }
    };
    mCore.Activate();
    EXPECT_TRUE(
        TestSupport::WaitUntil([&]() { return FramesTo(mLine, 0).size() >= broadcasts; }, std::chrono::seconds(60)));
    mCore.Deactivate();

    const std::vector<RecordedFrame> toTwo = FramesTo(mLine, 2);
    const std::vector<RecordedFrame> synchronised = FramesTo(mLine, 0);
    ASSERT_EQ(synchronised.size(), broadcasts);
    ASSERT_EQ(timeRead.size(), broadcasts);
    ASSERT_EQ(holdBackEnds.size(), broadcasts);
    // A late answer sent before the hold-back ended, however slowly the machine ran.
    size_t lateWithinHoldBack = 0;
    for (size_t i = 0; i < broadcasts; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_TRUE(timeRead[i] >= holdBackEnds[i])
            << "the time read " << Micros(holdBackEnds[i] - timeRead[i]) << " us before the hold-back ended";
        EXPECT_TRUE(synchronised[i].mArrival >= holdBackEnds[i])
            << "the broadcast came " << Micros(holdBackEnds[i] - synchronised[i].mArrival)
            << " us before the hold-back ended";
        for (const RecordedFrame& request : toTwo)
        {
            if (request.mArrival < synchronised[i].mArrival && !request.mAnswer.empty() &&
                request.mAnswered < holdBackEnds[i])
            {
                lateWithinHoldBack += i == 0 || request.mAnswered > synchronised[i - 1].mArrival ? 1 : 0;
                EXPECT_TRUE(request.mAnswered < timeRead[i])
                    << "the time read " << Micros(request.mAnswered - timeRead[i]) << " us before a late answer";
                EXPECT_TRUE(request.mAnswered < synchronised[i].mArrival)
                    << "the broadcast came " << Micros(request.mAnswered - synchronised[i].mArrival)
                    << " us before a late answer";
            }
        }
    }
    EXPECT_GE(lateWithinHoldBack, 1u) << "no late answer came while a broadcast waited";
}

// While a slave is held back, the cyclic lists pass over its blocks again and again as
// the others are polled: each is owed one turn at most.
TEST_F(BusOnLine, EachBlockIsOwedOneTurnAtMost)
{
    SilenceRegisters(mLine, 1, {0});
    ASSERT_TRUE(Open(0, 0.25f));
    for (uint16_t reg = 0; reg < 3; ++reg)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, reg, 1, reg));
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, 10 + reg, 2, reg));
    }
    // Until slave 2 was polled six times during a hold-back of slave 1: the rotation
    // passed over each of slave 1's blocks twice.
    const auto passedOverTwice = [this]() {
        int others = 0;
        bool heldBack = false;
        for (const RecordedFrame& frame : mLine->Frames())
        {
            if (frame.Slave() == 1)
            {
                heldBack = frame.Word(2) == 0;
                others = 0;
            }
            else if (heldBack && ++others >= 6)
            {
                return true;
            }
        }
        return false;
    };
    mCore.Activate();
    EXPECT_TRUE(TestSupport::WaitUntil(passedOverTwice));
    mCore.Deactivate();
    EXPECT_LE(mCore.GetOwedTurns(1), 3u);
}

// A block withdrawn while its turn is owed is not run: the slave's turns go to its
// other blocks.
TEST_F(BusOnLine, AWithdrawnBlockIsOwedNoTurn)
{
    SilenceRegisters(mLine, 1, {0, 1, 2});
    ASSERT_TRUE(Open(0, 0.5f));
    for (uint16_t reg = 0; reg < 3; ++reg)
    {
        Add(Block(REQUEST_TYPE_CYCLIC_NORMAL, reg, 1, reg));
    }
    mCore.Activate();
    // Register 0 times out: the turns of 1 and 2 are owed, and the slave is held back
    // for about a second, long before it is asked again.
    ASSERT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(30)));
    uint64_t withdrawn = 2;
    mCore.GetRemoveRequestQptr()->SetData(withdrawn);
    EXPECT_TRUE(mLine->WaitForFrames(4, std::chrono::seconds(30)));
    mCore.Deactivate();
    EXPECT_EQ(RegistersAsked(mLine, 4), (std::vector<uint16_t>{0, 1, 0, 1}));
}

TEST_F(BusOnLine, TheStopNeverWaitsOnTheLine)
{
    // A time-out written in milliseconds, and two retries: an exchange with a silent
    // slave would last 50 minutes.
    ASSERT_TRUE(Open(2, 1000.0f));
    ModbusSimulation::SlaveBehaviour silent;
    silent.mSilent = true;
    mLine->SetBehaviour(1, silent);
    Add(Block(REQUEST_TYPE_INSTANTANEOUS, 7, 1, 3));
    mCore.Activate();
    ASSERT_TRUE(mLine->WaitForFrames(1, std::chrono::seconds(20)));
    std::future<void> stopped = std::async(std::launch::async, [this]() { mCore.Deactivate(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(mAnswers.empty()) << "cut short: no outcome";
    EXPECT_EQ(mLine->Frames().size(), 1u) << "no retry after the stop";

    // Started again, the one-shot request cut short runs again, once slave 1's answer
    // has had its time: the time-out of the settings then in force (corrected here).
    mLine->SetBehaviour(1, ModbusSimulation::SlaveBehaviour());
    mLine->ClearFrames();
    ASSERT_TRUE(Open(2, 0.25f));
    EXPECT_EQ(Run(1), (std::vector<std::string>{"1:3"}));
    ASSERT_EQ(mAnswers.size(), 1u);
    EXPECT_EQ(mAnswers[0].GetMainIdentifier(), 7u);
    EXPECT_EQ(mAnswers[0].GetErrorSeverity(), ERROR_SEVERITY_NONE);

    // The time broadcast waits for a late answer: a stop meanwhile cuts it short, and it
    // goes out once the thread starts again, the periodic one (due again only 600 s
    // later) as the one-time one of a new subscriber.
    for (const eModbusRequestType type : {REQUEST_TYPE_LONG_TIME, REQUEST_TYPE_INSTANTANEOUS})
    {
        SCOPED_TRACE(type);
        Line line;
        line->SetHoldingRegisters(1, 0, {1});
        // Slave 1 answers 1.5 s late: after its time-out of 1 s, within the hold-back of
        // 1.07 s after it.
        ModbusSimulation::SlaveBehaviour late;
        late.mKeepLateAnswers = true;
        late.mDelay = std::chrono::milliseconds(1500);
        line->SetBehaviour(1, late);
        SerialBusCore core;
        const auto open = [&core, &line](float timeout) {
            return core.Initialize(
                [&core]() {
                    ModbusBlockResponse answer;
                    while (core.GetResponseQptr()->GetData(answer))
                    {
                    }
                },
                line.Device(), 38400, 'N', 8, 1, timeout, 0, false);
        };
        ASSERT_TRUE(open(1.0f));
        // The read runs first in the pass, then the broadcast.
        ModbusBlockRequest read = Block(REQUEST_TYPE_CYCLIC_NORMAL, 1, 1, 0);
        core.GetAddRequestQptr()->SetData(read);
        ModbusBlockRequest sync = Block(type, 2, 0, 0, 0, TYPE_TIME_SYNC);
        sync.SetLongTimePeriod(600000);
        core.GetAddRequestQptr()->SetData(sync);
        std::atomic<bool> stopped{false};
        {
            // The stop comes as the bus thread, waiting for the broadcast to go out, has
            // discarded the late answer (the stop on that thread does not wait for it).
            OnLogLine stopInTheWait("::WaitOutHoldBack, Discarded", [&core, &stopped]() {
                core.Stop();
                stopped = true;
            });
            core.Activate();
            EXPECT_TRUE(TestSupport::WaitUntil([&stopped]() { return stopped.load(); }, std::chrono::seconds(30)));
            core.Deactivate();
        }
        EXPECT_TRUE(FramesTo(line, 0).empty()) << "the broadcast went out";

        line->SetBehaviour(1, ModbusSimulation::SlaveBehaviour());
        ASSERT_TRUE(open(0.25f));
        core.Activate();
        EXPECT_TRUE(TestSupport::WaitUntil([&line]() { return !FramesTo(line, 0).empty(); }))
            << "the broadcast cut short was lost";
        core.Deactivate();
    }
}

} // namespace
