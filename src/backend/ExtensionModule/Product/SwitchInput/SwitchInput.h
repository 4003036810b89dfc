#ifndef EXTENSIONMODULE_PRODUCT_SWITCHINPUT_SWITCHINPUT_H
#define EXTENSIONMODULE_PRODUCT_SWITCHINPUT_SWITCHINPUT_H

// Plug-in libSWITCHINPUT.so: the state of one of the board's binary inputs (3
// or 4 under "address"), 1.0 when set, 0.0 when not. Members and their order are
// the plug-in's layout.
//
// Threads: configuration and destruction on the thread that manages virtual
// products (main at start-up, then the message hub); FieldbusDedicatedCallback
// on the fieldbus server thread. No lock of its own (OnboardInputProduct.h).

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

#include <cstdint>

namespace ExtensionModule
{

class SwitchInput : public OnboardInputProduct<SwitchInput>
{
public:
    static constexpr const char* mscProductType = "SWITCHINPUT";
    static constexpr eOnboardIoType mscFirstInput = ONBOARDIO_DIGITAL_INPUT_STATUS1;
    static constexpr eOnboardIoType mscSecondInput = ONBOARDIO_DIGITAL_INPUT_STATUS2;
    static const OnboardInput::sOnboardTexts mscTexts;

    SwitchInput();
    // A prototype's copy: its input type, never a container.
    SwitchInput(const SwitchInput& arOther);
    ~SwitchInput() override;

    using OnboardInputProduct<SwitchInput>::AddFieldbusRequest;
    void FieldbusDedicatedCallback(IContainer* apContainer) override;
    bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                            ConfigurationModule::sServiceConfigType aSettings) override;

private:
    friend class OnboardInputProduct<SwitchInput>;
    eOnboardIoType& Type() { return mType; }
    OnboardIoContainer*& Held() { return mpSwitchInput; }

    eOnboardIoType mType;
    OnboardIoContainer* mpSwitchInput;
};

} // namespace ExtensionModule

#endif
