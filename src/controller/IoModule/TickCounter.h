#ifndef IOMODULE_TICKCOUNTER_H
#define IOMODULE_TICKCOUNTER_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "IoModule/Io.h"
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include <cstdint>
#include <string>

namespace IoModule
{

// One physical input used as a pulse counter: the pin is handed to the sysfs
// counter device, the count reset, then read on every tick. It reports the pulses
// not yet delivered to the backend: at activation, whenever the count moved or
// pulses wait, and "0" every seventh unchanged read; "NAN" on every tick the count
// cannot be read. Pulses count as delivered only when the backend's authenticated
// link took the report; until then they add up, so the increments the backend
// receives sum to the count since activation. A count below the last one is a
// reset of the device: the pulses since are the count itself.
//
// Threads: no lock; initialised, read, reported and destroyed on the timer thread.
class TickCounter : public Io, public UtilitiesModule::ITimerListener
{
public:
    static const std::string gscGpioEdge;                // "edge"
    static const std::string gscGpioEdgeNone;            // "none"
    static const std::string gscInputCounterMode;        // "mode"
    static const std::string gscInputCounterModeCounter; // "counter"
    static const std::string gscInputCounterThreshold;   // "threshold"
    static const std::string gscInputCounterCount;       // "count"

    TickCounter(eIoType type, const std::string& counterSysfsPath, const std::string& gpioSysfsPath);
    ~TickCounter() override;

    bool Initialize(UtilitiesModule::Osal* osal, UtilitiesModule::ITimerNotifier* notifier, std::string startCount);
    // Makes the activation report.
    bool InitializeIpcCommunication(CommunicationModule::IInterprocessCommunicationServer* server,
                                    std::string messageType);

    void ReadValue(bool force);
    // True when the backend's link took the report (see TrySendMessage).
    bool NotifyValue(const std::string& text);
    void TimeElapsed() override;

private:
    void ReportPendingPulses();

    UtilitiesModule::ITimerNotifier* mpTimerNotifier;                // borrowed
    CommunicationModule::IInterprocessCommunicationServer* mpServer; // borrowed
    std::string mGpioSysfsPath;
    uint32_t mLastCount; // at the last good read
    std::string mMessageType;
    uint64_t mPendingPulses; // counted, not yet delivered
};

} // namespace IoModule

#endif
