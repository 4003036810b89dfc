#ifndef NETWORKMGTMODULE_NETWORKMGT_H
#define NETWORKMGTMODULE_NETWORKMGT_H

#include "NetworkMgtModule/ModbusAlarms.h"
#include "NetworkMgtModule/ModbusLed.h"
#include "UtilitiesModule/Thread.h"

namespace NetworkMgtModule
{

// The network-management thread: every 10 s the Modbus LED, then the bus alarms.
// Constructed, initialised and destroyed on the main thread; the LED and the
// alarms are used only by the thread between Initialize and its stop.
class NetworkMgt : public UtilitiesModule::Thread
{
public:
    static constexpr double mscPeriodSeconds = 10.0;

    // The period is a seam for tests.
    explicit NetworkMgt(double periodSeconds = mscPeriodSeconds);
    virtual ~NetworkMgt();

    bool Initialize(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                    ExtensionModule::FieldbusServer* fieldbusServer, ProductModule::IProductMI* productMI);

    void Run() override;

private:
    ModbusLed mModbusLed;
    ModbusAlarms mModbusAlarms;
    double mPeriodSeconds;
};

} // namespace NetworkMgtModule

#endif
