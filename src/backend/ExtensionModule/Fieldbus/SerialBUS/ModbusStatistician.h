#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSSTATISTICIAN_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSSTATISTICIAN_H

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatisticRecord.h"

#include <list>
#include <map>
#include <mutex>

namespace ExtensionModule
{

// Bus statistics: one record per slave address with requests in the lists, one
// for the whole bus (-1) and a placeholder (-2). The bus thread counts; other
// threads query. Every operation holds mMutex, so a query sees whole updates.
class ModbusStatistician
{
public:
    typedef std::map<int, IStatisticRecord::StatisticRecordType> StatisticsAnswerType;

    enum State
    {
        STATISTICIAN_SLEEP_ST = 0,
        STATISTICIAN_RUNNING_ST = 1
    };
    typedef State eState;

    ModbusStatistician();
    virtual ~ModbusStatistician();

    ModbusStatistician(const ModbusStatistician&) = delete;
    ModbusStatistician& operator=(const ModbusStatistician&) = delete;

    void Sleep();
    void WakeUp();

    bool AddStatisticActivity(int aSlaveNumber);
    bool RemoveStatisticActivity(int aSlaveNumber);
    bool UpdateStatisticActivity(int aSlaveNumber, eRequestStatus aTransition, int aErrorType);

    // The slave's record, or the placeholder. The pointer is only safe to use while
    // no bus thread runs; queries from other threads use CollectStats.
    IStatisticRecord* GiveMeYourStats(int aSlaveNumber);
    bool ResetStats(int aSlaveNumber);
    // Adds every slave address of 1 or more at the front of arList (ends up descending).
    void GetAnalyzedSlavesList(std::list<int>& arList);

    // One consistent read: aIdentifier 0 gives every listed slave, any other value
    // that record alone; slaves without a record add nothing.
    void CollectStats(int aIdentifier, eStatisticIdentifier aStatId, StatisticsAnswerType& arList);

private:
    void GetAnalyzedSlavesListLocked(std::list<int>& arList);
    ModbusStatisticRecord* Find(int aSlaveNumber);

    eState mCurrentState;
    std::map<int, ModbusStatisticRecord*> mStatisticRecordPerSlaves;
    std::mutex mMutex;
    ModbusStatisticRecord* mpBusRecord; // the whole bus's record (-1), also in the map
};

} // namespace ExtensionModule

#endif
