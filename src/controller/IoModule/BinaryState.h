#ifndef IOMODULE_BINARYSTATE_H
#define IOMODULE_BINARYSTATE_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "IoModule/Io.h"
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include <functional>
#include <string>

namespace IoModule
{

// One GPIO line seen through sysfs: an input read on every tick and reported at
// activation, on change and every seventh unchanged read (the heartbeat), with an
// optional function called whenever one level is reported; or an output written
// on request (the relay).
//
// Threads: no lock. Initialised on the main thread (power-fail, relay and COM1
// lines) before the timer runs, or on the timer thread (status inputs); read,
// reported and destroyed on the timer thread.
class BinaryState : public Io, public UtilitiesModule::ITimerListener
{
public:
    static const std::string gscInputMode;     // "mode"
    static const std::string gscInputModeGpio; // "gpio"
    static const std::string gscGpioEdge;      // "edge"
    static const std::string gscGpioEdgeBoth;  // "both"
    static const std::string gscGpioActiveLow; // "active_low"
    static const std::string gscGpioValue;     // "value"

    // The second directory is the counter device sharing the pin ("" for none).
    BinaryState(eIoType type, const std::string& sysfsPath, const std::string& secondSysfsPath);
    ~BinaryState() override;

    bool Initialize(bool setMode, bool readEveryTick, UtilitiesModule::ITimerNotifier* notifier,
                    UtilitiesModule::Osal* osal, std::string activeLow);
    // The texts must live as long as the program (literals). Makes the activation report.
    bool InitializeIpcCommunication(CommunicationModule::IInterprocessCommunicationServer* server,
                                    const char* identifier, const char* typeLevelHigh, const char* typeLevelLow,
                                    CommunicationModule::eIpcActor destination);
    // Reads the line at once: a line already at the level calls the function here.
    bool InitializeCallback(bool level, std::function<void()> callback);
    void SetStateOfNotificationOnChangeOnly(bool onChangeOnly);
    void UpdateValue(bool level);

    void ReadValue(bool force);
    void NotifyValue(bool level);
    void TimeElapsed() override;

private:
    UtilitiesModule::ITimerNotifier* mpTimerNotifier;                // borrowed
    CommunicationModule::IInterprocessCommunicationServer* mpServer; // borrowed
    std::string mSecondSysfsPath;
    const char* mpTypeLevelHigh;
    const char* mpTypeLevelLow;
    const char* mpIdentifier;
    bool mLastValue;
    bool mCallbackLevel;
    bool mNotifyOnChangeOnly;
    std::function<void()> mCallback;
    CommunicationModule::eIpcActor mDestination;
};

} // namespace IoModule

#endif
