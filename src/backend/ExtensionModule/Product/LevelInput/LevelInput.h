#ifndef EXTENSIONMODULE_PRODUCT_LEVELINPUT_LEVELINPUT_H
#define EXTENSIONMODULE_PRODUCT_LEVELINPUT_LEVELINPUT_H

// Plug-in libLEVELINPUT.so: the reading of one of the board's analogue inputs
// (5 or 6 under "address"), published as not available outside 3.9 to 20.1.
// Members and their order are the plug-in's layout.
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

class LevelInput : public ProductModule::VirtualProduct
{
public:
    static constexpr const char* mscProductType = "LEVELINPUT";

    LevelInput();
    // A prototype's copy: its input type, never a container.
    LevelInput(const LevelInput& arOther);
    LevelInput& operator=(const LevelInput&) = delete;
    virtual ~LevelInput();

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
    OnboardIoContainer* mpLevelInput;
};

} // namespace ExtensionModule

#endif
