#ifndef IOMODULE_LEVELINPUT_H
#define IOMODULE_LEVELINPUT_H

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "IoModule/Io.h"
#include "UtilitiesModule/ITimerListener.h"
#include "UtilitiesModule/ITimerNotifier.h"

#include <string>

namespace IoModule
{

// One channel of the board's analogue-to-digital converter. The channels share
// one device: each writes its own "ending" and "configuration" words right before
// every read of "value". The text read goes to the backend unchanged, at
// activation, on every change and every seventh unchanged read.
//
// Threads: no lock; every channel runs on the timer thread, one after the other
// within a tick, so a channel's selection and read are never interleaved with
// another's.
class LevelInput : public Io, public UtilitiesModule::ITimerListener
{
public:
    static const std::string gscGpioEnd;                // "ending"
    static const std::string gscGpioModeSingle;         // "single"
    static const std::string gscGpioModeDifferential;   // "differential"
    static const std::string gscGpioConfiguration;      // "configuration"
    static const std::string gscLevelInputValue;        // "value"
    static const std::string gscGpioConfigAnalog1;      // "0xb080"
    static const std::string gscGpioConfigAnalog2;      // "0xb880"
    static const std::string gscGpioConfigExternalTemp; // "0xa185"
    static const std::string gscGpioConfigInternalTemp; // "0xa0c0"

    LevelInput(eIoType type, const std::string& sysfsPath);
    ~LevelInput() override;

    // Makes the activation report.
    bool Initialize(std::string ending, std::string configuration, UtilitiesModule::Osal* osal,
                    CommunicationModule::IInterprocessCommunicationServer* server, std::string messageType,
                    UtilitiesModule::ITimerNotifier* notifier);
    bool SetChannelAndConfig();
    virtual void ReadValue(bool force);
    void NotifyValue(const std::string& text);
    void TimeElapsed() override;

private:
    std::string mLastValue;
    CommunicationModule::IInterprocessCommunicationServer* mpServer; // borrowed
    std::string mEnding;
    std::string mConfiguration;
    std::string mMessageType;
    UtilitiesModule::ITimerNotifier* mpTimerNotifier; // borrowed
};

} // namespace IoModule

#endif
