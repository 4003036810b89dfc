/*
 * Owns the statistic records, keyed by slave number, and serialises every access to them with one
 * mutex. Activity calls take effect only while woken up. AddStatisticActivity creates a slave's
 * record on first use, and UpdateStatisticActivity times each exchange on both that record and the
 * bus record. RemoveStatisticActivity deletes a slave's record once none of its requests are left.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatistician.h"

namespace ExtensionModule
{

namespace
{
const int gscBusRecord = -1;
const int gscPlaceholderRecord = -2;
} // namespace

// Starts asleep, so activity is ignored until WakeUp; the bus (-1) and placeholder (-2) records
// exist from the start.
ModbusStatistician::ModbusStatistician() : mCurrentState(STATISTICIAN_SLEEP_ST), mpBusRecord(nullptr)
{
    mpBusRecord = new ModbusStatisticRecord(gscBusRecord);
    mStatisticRecordPerSlaves[gscBusRecord] = mpBusRecord;
    mStatisticRecordPerSlaves[gscPlaceholderRecord] = new ModbusStatisticRecord(gscPlaceholderRecord);
}

ModbusStatistician::~ModbusStatistician()
{
    // The map owns every record, the bus and placeholder included.
    for (auto& entry : mStatisticRecordPerSlaves)
    {
        delete entry.second;
    }
    mStatisticRecordPerSlaves.clear();
}

void ModbusStatistician::Sleep()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCurrentState = STATISTICIAN_SLEEP_ST;
}

void ModbusStatistician::WakeUp()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCurrentState = STATISTICIAN_RUNNING_ST;
}

// Takes no lock itself: every caller already holds mMutex.
ModbusStatisticRecord* ModbusStatistician::Find(int aSlaveNumber)
{
    auto it = mStatisticRecordPerSlaves.find(aSlaveNumber);
    return it == mStatisticRecordPerSlaves.end() ? nullptr : it->second;
}

bool ModbusStatistician::AddStatisticActivity(int aSlaveNumber)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // While asleep nothing is counted or created, and the caller gets false.
    if (mCurrentState != STATISTICIAN_RUNNING_ST)
    {
        return false;
    }
    ModbusStatisticRecord* record = Find(aSlaveNumber);
    if (record == nullptr)
    {
        record = new ModbusStatisticRecord(aSlaveNumber);
        mStatisticRecordPerSlaves[aSlaveNumber] = record;
    }
    record->RequestIsAdded();
    // The bus record counts the queued requests of all slaves together.
    mpBusRecord->RequestIsAdded();
    return true;
}

bool ModbusStatistician::RemoveStatisticActivity(int aSlaveNumber)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCurrentState != STATISTICIAN_RUNNING_ST)
    {
        return false;
    }
    ModbusStatisticRecord* record = Find(aSlaveNumber);
    if (record == nullptr)
    {
        return false;
    }
    // A deleted slave record loses all its values, so a later AddStatisticActivity starts it from
    // cleared values.
    mpBusRecord->RequestIsRemoved();
    // The bus and placeholder records live as long as the statistician.
    if (record->RequestIsRemoved() && aSlaveNumber != gscBusRecord && aSlaveNumber != gscPlaceholderRecord)
    {
        mStatisticRecordPerSlaves.erase(aSlaveNumber);
        delete record;
    }
    return true;
}

bool ModbusStatistician::UpdateStatisticActivity(int aSlaveNumber, eRequestStatus aTransition, int aErrorType)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mCurrentState != STATISTICIAN_RUNNING_ST)
    {
        return false;
    }
    ModbusStatisticRecord* record = Find(aSlaveNumber);
    if (record == nullptr)
    {
        // A slave must have been added first; otherwise nothing is timed.
        return false;
    }
    ModbusStatisticRecord* bus = mpBusRecord;
    // One reading of the clock for the slave and the bus.
    const ModbusStatisticRecord::TimePoint now = boost::chrono::steady_clock::now();
    switch (aTransition)
    {
    case REQUEST_SEND:
        record->RequestIsStarted(now);
        bus->RequestIsStarted(now);
        break;
    case REQUEST_OK:
        record->RequestIsEnded(REQUEST_OK, 0, false, now);
        // Only the bus record is given aFielbusStat true, so only it keeps the fieldbus time-out
        // ratio.
        bus->RequestIsEnded(REQUEST_OK, 0, true, now);
        break;
    case REQUEST_KO:
        record->RequestIsEnded(REQUEST_KO, aErrorType, false, now);
        bus->RequestIsEnded(REQUEST_KO, aErrorType, true, now);
        break;
    default: break;
    }
    return true;
}

IStatisticRecord* ModbusStatistician::GiveMeYourStats(int aSlaveNumber)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ModbusStatisticRecord* record = Find(aSlaveNumber);
    // An unknown slave gets the placeholder record, never null.
    return record != nullptr ? record : mStatisticRecordPerSlaves[gscPlaceholderRecord];
}

bool ModbusStatistician::ResetStats(int aSlaveNumber)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ModbusStatisticRecord* record = Find(aSlaveNumber);
    if (record == nullptr)
    {
        return false;
    }
    record->Clear();
    return true;
}

void ModbusStatistician::GetAnalyzedSlavesList(std::list<int>& arList)
{
    std::lock_guard<std::mutex> lock(mMutex);
    GetAnalyzedSlavesListLocked(arList);
}

void ModbusStatistician::GetAnalyzedSlavesListLocked(std::list<int>& arList)
{
    for (const auto& entry : mStatisticRecordPerSlaves)
    {
        // Only slave numbers from 1 up are listed, so the bus and placeholder records are left
        // out; arList is added to, not cleared.
        if (entry.first >= 1)
        {
            arList.push_front(entry.first);
        }
    }
}

void ModbusStatistician::CollectStats(int aIdentifier, eStatisticIdentifier aStatId, StatisticsAnswerType& arList)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::list<int> slaves;
    // 0 asks for every listed slave; any other number asks for that one record, the bus (-1)
    // included.
    if (aIdentifier != 0)
    {
        slaves.push_back(aIdentifier);
    }
    else
    {
        GetAnalyzedSlavesListLocked(slaves);
    }
    for (int slave : slaves)
    {
        ModbusStatisticRecord* record = Find(slave);
        // Unknown numbers and the placeholder add no entry to the answer.
        if (record == nullptr || record->GetProductId() == gscPlaceholderRecord)
        {
            continue;
        }
        arList[slave] = record->ExposeRecord(aStatId);
    }
}

} // namespace ExtensionModule
