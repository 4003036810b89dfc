/*
 * Keeps one time-out alarm per Modbus slave, plus one bus-wide alarm, all fed from the Modbus
 * driver's statistics. Initialize builds the event notifier and the bus alarm. Each Processing
 * pass reads every slave's record and feeds each slave alarm its count of consecutive time-outs. A
 * slave gets an alarm once frames have been sent to it, and loses it when the driver stops
 * reporting it. The bus alarm is fed only by FieldbusAlarmProcessing, which Processing does not
 * call. DeleteAlarms frees every alarm and is shared by Initialize and the destructor.
 */
#include "NetworkMgtModule/ModbusAlarms.h"

#include "EventModule/EventNotifier.h"
#include "EventModule/InternalAlarmHighThreshold.h"
#include "EventModule/Trigger.h"
#include "NetworkMgtModule/ModbusStatistics.h"
#include "ProductModule/IProductMI.h"

namespace NetworkMgtModule
{

namespace
{
// Per slave: an alarm past 30 consecutive time-outs, reported again every 2 minutes.
const double gscSlaveAlarmThreshold = 30.0;
const double gscSlaveWarningThreshold = 30.0;
const double gscSlaveHysteresis = 0.0;
const int gscSlaveDelaySeconds = 120;
// The whole bus.
const double gscBusAlarmThreshold = 150.0;
const double gscBusWarningThreshold = 120.0;
const double gscBusHysteresis = 120.0;
const int gscBusDelaySeconds = 3600;
} // namespace

// Namespace-scope definitions give the constexpr members storage, which code before C++17 needs
// wherever they are odr-used.
constexpr int ModbusAlarms::mscEventIdentifier;
constexpr int ModbusAlarms::mscScope;
constexpr int ModbusAlarms::mscPriority;

ModbusAlarms::ModbusAlarms()
    : mpFieldbusServer(nullptr), mpEventNotifier(nullptr), mSlaveAlarms(), mpProductMI(nullptr),
      mpFieldbusAlarm(nullptr)
{
}

ModbusAlarms::~ModbusAlarms()
{
    // The alarms go first because each one was built holding mpEventNotifier.
    DeleteAlarms();
    delete mpEventNotifier;
    mpEventNotifier = nullptr;
}

void ModbusAlarms::DeleteAlarms()
{
    // Each map value is owned and freed before the map is cleared. A second call does nothing,
    // since the map is then empty and the bus pointer null.
    for (std::map<uint8_t, EventModule::InternalAlarmHighThreshold*>::value_type& entry : mSlaveAlarms)
    {
        delete entry.second;
    }
    mSlaveAlarms.clear();
    delete mpFieldbusAlarm;
    mpFieldbusAlarm = nullptr;
}

bool ModbusAlarms::Initialize(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                              ExtensionModule::FieldbusServer* fieldbusServer, ProductModule::IProductMI* productMI)
{
    // A refused call returns false and keeps every earlier pointer and alarm.
    if (ipcServer == nullptr || fieldbusServer == nullptr || productMI == nullptr)
    {
        return false;
    }
    mpFieldbusServer = fieldbusServer;
    mpProductMI = productMI;
    // A second Initialize starts afresh: nothing of the first one is kept.
    DeleteAlarms();
    // The old notifier is deleted only after DeleteAlarms, because the old alarms held it.
    delete mpEventNotifier;
    mpEventNotifier = new EventModule::EventNotifier(ipcServer);
    mpFieldbusAlarm =
        new EventModule::InternalAlarmHighThreshold(mpEventNotifier, mscEventIdentifier, mscScope, mscPriority);
    mpFieldbusAlarm->SetInternalAlarmConfiguration(gscBusAlarmThreshold, gscBusWarningThreshold, gscBusHysteresis,
                                                   gscBusDelaySeconds);
    return true;
}

void ModbusAlarms::Processing()
{
    if (mpFieldbusServer != nullptr && mpEventNotifier != nullptr)
    {
        ProductAlarmsProcessing();
    }
}

void ModbusAlarms::ProductAlarmsProcessing()
{
    StatisticsType statistics;
    // One read of every slave's record with all its counters. Without a Modbus driver the pass
    // ends and every alarm stays as it was.
    if (!ReadModbusStatistics(mpFieldbusServer, gscEverySlave, ExtensionModule::STATS_ALL_VALUES, statistics))
    {
        return;
    }

    // erase hands back the next iterator, so the increment is skipped on that path.
    for (std::map<uint8_t, EventModule::InternalAlarmHighThreshold*>::iterator it = mSlaveAlarms.begin();
         it != mSlaveAlarms.end();)
    {
        const int address = it->first;
        if (statistics.count(address) == 0)
        {
            // The driver no longer reports the slave: its alarm goes silently.
            delete it->second;
            it = mSlaveAlarms.erase(it);
            continue;
        }
        // A record lacking the time-out counter feeds the alarm 0, since ReadCounter returns 0 for
        // a missing counter.
        it->second->Process(
            ReadCounter(statistics, address, ExtensionModule::STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1),
            static_cast<unsigned int>(address));
        // Removing the handled record leaves the second loop only the slaves that have no alarm
        // yet.
        statistics.erase(address);
        ++it;
    }

    for (const StatisticsType::value_type& slave : statistics)
    {
        const uint8_t address = static_cast<uint8_t>(slave.first);
        // No alarm before a frame was sent to it; one alarm per address.
        if (ReadCounter(statistics, slave.first, ExtensionModule::STATS_PRODUCT_TOTAL_FRAMES_SUM_X1) == 0 ||
            mSlaveAlarms.count(address) != 0)
        {
            continue;
        }
        // A slave the product side already reports with a non-zero comm status starts in the
        // active state, any other in the normal state.
        const unsigned char startingState = mpProductMI->GetDeviceCommStatus(gscModbusDriverName, address) != 0
                                                ? static_cast<unsigned char>(EventModule::ALARM_STATUS_ACTIVE)
                                                : static_cast<unsigned char>(EventModule::ALARM_STATUS_NORMAL);
        EventModule::InternalAlarmHighThreshold* alarm =
            new EventModule::InternalAlarmHighThreshold(mpEventNotifier, mscEventIdentifier, mscScope, mscPriority);
        alarm->SetInternalAlarmConfiguration(gscSlaveAlarmThreshold, gscSlaveWarningThreshold, gscSlaveHysteresis,
                                             gscSlaveDelaySeconds, startingState);
        // The new alarm is fed its first reading in the same pass it was created.
        alarm->Process(ReadCounter(statistics, slave.first,
                                   ExtensionModule::STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1),
                       address);
        // Example: in one pass slave 5 reports 12 frames in total and gets this alarm. In a later
        // pass without a record for 5, the first loop deletes it.
        mSlaveAlarms[address] = alarm;
    }
}

void ModbusAlarms::FieldbusAlarmProcessing()
{
    StatisticsType statistics;
    // Reads only the bus record (-1) and only its consecutive time-out counter. Nothing happens
    // before Initialize or without a driver.
    if (mpFieldbusAlarm == nullptr ||
        !ReadModbusStatistics(mpFieldbusServer, gscBusRecord,
                              ExtensionModule::STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1, statistics))
    {
        return;
    }
    const unsigned int timeouts =
        ReadCounter(statistics, gscBusRecord, ExtensionModule::STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1);
    // The same count is passed as both arguments.
    mpFieldbusAlarm->Process(timeouts, timeouts);
}

std::map<uint8_t, int> ModbusAlarms::GetSlaveAlarmStates()
{
    std::map<uint8_t, int> states;
    // The states come from each alarm's GetState; addresses without an alarm are absent from the
    // map.
    for (const std::map<uint8_t, EventModule::InternalAlarmHighThreshold*>::value_type& entry : mSlaveAlarms)
    {
        states[entry.first] = entry.second->GetState();
    }
    return states;
}

} // namespace NetworkMgtModule
