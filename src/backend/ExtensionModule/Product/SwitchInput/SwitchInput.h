#ifndef EXTENSIONMODULE_PRODUCT_SWITCHINPUT_SWITCHINPUT_H
#define EXTENSIONMODULE_PRODUCT_SWITCHINPUT_SWITCHINPUT_H

// Plug-in libSWITCHINPUT.so: the state of one of the board's binary inputs (3
// or 4 under "address"), 1.0 when set, 0.0 when not. Members and their order are
// the plug-in's layout.
//
// Threads: configuration and destruction on the thread that manages virtual
// products (main at start-up, then the message hub); FieldbusDedicatedCallback
// on the fieldbus server thread. No lock of its own: the container is held
// before it goes out and released only after the driver let go of it.

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ProductModule/VirtualProduct.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ExtensionModule
{

class SwitchInput : public ProductModule::VirtualProduct
{
public:
    static constexpr const char* mscProductType = "SWITCHINPUT";

    SwitchInput();
    // A prototype's copy: its input type, never a container.
    SwitchInput(const SwitchInput& arOther);
    SwitchInput& operator=(const SwitchInput&) = delete;
    virtual ~SwitchInput();

    virtual ProductModule::VirtualProduct* Clone() const override;
    virtual std::string GetProductType() override;
    virtual void FieldbusDedicatedCallback(IContainer* apContainer) override;
    virtual bool InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                         const ConfigurationModule::DictionnaryType& arCommSettings) override;
    virtual bool UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings) override;
    virtual bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                    ConfigurationModule::sServiceConfigType aSettings) override;
    virtual bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aSettingId,
                                    ConfigurationModule::sSettingConfigType aSettings) override;
    virtual bool RemoveFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId) override;

private:
    eOnboardIoType mType;
    OnboardIoContainer* mpSwitchInput;
};

} // namespace ExtensionModule

#endif
