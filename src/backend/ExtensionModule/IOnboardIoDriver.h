#ifndef EXTENSIONMODULE_IONBOARDIODRIVER_H
#define EXTENSIONMODULE_IONBOARDIODRIVER_H

// The board's own inputs, read by the controller and reported to the backend in
// "IO" messages, and the side of the on-board input driver that receives those
// reports. Enum values and the slot order are shared with the plug-ins.

#include <string>

namespace ExtensionModule
{

enum eOnboardIoType
{
    ONBOARDIO_NONE = 0,
    ONBOARDIO_DIGITAL_INPUT_PULSE1 = 1,
    ONBOARDIO_DIGITAL_INPUT_PULSE2 = 2,
    ONBOARDIO_DIGITAL_INPUT_STATUS1 = 3,
    ONBOARDIO_DIGITAL_INPUT_STATUS2 = 4,
    ONBOARDIO_ANALOG_INPUT1 = 5,
    ONBOARDIO_ANALOG_INPUT2 = 6,
    ONBOARDIO_TEMPERATURE_INTERNAL = 7,
    ONBOARDIO_TEMPERATURE_PT100 = 8
};

// Ending of the "IO" message types that name an input: "IOREG", "IOUNREG" and
// "IOUPD" followed by it ("IOREGCI1", "IOUPDAITEMP", ...). Null for a type that
// names no input.
const char* OnboardIoSuffix(int aType);

// The input whose report type is arReportType ("IOUPD" + suffix), or
// ONBOARDIO_NONE.
eOnboardIoType OnboardIoTypeOfReport(const std::string& arReportType);

// The status inputs report a bool, every other input a text.
bool IsOnboardIoStatus(int aType);

class OnboardIoContainer;

class IOnboardIoDriver
{
public:
    virtual ~IOnboardIoDriver();

    virtual void UpdateLocalInput(eOnboardIoType aType, const std::string& arValueString) = 0;
    virtual void UpdateLocalInput(eOnboardIoType aType, bool aValueBool) = 0;

    // Added after the slots above, which keep their places. Moves the
    // subscription of apContainer, wherever it is filed, to aNewType: the
    // renewal of the product that asks, never another's (IFieldbusDriver's
    // RenewRegistration names inputs only). False, with nothing changed or sent,
    // when the container holds no subscription, aNewType is no input, or another
    // container holds it.
    virtual bool RenewSubscription(const OnboardIoContainer* apContainer, eOnboardIoType aNewType) = 0;
};

} // namespace ExtensionModule

#endif
