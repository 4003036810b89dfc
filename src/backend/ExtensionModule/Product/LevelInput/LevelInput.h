#ifndef EXTENSIONMODULE_PRODUCT_LEVELINPUT_LEVELINPUT_H
#define EXTENSIONMODULE_PRODUCT_LEVELINPUT_LEVELINPUT_H

// Plug-in libLEVELINPUT.so: the reading of one of the board's analogue inputs
// (5 or 6 under "address"), published as not available outside 3.9 to 20.1.
// Members and their order are the plug-in's layout.
//
// Threads: configuration and destruction on the thread that manages virtual
// products (main at start-up, then the message hub); FieldbusDedicatedCallback
// on the fieldbus server thread. No lock of its own (OnboardInputProduct.h).

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

#include <cstdint>

namespace ExtensionModule
{

class LevelInput : public OnboardInputProduct<LevelInput>
{
public:
    static constexpr const char* mscProductType = "LEVELINPUT";
    static constexpr eOnboardIoType mscFirstInput = ONBOARDIO_ANALOG_INPUT1;
    static constexpr eOnboardIoType mscSecondInput = ONBOARDIO_ANALOG_INPUT2;
    static const OnboardInput::sOnboardTexts mscTexts;

    LevelInput();
    // A prototype's copy: its input type, never a container.
    LevelInput(const LevelInput& arOther);
    ~LevelInput() override;

    using OnboardInputProduct<LevelInput>::AddFieldbusRequest;
    void FieldbusDedicatedCallback(IContainer* apContainer) override;
    bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                            ConfigurationModule::sServiceConfigType aSettings) override;

private:
    friend class OnboardInputProduct<LevelInput>;
    eOnboardIoType& Type() { return mType; }
    OnboardIoContainer*& Held() { return mpLevelInput; }

    eOnboardIoType mType;
    OnboardIoContainer* mpLevelInput;
};

} // namespace ExtensionModule

#endif
