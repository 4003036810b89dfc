#ifndef EXTENSIONMODULE_PRODUCT_THERMOPROBE_THERMOPROBE_H
#define EXTENSIONMODULE_PRODUCT_THERMOPROBE_THERMOPROBE_H

// Plug-in libTHERMOPROBE.so: the temperature of the board's internal sensor (7
// under "address") or of its PT100 input (8), with the service's offset.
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

class ThermoProbe : public OnboardInputProduct<ThermoProbe>
{
public:
    static constexpr const char* mscProductType = "THERMOPROBE";
    static constexpr eOnboardIoType mscFirstInput = ONBOARDIO_TEMPERATURE_INTERNAL;
    static constexpr eOnboardIoType mscSecondInput = ONBOARDIO_TEMPERATURE_PT100;
    static const OnboardInput::sOnboardTexts mscTexts;

    ThermoProbe();
    // A prototype's copy: its input type, never a container.
    ThermoProbe(const ThermoProbe& arOther);
    ~ThermoProbe() override;

    using OnboardInputProduct<ThermoProbe>::AddFieldbusRequest;
    void FieldbusDedicatedCallback(IContainer* apContainer) override;
    bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                            ConfigurationModule::sServiceConfigType aSettings) override;

private:
    friend class OnboardInputProduct<ThermoProbe>;
    eOnboardIoType& Type() { return mType; }
    OnboardIoContainer*& Held() { return mpTemperatureContainer; }

    eOnboardIoType mType;
    OnboardIoContainer* mpTemperatureContainer;
};

} // namespace ExtensionModule

#endif
