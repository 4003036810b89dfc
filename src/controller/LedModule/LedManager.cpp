/*
 * Owns the controller's LEDs in a fixed array of slots indexed by eLedType and sets them from two
 * sources: direct UpdateLedState calls and "IHM"/"MODBUSLED" messages delivered by the IPC server.
 * Initialize registers the message handler, then creates and initialises the Modbus LED and the
 * power LED, and starts the power LED blinking green. CreateLed allocates every LED on the heap,
 * and the destructor deletes them and unregisters the handler.
 */
#include "LedModule/LedManager.h"

#include "LedModule/Led.h"
#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <memory>

using LoggingModule::LoggerManager;

namespace LedModule
{

namespace
{
const char* const gscIhmIdentifier = "IHM";
const char* const gscModbusLedType = "MODBUSLED";
const char* const gscModbusLedStateKey = "ModbusLedState";
} // namespace

const char* const LedManager::mscPowerLedNumber = "5";
const char* const LedManager::mscModbusLedNumber = "1";

LedManager::LedManager() : mpIpcServer(nullptr), mpLeds(), mpOsal(nullptr) {}

LedManager::~LedManager()
{
    if (mpIpcServer != nullptr)
    {
        // Unregisters under the same name, typeid(this).name(), that Initialize used when
        // registering.
        mpIpcServer->UnregisterFromMessage(gscIhmIdentifier, typeid(this).name());
    }
    // Slots that were never filled are null, and deleting a null pointer does nothing.
    for (Led*& led : mpLeds)
    {
        delete led;
        led = nullptr;
    }
}

bool LedManager::Initialize(CommunicationModule::IInterprocessCommunicationServer* server, UtilitiesModule::Osal* osal)
{
    const std::string label = LoggingModule::LogLabel(this, "Initialize");
    if (server == nullptr)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, label,
                                       "LedManager::Initialize: null IPC server!");
        return false;
    }
    mpIpcServer = server;
    // Registration happens before the Osal check. Because mpIpcServer is already set, the
    // destructor removes the registration whichever way Initialize returns.
    mpIpcServer->RegisterToMessage(
        gscIhmIdentifier, typeid(this).name(),
        [this](CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) {
            ProcessNewMessage(actor, message);
        });
    if (osal == nullptr)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, label,
                                       "LedManager::Initialize: null OSAL pointer!");
        return false;
    }
    mpOsal = osal;
    // A slot already filled by an earlier call is kept, so calling Initialize again replaces
    // neither LED.
    if (mpLeds[LED_TYPE_MODBUS] == nullptr)
    {
        // Off, as its initialisation leaves it, until the backend's first state.
        mpLeds[LED_TYPE_MODBUS] = CreateLed(mscModbusLedNumber, "ModbusLed::Initialize: Unable to initilize Led");
        if (mpLeds[LED_TYPE_MODBUS] == nullptr)
        {
            return false;
        }
    }
    if (mpLeds[LED_TYPE_POWER] == nullptr)
    {
        Led* const led = CreateLed(mscPowerLedNumber, "PowerLed::Initialize: Unable to initilize Led");
        if (led == nullptr)
        {
            return false;
        }
        // The result of this first Update is not checked; the LED is stored even if its writes
        // fail.
        led->Update(LED_STATE_GREEN_BLINK);
        mpLeds[LED_TYPE_POWER] = led;
    }
    return true;
}

Led* LedManager::CreateLed(const char* number, const char* failureText)
{
    // The unique_ptr deletes the Led when Initialize fails. On success, release hands ownership to
    // the caller, which stores it in mpLeds.
    std::unique_ptr<Led> led(new Led());
    if (!led->Initialize(number, mpOsal))
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, LoggingModule::LogLabel(this, "Initialize"),
                                       failureText);
        return nullptr;
    }
    return led.release();
}

void LedManager::UpdateLedState(eLedType type, int state)
{
    const int slot = static_cast<int>(type);
    // Only slots 1 and 2 are ever filled here. Any other in-range slot is null and takes this
    // branch, as does every slot before Initialize.
    if (slot < 0 || slot >= mscLedSlots || mpLeds[slot] == nullptr)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, LoggingModule::LogLabel(this, "UpdateLedState"),
                                       "Led type not yet initialized");
        return;
    }
    mpLeds[slot]->Update(state);
}

void LedManager::ProcessNewMessage(CommunicationModule::eIpcActor, CommunicationModule::InterprocessMessage& message)
{
    const std::string label = LoggingModule::LogLabel(this, "ProcessNewMessage");
    if (message.GetIpcIdentifier() != gscIhmIdentifier)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, label, "IPC ID not yet handled");
        return;
    }
    if (message.GetIpcType() != gscModbusLedType)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, label, "IPC IHM TYPE not yet handled");
        return;
    }
    // The backend always sends an integer; anything else leaves the LED as it is.
    int state = 0;
    bool found = false;
    try
    {
        // A lookup that throws is treated the same as a missing key.
        found = message.GetValueFor(gscModbusLedStateKey, &state);
    }
    catch (const std::exception&)
    {
        found = false;
    }
    if (!found)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_LED_MODULE, label,
                                       "IPC IHM MODBUSLED without an integer ModbusLedState: ignored");
        return;
    }
    // The value is passed on unchecked; Led::Update turns an unknown state into the off pattern.
    UpdateLedState(LED_TYPE_MODBUS, state);
}

} // namespace LedModule
