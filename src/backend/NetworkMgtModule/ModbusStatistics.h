#ifndef NETWORKMGTMODULE_MODBUSSTATISTICS_H
#define NETWORKMGTMODULE_MODBUSSTATISTICS_H

// Reading the Modbus driver's statistics: what the LED and the bus alarms share.

#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/IStatisticRecord.h"

#include <map>
#include <memory>

namespace NetworkMgtModule
{

// Slave address (-1: the whole bus) to statistic to value.
typedef std::map<int, std::map<ExtensionModule::eStatisticIdentifier, unsigned int>> StatisticsType;

const char* const gscModbusDriverName = "SERIALBUS";
const int gscBusRecord = -1;
const int gscEverySlave = 0;

// The Modbus driver, held for the time of one pass; null when there is none.
inline std::shared_ptr<ExtensionModule::IFieldbusDriver> FindModbusDriver(ExtensionModule::FieldbusServer* server)
{
    return server != nullptr ? server->GetFieldbusDriver(gscModbusDriverName).lock()
                             : std::shared_ptr<ExtensionModule::IFieldbusDriver>();
}

// The Modbus driver's records asked for (see IFieldbusDriver::GetStatisticRecord);
// false when there is no Modbus driver.
inline bool ReadModbusStatistics(ExtensionModule::FieldbusServer* server, int record,
                                 ExtensionModule::eStatisticIdentifier statistic, StatisticsType& statistics)
{
    std::shared_ptr<ExtensionModule::IFieldbusDriver> driver = FindModbusDriver(server);
    if (!driver)
    {
        return false;
    }
    driver->GetStatisticRecord(statistics, record, statistic);
    return true;
}

// One counter of one record; 0 when the record or the counter is missing.
inline unsigned int ReadCounter(const StatisticsType& statistics, int record,
                                ExtensionModule::eStatisticIdentifier counter)
{
    const StatisticsType::const_iterator found = statistics.find(record);
    if (found == statistics.end())
    {
        return 0;
    }
    const std::map<ExtensionModule::eStatisticIdentifier, unsigned int>::const_iterator value =
        found->second.find(counter);
    return value != found->second.end() ? value->second : 0;
}

} // namespace NetworkMgtModule

#endif
