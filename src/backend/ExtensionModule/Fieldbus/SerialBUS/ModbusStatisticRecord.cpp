/*
 * Keeps the counters, ratios and response times of one slave, or of the whole bus, in a map of
 * unsigned values. It also keeps a pointer per identifier into that map, so an update skips the
 * lookup. RequestIsAdded and RequestIsRemoved track how many requests are queued. RequestIsEnded
 * uses that count to weight every running mean and ratio. Results are clamped to 32 bits.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatisticRecord.h"

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusTypes.h"

#include <cstdint>
#include <limits>

namespace ExtensionModule
{

namespace
{
// Start value of the minimum response time, so any exchange shorter than 10000 ms replaces it.
const unsigned int gscMinimumAfterClear = 10000000;
const unsigned int gscFramesPerSecondWhenNoTime = 100000000;
// One whole sample in the ratios: a failed exchange weighs 100000 in the mean, any other exchange
// weighs 0.
const uint64_t gscFullSample = 100000;

// Means and ratios are computed on 64 bits and stored on 32.
unsigned int Narrow(uint64_t aValue)
{
    // Values beyond the unsigned int range stick at its maximum instead of wrapping.
    return aValue > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                             : static_cast<unsigned int>(aValue);
}
} // namespace

ModbusStatisticRecord::ModbusStatisticRecord(int aSlaveId)
    : mSlaveId(aSlaveId), mStartTimePoint(), mEndTimePoint(), mStatistics(), mpValues()
{
    // operator[] creates each entry here, and map entries never move, so these pointers stay valid
    // for the record's life.
    for (int id = STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1; id <= STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000; ++id)
    {
        mpValues[id] = &mStatistics[static_cast<eStatisticIdentifier>(id)];
    }
    Clear();
}

void ModbusStatisticRecord::Clear()
{
    for (int id = STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1; id <= STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000; ++id)
    {
        mStatistics[static_cast<eStatisticIdentifier>(id)] = 0;
    }
    mStatistics[STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000] = gscMinimumAfterClear;
}

void ModbusStatisticRecord::RequestIsAdded() { ++Value(STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1); }

bool ModbusStatisticRecord::RequestIsRemoved()
{
    unsigned int& active = Value(STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1);
    // The count never goes below zero: a removal without a matching add leaves it at 0 and still
    // reports it empty.
    if (active != 0)
    {
        --active;
    }
    return active == 0;
}

void ModbusStatisticRecord::RequestIsStarted(TimePoint aStart) { mStartTimePoint = aStart; }

void ModbusStatisticRecord::RequestIsEnded(eRequestStatus aRequestStatus, int aErrorType, bool aFielbusStat,
                                           TimePoint aEnd)
{
    mEndTimePoint = aEnd;
    long long elapsedMs =
        boost::chrono::duration_cast<boost::chrono::milliseconds>(mEndTimePoint - mStartTimePoint).count();
    if (elapsedMs < 0)
    {
        elapsedMs = 0;
    }
    // Milliseconds times 1000, the unit of the _MS_X1000 values: 12 ms becomes 12000.
    const uint64_t t = static_cast<uint64_t>(elapsedMs) * 1000u;

    // Read before this exchange changes anything; a, the number of queued requests, is the weight
    // of each old value in the means below.
    const uint64_t a = Value(STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1);
    const uint64_t e = Value(STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000);
    const uint64_t f = Value(STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000);

    ++Value(STATS_PRODUCT_TOTAL_FRAMES_SUM_X1);

    uint64_t errorSample = 0;
    uint64_t timeoutSample = 0;
    if (aRequestStatus == REQUEST_OK)
    {
        ++Value(STATS_PRODUCT_OK_FRAMES_SUM_X1);
        Value(STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1) = 0;
    }
    else if (aRequestStatus == REQUEST_KO)
    {
        switch (aErrorType)
        {
        // A time-out is not added to the KO frames and feeds only the fieldbus ratio; every other
        // failure, and success, ends the run of consecutive time-outs.
        case MODBUS_TIMEOUT_ERROR:
            ++Value(STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1);
            ++Value(STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1);
            timeoutSample = gscFullSample;
            break;
        case MODBUS_INVALID_CHECKSUM_ERROR:
            ++Value(STATS_PRODUCT_CHECKSUM_ERROR_FRAMES_SUM_X1);
            ++Value(STATS_PRODUCT_KO_FRAMES_SUM_X1);
            Value(STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1) = 0;
            errorSample = gscFullSample;
            break;
        case MODBUS_INVALID_DATA_ERROR:
            ++Value(STATS_PRODUCT_INVALID_FRAMES_SUM_X1);
            ++Value(STATS_PRODUCT_KO_FRAMES_SUM_X1);
            Value(STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1) = 0;
            errorSample = gscFullSample;
            break;
        case MODBUS_STANDARD_ERROR:
            Value(STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1) = 0;
            errorSample = gscFullSample;
            break;
        default:
            ++Value(STATS_PRODUCT_KO_FRAMES_SUM_X1);
            Value(STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1) = 0;
            errorSample = gscFullSample;
            break;
        }
    }

    // With a = 3, an old ratio of 20000 and a failure: (100000 + 3 × 20000) / 4 = 40000. With a =
    // 0 the ratio is just this sample. A status other than OK or KO counts as a sample of 0.
    Value(STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000) = Narrow((errorSample + a * e) / (a + 1));
    // With aFielbusStat false this ratio is set to 0, not averaged.
    Value(STATS_FIELDBUS_ERROR_BY_PRODUCT_ID_RATIO_X1000) =
        aFielbusStat ? Narrow((timeoutSample + a * f) / (a + 1)) : 0;

    const uint64_t total = Value(STATS_PRODUCT_TOTAL_FRAMES_SUM_X1);
    if (total != 0)
    {
        // Shares of all frames so far: 2 KO frames out of 8 give 2 × 100000 / 8 = 25000.
        Value(STATS_PRODUCT_COM_FAILED_BY_ERROR_RATIO_X1000) =
            Narrow(Value(STATS_PRODUCT_KO_FRAMES_SUM_X1) * gscFullSample / total);
        Value(STATS_PRODUCT_COM_FAILED_BY_TIMEOUT_RATIO_X1000) =
            Narrow(Value(STATS_PRODUCT_TIMEOUT_FRAMES_SUM_X1) * gscFullSample / total);
    }

    const unsigned int time = Narrow(t);
    if (time > Value(STATS_PRODUCT_MAXIMUM_RESPONSE_TIME_MS_X1000))
    {
        Value(STATS_PRODUCT_MAXIMUM_RESPONSE_TIME_MS_X1000) = time;
    }
    if (time < Value(STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000))
    {
        Value(STATS_PRODUCT_MINIMUM_RESPONSE_TIME_MS_X1000) = time;
    }
    const uint64_t mean = Value(STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000);
    Value(STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000) = Narrow((time + a * mean) / (a + 1));
    const unsigned int newMean = Value(STATS_PRODUCT_MEAN_RESPONSE_TIME_MS_X1000);
    // A mean of 20000 (20 ms) gives 1000000 / 20000 = 50; a mean of 0 gives the fixed 100000000.
    Value(STATS_PRODUCT_MEAN_NUMBER_OF_FRAME_BY_SECOND_X1000) =
        newMean != 0 ? 1000000u / newMean : gscFramesPerSecondWhenNoTime;
}

IStatisticRecord::StatisticRecordType ModbusStatisticRecord::ExposeRecord(eStatisticIdentifier aIdentifier)
{
    if (aIdentifier == STATS_ALL_VALUES)
    {
        return mStatistics;
    }
    StatisticRecordType one;
    auto it = mStatistics.find(aIdentifier);
    // Looked up with find, so an absent value answers 0 without being added to the record.
    one[aIdentifier] = it == mStatistics.end() ? 0 : it->second;
    return one;
}

} // namespace ExtensionModule
