#ifndef EXTENSIONMODULE_PRODUCT_TICKCOUNTER_TICKCOUNTER_H
#define EXTENSIONMODULE_PRODUCT_TICKCOUNTER_TICKCOUNTER_H

// Plug-in libTICKCOUNTER.so: the running total of the pulses of one of the
// board's counter inputs (1 or 2 under "address"), kept across restarts by the
// historian's starting value. Members and their order are the plug-in's layout.
//
// Threads: configuration, SetInitialValue and destruction on the thread that
// manages virtual products (main at start-up, then the message hub);
// FieldbusDedicatedCallback on the fieldbus server thread.
// Locking: mCurrentCounter, mOffset and mUnitId of every counter of the plug-in
// are guarded by one plug-in lock (TickCounter.cpp), held only around the
// arithmetic: never across a call into the driver, the base or a measurement.
// Counts reported before the starting value arrived wait in the container and
// are added with the next report.

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

#include <cstdint>

namespace ExtensionModule
{

class TickCounter : public OnboardInputProduct<TickCounter>
{
public:
    static constexpr const char* mscProductType = "TICKCOUNTER";
    static constexpr eOnboardIoType mscFirstInput = ONBOARDIO_DIGITAL_INPUT_PULSE1;
    static constexpr eOnboardIoType mscSecondInput = ONBOARDIO_DIGITAL_INPUT_PULSE2;
    static const OnboardInput::sOnboardTexts mscTexts;

    TickCounter();
    // A prototype's copy: its values, never a container.
    TickCounter(const TickCounter& arOther);
    ~TickCounter() override;

    using OnboardInputProduct<TickCounter>::AddFieldbusRequest;
    bool SetInitialValue(int aChannelId, int aServiceId, double aValue, bool aIsAvailable) override;
    void FieldbusDedicatedCallback(IContainer* apContainer) override;
    bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                            ConfigurationModule::sServiceConfigType aSettings) override;

private:
    friend class OnboardInputProduct<TickCounter>;
    eOnboardIoType& Type() { return mType; }
    OnboardIoContainer*& Held() { return mpPulseContainer; }

    eOnboardIoType mType;
    OnboardIoContainer* mpPulseContainer;
    // Running total in the service's unit, offset not included; NaN until the
    // starting value arrived.
    double mCurrentCounter;
    double mOffset;
    uint16_t mUnitId;
};

} // namespace ExtensionModule

#endif
