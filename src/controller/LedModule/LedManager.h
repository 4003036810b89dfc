#ifndef LEDMODULE_LEDMANAGER_H
#define LEDMODULE_LEDMANAGER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"

namespace UtilitiesModule
{
class Osal;
}

namespace LedModule
{

class Led;

// The LEDs the controller drives: the power LED (number "5"), set by the
// Supervisor through UpdateLedState, and the Modbus LED (number "1"), set by the
// backend's "IHM"/"MODBUSLED" messages. The power LED blinks green from
// Initialize until the Supervisor first sets it.
//
// Threads: no lock. The main thread initialises it (and may set the power LED)
// before the timer starts; afterwards every call comes from the timer thread
// (the hub's dispatch and the Supervisor's callback).
class LedManager
{
public:
    enum eLedType
    {
        LED_TYPE_POWER = 1,
        LED_TYPE_MODBUS = 2
    };
    static constexpr int mscLedSlots = 6;
    static const char* const mscPowerLedNumber;  // "5"
    static const char* const mscModbusLedNumber; // "1"

    LedManager();
    virtual ~LedManager();
    LedManager(const LedManager&) = delete;
    LedManager& operator=(const LedManager&) = delete;

    bool Initialize(CommunicationModule::IInterprocessCommunicationServer* server, UtilitiesModule::Osal* osal);
    void UpdateLedState(eLedType type, int state);
    // Handler of the identifier "IHM"; the sender is not looked at.
    void ProcessNewMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message);

private:
    // A new LED, initialised; null (with the failure logged) when that failed.
    Led* CreateLed(const char* number, const char* failureText);

    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer;
    Led* mpLeds[mscLedSlots];
    UtilitiesModule::Osal* mpOsal;
};

} // namespace LedModule

#endif
