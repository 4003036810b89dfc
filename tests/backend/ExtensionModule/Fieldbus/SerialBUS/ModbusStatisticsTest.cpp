/*
 * Exercises the per-product Modbus statistics and the statistician that keeps one record per slave
 * plus a bus-wide record under -1. ModbusStatisticRecord tests raise the active-request count with
 * RequestIsAdded, feed RequestIsStarted/RequestIsEnded pairs stamped on a steady clock, and read
 * single values back through ExposeRecord. ModbusStatistician tests check several things: records
 * appear only after WakeUp, follow the added and removed requests, and can be collected and reset.
 * They can also be read while another thread updates them.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatistician.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusTypes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using namespace ExtensionModule;
typedef boost::chrono::steady_clock Clock;

// Reads one value: ExposeRecord with a single identifier gives a map holding just that entry, as
// ClearedValues confirms for the virtual product id.
unsigned int Get(ModbusStatisticRecord& record, eStatisticIdentifier id) { return record.ExposeRecord(id)[id]; }

// One exchange of the given length ended with the given outcome.
void Exchange(ModbusStatisticRecord& record, int ms, eRequestStatus status, int error = 0, bool bus = false)
{
    // The end is stamped as start plus ms rather than read from the clock again, so the measured
    // response time is exactly ms however slow the machine is.
    const Clock::time_point start = Clock::now();
    record.RequestIsStarted(start);
    record.RequestIsEnded(status, error, bus, start + boost::chrono::milliseconds(ms));
}

TEST(ModbusStatisticRecord, ClearedValues)
{
    ModbusStatisticRecord record(5);
    const IStatisticRecord::StatisticRecordType all = record.ExposeRecord(STATS_ALL_VALUES);
    ASSERT_EQ(all.size(), 16u) << "identifiers 1 to 16";
    for (const auto& entry : all)
    {
        // Every value starts at zero except the minimum response time, which starts at 10,000,000
        // so that the first real sample, being smaller, replaces it.
        EXPECT_EQ(entry.second, entry.first == STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000 ? 10000000u : 0u)
            << entry.first;
    }
    // The virtual product id is left out of the all-values map, yet answers 0 when asked for
    // alone.
    EXPECT_EQ(all.count(STATS_IDENT_VIRTUAL_PRODUCT_ID_X1), 0u);
    EXPECT_EQ(record.ExposeRecord(STATS_IDENT_VIRTUAL_PRODUCT_ID_X1),
              (IStatisticRecord::StatisticRecordType{{STATS_IDENT_VIRTUAL_PRODUCT_ID_X1, 0}}));
    EXPECT_EQ(record.GetProductId(), 5);
}

TEST(ModbusStatisticRecord, ResponseTimesWeighByActiveRequests)
{
    ModbusStatisticRecord record(5);
    // The expected means match a mean weighted by the active count of 1: 20 ms gives (0 × 1 +
    // 20,000) / 2 = 10,000, then 40 ms gives (10,000 + 40,000) / 2 = 25,000.
    record.RequestIsAdded();
    Exchange(record, 20, REQUEST_OK);
    EXPECT_EQ(Get(record, STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000), 10000u);
    Exchange(record, 40, REQUEST_OK);
    EXPECT_EQ(Get(record, STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000), 25000u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000), 20000u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_MAXIMUM_RESPONSE_TIME_MS_X1000), 40000u);
    // 40 is 1,000,000 divided by the 25,000 mean.
    EXPECT_EQ(Get(record, STATS_PRODUCT_MEAN_NUMBER_OF_FRAME_BY_SECOND_X1000), 40u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 2u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_OK_FRAMES_SUM_X1), 2u);

    ModbusStatisticRecord idle(6);
    // A zero-length exchange leaves the mean at 0, and with that mean the frame rate reads
    // 100,000,000.
    Exchange(idle, 0, REQUEST_OK);
    EXPECT_EQ(Get(idle, STATS_PRODUCT_MEAN_NUMBER_OF_FRAME_BY_SECOND_X1000), 100000000u) << "no mean time yet";
    Exchange(idle, 30, REQUEST_OK);
    EXPECT_EQ(Get(idle, STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000), 30000u) << "no active request: replaces the mean";
}

TEST(ModbusStatisticRecord, OutcomesAndRatios)
{
    ModbusStatisticRecord record(5);
    record.RequestIsAdded();
    for (int i = 1; i <= 3; ++i)
    {
        // Time-outs raise their own sum and the consecutive run, not the KO sum checked further
        // down.
        Exchange(record, 250, REQUEST_KO, MODBUS_TIMEOUT_ERROR);
        EXPECT_EQ(Get(record, STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1), static_cast<unsigned>(i));
    }
    // Any outcome other than a time-out resets the consecutive run to zero.
    Exchange(record, 10, REQUEST_OK);
    EXPECT_EQ(Get(record, STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1), 0u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1), 3u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_KO_FRAMES_SUM_X1), 0u);
    // Time-outs over all frames, scaled by 100,000: 3 of 4 frames gives 75,000.
    EXPECT_EQ(Get(record, STATS_PRODUCT_COM_FAILED_BY_TIMEOUT_RATIO_X1000), 3u * 100000u / 4u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_COM_FAILED_BY_ERROR_RATIO_X1000), 0u);

    struct Case
    {
        int mError;
        unsigned mKo, mChecksum, mInvalid;
    };
    // Which failure counters one KO with the given error code raises: a standard error raises
    // none, an exception response only the KO sum.
    const std::vector<Case> cases = {
        {MODBUS_STANDARD_ERROR, 0, 0, 0},
        {MODBUS_INVALID_CHECKSUM_ERROR, 1, 1, 0},
        {MODBUS_INVALID_DATA_ERROR, 1, 0, 1},
        {MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_ADDRESS_ERROR, 1, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mError);
        ModbusStatisticRecord one(7);
        // The leading time-out lets each case check that the second outcome ends the consecutive
        // run whatever its error code.
        Exchange(one, 5, REQUEST_KO, MODBUS_TIMEOUT_ERROR);
        Exchange(one, 5, REQUEST_KO, c.mError);
        EXPECT_EQ(Get(one, STATS_PRODUCT_TOTAL_FRAMES_SUM_X1), 2u);
        EXPECT_EQ(Get(one, STATS_PRODUCT_KO_FRAMES_SUM_X1), c.mKo);
        EXPECT_EQ(Get(one, STATS_PRODUCT_CHECKSUM_ERROR_FRAMES_SUM_X1), c.mChecksum);
        EXPECT_EQ(Get(one, STATS_PRODUCT_INVALID_FRAMES_SUM_X1), c.mInvalid);
        EXPECT_EQ(Get(one, STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1), 0u);
        // With no RequestIsAdded the active count is 0, and this ratio then sits at 100,000.
        EXPECT_EQ(Get(one, STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000), 100000u) << "no active request";
        EXPECT_EQ(Get(one, STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000), 0u) << "slave records";
    }

    // The bus-wide record, id -1, fed with bus errors: its fieldbus error ratio reads 50,000 after
    // the first and 25,000 after the second.
    ModbusStatisticRecord bus(-1);
    bus.RequestIsAdded();
    Exchange(bus, 5, REQUEST_KO, MODBUS_TIMEOUT_ERROR, true);
    EXPECT_EQ(Get(bus, STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000), 50000u);
    Exchange(bus, 5, REQUEST_KO, MODBUS_INVALID_DATA_ERROR, true);
    EXPECT_EQ(Get(bus, STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000), 25000u);
    EXPECT_EQ(Get(bus, STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000), 50000u);
}

TEST(ModbusStatisticRecord, LongTimesDoNotWrapTheMeans)
{
    ModbusStatisticRecord record(5);
    // With 200 active requests each new sample weighs against 200 times the mean.
    for (int i = 0; i < 200; ++i)
    {
        record.RequestIsAdded();
    }
    // The mean approaches 30 s; 200 times it soon exceeds 32 bits in the intermediate product.
    for (int i = 0; i < 400; ++i)
    {
        Exchange(record, 30000, REQUEST_OK);
    }
    // After 400 samples weighted against 200 the mean only reaches about 86% of 30 s, near
    // 25,900,000, so the lower bound leaves room for that slow approach.
    EXPECT_GE(Get(record, STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000), 24000000u);
    EXPECT_LE(Get(record, STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000), 30000000u);
    EXPECT_EQ(Get(record, STATS_PRODUCT_MAXIMUM_RESPONSE_TIME_MS_X1000), 30000000u);
}

TEST(ModbusStatistician, RecordsFollowTheRequestsInTheLists)
{
    ModbusStatistician statistician;
    // Until WakeUp the statistician refuses activity and CollectStats adds nothing.
    EXPECT_FALSE(statistician.AddStatisticActivity(5)) << "asleep until the line is initialised";
    ModbusStatistician::StatisticsAnswerType answer;
    statistician.CollectStats(0, STATS_ALL_VALUES, answer);
    EXPECT_TRUE(answer.empty());

    statistician.WakeUp();
    EXPECT_TRUE(statistician.AddStatisticActivity(5));
    EXPECT_TRUE(statistician.AddStatisticActivity(5));
    EXPECT_TRUE(statistician.AddStatisticActivity(12));
    // Address 0 is accepted and counted, yet CollectStats(0) below returns only slaves 5 and 12.
    EXPECT_TRUE(statistician.AddStatisticActivity(0)) << "the broadcast counts under 0";
    EXPECT_EQ(statistician.GiveMeYourStats(5)->ExposeRecord(
                  STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1)[STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1],
              2u);
    // The bus record counts every added request, 2 + 1 + 1 = 4, the broadcast included.
    EXPECT_EQ(statistician.GiveMeYourStats(-1)->ExposeRecord(
                  STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1)[STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1],
              4u);
    // An unknown slave still yields a record, a placeholder with product id -2, rather than
    // nothing.
    EXPECT_EQ(statistician.GiveMeYourStats(99)->GetProductId(), -2);

    // The list is not cleared: 100 stays at the end, the recorded slaves 12 and 5 come before it,
    // and 0 is left out.
    std::list<int> slaves{100};
    statistician.GetAnalyzedSlavesList(slaves);
    EXPECT_EQ(slaves, (std::list<int>{12, 5, 100}));

    EXPECT_TRUE(statistician.UpdateStatisticActivity(5, REQUEST_SEND, 0));
    EXPECT_TRUE(statistician.UpdateStatisticActivity(5, REQUEST_KO, MODBUS_TIMEOUT_ERROR));
    // Updating a slave that has no record fails.
    EXPECT_FALSE(statistician.UpdateStatisticActivity(77, REQUEST_SEND, 0));

    answer.clear();
    statistician.CollectStats(0, STATS_ALL_VALUES, answer);
    ASSERT_EQ(answer.size(), 2u) << "slaves 5 and 12, not the bus, the placeholder or the broadcast";
    EXPECT_EQ(answer[5].size(), 16u);
    EXPECT_EQ(answer[5][STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1], 1u);
    answer.clear();
    // Asking for -1 with one identifier returns just that value; the bus record counted the
    // slave's time-out too.
    statistician.CollectStats(-1, STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1, answer);
    EXPECT_EQ(answer, (ModbusStatistician::StatisticsAnswerType{{-1, {{STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1, 1}}}}));
    answer.clear();
    statistician.CollectStats(99, STATS_ALL_VALUES, answer);
    EXPECT_TRUE(answer.empty()) << "no record, nothing added";

    // A reset fails for an id that has no record.
    EXPECT_FALSE(statistician.ResetStats(99));
    EXPECT_TRUE(statistician.ResetStats(-1));
    EXPECT_EQ(statistician.GiveMeYourStats(-1)->ExposeRecord(
                  STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1)[STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1],
              0u);

    EXPECT_TRUE(statistician.RemoveStatisticActivity(12));
    EXPECT_EQ(statistician.GiveMeYourStats(12)->GetProductId(), -2) << "last request gone, record gone";
    EXPECT_FALSE(statistician.RemoveStatisticActivity(12));
    EXPECT_TRUE(statistician.ResetStats(5));
    EXPECT_TRUE(statistician.RemoveStatisticActivity(5)) << "a reset clears the active count too";
    EXPECT_EQ(statistician.GiveMeYourStats(5)->GetProductId(), -2);
}

TEST(ModbusStatistician, QueriesWhileTheBusThreadCounts)
{
    ModbusStatistician statistician;
    statistician.WakeUp();
    std::atomic<bool> done(false);
    // Runs the full add, send, outcome, remove cycle over slaves 1 to 5, so records are created
    // and deleted while the main thread collects and resets them.
    std::thread bus([&]() {
        for (int i = 0; i < 2000; ++i)
        {
            const int slave = 1 + i % 5;
            statistician.AddStatisticActivity(slave);
            statistician.UpdateStatisticActivity(slave, REQUEST_SEND, 0);
            statistician.UpdateStatisticActivity(slave, i % 3 ? REQUEST_OK : REQUEST_KO, MODBUS_TIMEOUT_ERROR);
            statistician.RemoveStatisticActivity(slave);
        }
        done = true;
    });
    size_t reads = 0;
    while (!done)
    {
        ModbusStatistician::StatisticsAnswerType answer;
        statistician.CollectStats(0, STATS_ALL_VALUES, answer);
        statistician.CollectStats(-1, STATS_ALL_VALUES, answer);
        for (auto& entry : answer)
        {
            // Each collected record must be a consistent snapshot: OK frames never exceed all
            // frames, even with ResetStats(-1) running in between.
            EXPECT_LE(entry.second[STATS_PRODUCT_OK_FRAMES_SUM_X1], entry.second[STATS_PRODUCT_TOTAL_FRAMES_SUM_X1]);
        }
        statistician.ResetStats(-1);
        ++reads;
    }
    bus.join();
    // Ensures the check above ran at least once before the bus thread finished.
    EXPECT_GT(reads, 0u);
}

} // namespace
