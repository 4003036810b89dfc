#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSSTATISTICRECORD_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSSTATISTICRECORD_H

#include "ExtensionModule/IStatisticRecord.h"

#include <boost/chrono.hpp>

namespace ExtensionModule
{

// Transitions of an exchange reported to the statistics.
enum Status
{
    REQUEST_NONE = 0,
    REQUEST_SEND = 1,
    REQUEST_OK = 2,
    REQUEST_KO = 3
};
typedef Status eRequestStatus;

// Counters, ratios and response times of one slave (-1: the whole bus, -2: the
// placeholder given for a slave without a record). Not locked: the statistician
// that owns it serialises every use.
class ModbusStatisticRecord : public IStatisticRecord
{
public:
    typedef boost::chrono::steady_clock::time_point TimePoint;

    explicit ModbusStatisticRecord(int aSlaveId);
    virtual ~ModbusStatisticRecord() {}

    // mpValues points into this record's own map.
    ModbusStatisticRecord(const ModbusStatisticRecord&) = delete;
    ModbusStatisticRecord& operator=(const ModbusStatisticRecord&) = delete;

    virtual int GetProductId() override { return mSlaveId; }
    virtual StatisticRecordType ExposeRecord(eStatisticIdentifier aIdentifier) override;

    void Clear();
    void RequestIsAdded();
    // True when no request of this record is left in the lists.
    bool RequestIsRemoved();
    void RequestIsStarted() { RequestIsStarted(boost::chrono::steady_clock::now()); }
    void RequestIsEnded(eRequestStatus aRequestStatus, int aErrorType, bool aFielbusStat)
    {
        RequestIsEnded(aRequestStatus, aErrorType, aFielbusStat, boost::chrono::steady_clock::now());
    }

    // With explicit times, for the computations to be checked exactly.
    void RequestIsStarted(TimePoint aStart);
    void RequestIsEnded(eRequestStatus aRequestStatus, int aErrorType, bool aFielbusStat, TimePoint aEnd);

private:
    unsigned int& Value(eStatisticIdentifier aIdentifier)
    {
        return aIdentifier > STATS_IDENT_VIRTUAL_PRODUCT_ID_X1 && aIdentifier < STATS_ALL_VALUES
                   ? *mpValues[aIdentifier]
                   : mStatistics[aIdentifier];
    }

    int mSlaveId;
    TimePoint mStartTimePoint;
    TimePoint mEndTimePoint;
    StatisticRecordType mStatistics;
    // The entries of mStatistics that Clear() creates, by identifier: an exchange
    // updates a dozen values without a map lookup each. Map entries never move.
    unsigned int* mpValues[STATS_ALL_VALUES];
};

} // namespace ExtensionModule

#endif
