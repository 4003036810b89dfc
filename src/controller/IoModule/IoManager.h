#ifndef IOMODULE_IOMANAGER_H
#define IOMODULE_IOMANAGER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "IoModule/Io.h"
#include "UtilitiesModule/ITimerNotifier.h"
#include "UtilitiesModule/Osal.h"

#include <functional>
#include <string>

namespace IoModule
{

// Owner of the controller's on-board inputs and outputs, one object per slot of
// Io::eIoType, and the handler of "IO" messages. The power-fail line, the relay
// and the analogue output exist from Initialize on; the entry point activates the
// COM1 line; the backend activates and deactivates the inputs with "IOREG..." and
// "IOUNREG...". The two physical inputs are each either a pulse counter or a
// status input: slots 0 and 2, and 1 and 3, exclude each other.
//
// Threads: no lock. Initialize and the entry point's ActivateIo run on the main
// thread before the timer starts; everything else on the timer thread (the hub
// dispatches "IO" from its tick, and the inputs are timer listeners themselves).
class IoManager
{
public:
    static const std::string mscCounterInput1SysfsPath; // "/sys/class/counter/input2/"
    static const std::string mscCounterInput2SysfsPath; // "/sys/class/counter/input1/"
    static const std::string mscSwitchInput1SysfsPath;  // "/sys/class/gpio/gpio241/"
    static const std::string mscSwitchInput2SysfsPath;  // "/sys/class/gpio/gpio240/"
    static const std::string mscBinaryOutput1SysfsPath; // "/sys/class/gpio/gpio244/"
    static const std::string mscPowerFailSysfsPath;     // "/sys/class/gpio/gpio24/"
    static const std::string mscCom1SysfsPath;          // "/sys/class/gpio/gpio234/"
    static const std::string mscLevelInputSysfsPath;    // "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0/"
    static const std::string mscAnalogOutput1SysfsPath; // "/sys/bus/iio/devices/device1/"

    IoManager();
    // Destroys the objects of its slots (the inputs leave the timer) and leaves
    // the hub: destroy it before the timer and the hub, and not while the timer runs.
    virtual ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // Fills the power-fail, relay and analogue-output slots. The power-fail line is
    // read once here: a line already low calls the callback before this returns.
    bool Initialize(UtilitiesModule::ITimerNotifier* notifier,
                    CommunicationModule::IInterprocessCommunicationServer* server, UtilitiesModule::Osal* osal,
                    std::function<void()> powerFailCallback);
    bool ActivateIo(Io::eIoType type);
    bool DeactivateIo(Io::eIoType type);
    void ProcessNewMessage(CommunicationModule::eIpcActor sender, CommunicationModule::InterprocessMessage& message);

private:
    bool ActivateInput(Io::eIoType type);
    void UpdateAnalogOutput(CommunicationModule::InterprocessMessage& message);
    Io*& Slot(Io::eIoType type) { return mIoTable[type]; }

    UtilitiesModule::ITimerNotifier* mpTimerNotifier;                // borrowed
    UtilitiesModule::Osal* mpOsal;                                   // borrowed
    CommunicationModule::IInterprocessCommunicationServer* mpServer; // borrowed
    Io* mIoTable[Io::mscIoTypeCount];                                // owned; only working objects
};

} // namespace IoModule

#endif
