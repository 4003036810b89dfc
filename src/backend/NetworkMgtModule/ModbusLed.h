#ifndef NETWORKMGTMODULE_MODBUSLED_H
#define NETWORKMGTMODULE_MODBUSLED_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"

namespace ExtensionModule
{
class FieldbusServer;
}

namespace NetworkMgtModule
{

// Turns the Modbus driver's bus-wide statistics into the state of the board's
// Modbus LED and sends it to the controller ("IHM"/"MODBUSLED") when it changes.
// Initialize on the main thread, then only the network-management thread; no lock.
class ModbusLed
{
public:
    // States of "ModbusLedState" (the controller knows a few more).
    enum eModbusLedStateType
    {
        MODBUS_LED_OFF = 0,
        MODBUS_LED_RED = 1,
        MODBUS_LED_RED_BLINKING = 2,
        MODBUS_LED_GREEN_BLINKING = 4
    };

    ModbusLed();
    ~ModbusLed();

    // Sends the current state (off) once.
    bool Initialize(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                    ExtensionModule::FieldbusServer* fieldbusServer);
    void Processing();
    void StatisticsGet();
    void LedStatusSet();
    void SendLedState(int state);
    // The LED off, when the thread ends.
    void Exit();

    int GetLedState() const { return mLedState; }

private:
    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer; // not owned
    ExtensionModule::FieldbusServer* mpFieldbusServer;                  // not owned
    int mLedState;
    int mLastSentLedState;
    unsigned int mActiveFrameCount;
    unsigned int mConsecutiveTimeoutCount;
    unsigned int mErrorRatio;
};

} // namespace NetworkMgtModule

#endif
