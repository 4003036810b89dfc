#ifndef NETWORKMGTMODULE_MODBUSALARMS_H
#define NETWORKMGTMODULE_MODBUSALARMS_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"

#include <cstdint>
#include <map>

namespace EventModule
{
class EventNotifier;
class InternalAlarmHighThreshold;
} // namespace EventModule

namespace ExtensionModule
{
class FieldbusServer;
}

namespace ProductModule
{
class IProductMI;
}

namespace NetworkMgtModule
{

// One time-out alarm per Modbus slave (event 1002) on the slave's count of
// consecutive time-outs, and the bus-wide alarm on the bus's count, which nothing
// evaluates unless FieldbusAlarmProcessing is called. Owns its notifier and every
// alarm. Initialize on the main thread, then only the network-management thread;
// no lock of its own (each alarm has one).
class ModbusAlarms
{
public:
    static constexpr int mscEventIdentifier = 1002;
    static constexpr int mscScope = 3;
    static constexpr int mscPriority = 4;

    ModbusAlarms();
    ~ModbusAlarms();

    bool Initialize(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                    ExtensionModule::FieldbusServer* fieldbusServer, ProductModule::IProductMI* productMI);
    void Processing();
    void ProductAlarmsProcessing();
    void FieldbusAlarmProcessing();

    // For tests: the slaves that have an alarm, and one's state (0 when none).
    std::map<uint8_t, int> GetSlaveAlarmStates();

private:
    ModbusAlarms(const ModbusAlarms&) = delete;
    ModbusAlarms& operator=(const ModbusAlarms&) = delete;

    void DeleteAlarms();

    ExtensionModule::FieldbusServer* mpFieldbusServer;                        // not owned
    EventModule::EventNotifier* mpEventNotifier;                              // owned
    std::map<uint8_t, EventModule::InternalAlarmHighThreshold*> mSlaveAlarms; // owned
    ProductModule::IProductMI* mpProductMI;                                   // not owned
    EventModule::InternalAlarmHighThreshold* mpFieldbusAlarm;                 // owned
};

} // namespace NetworkMgtModule

#endif
