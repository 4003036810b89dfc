/*
 * Runs the Modbus LED pass and then the alarm pass on its own thread, once per period, until a
 * stop is requested, and finally turns the LED off.
 */
#include "NetworkMgtModule/NetworkMgt.h"

namespace NetworkMgtModule
{

constexpr double NetworkMgt::mscPeriodSeconds;

NetworkMgt::NetworkMgt(double periodSeconds) : mModbusLed(), mModbusAlarms(), mPeriodSeconds(periodSeconds) {}

// Stopping in the body ends the thread before the LED and alarm members are destroyed.
NetworkMgt::~NetworkMgt() { Stop(); }

bool NetworkMgt::Initialize(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                            ExtensionModule::FieldbusServer* fieldbusServer, ProductModule::IProductMI* productMI)
{
    // A running thread is refused, so nothing re-initialises the objects it is using.
    if (ipcServer == nullptr || fieldbusServer == nullptr || productMI == nullptr || IsRunning())
    {
        return false;
    }
    // The results are not checked: the arguments were found non-null above, and that is the only
    // check both make.
    mModbusLed.Initialize(ipcServer, fieldbusServer);
    mModbusAlarms.Initialize(ipcServer, fieldbusServer, productMI);
    Start();
    return true;
}

void NetworkMgt::Run()
{
    while (!IsStopRequested())
    {
        mModbusLed.Processing();
        mModbusAlarms.Processing();
        Sleep(mPeriodSeconds);
    }
    mModbusLed.Exit();
}

} // namespace NetworkMgtModule
