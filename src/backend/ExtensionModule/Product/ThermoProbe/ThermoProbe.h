#ifndef EXTENSIONMODULE_PRODUCT_THERMOPROBE_THERMOPROBE_H
#define EXTENSIONMODULE_PRODUCT_THERMOPROBE_THERMOPROBE_H

// Plug-in libTHERMOPROBE.so: the temperature of the board's internal sensor (7
// under "address") or of its PT100 input (8), with the service's offset.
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

class ThermoProbe : public ProductModule::VirtualProduct
{
public:
    static constexpr const char* mscProductType = "THERMOPROBE";

    ThermoProbe();
    // A prototype's copy: its input type, never a container.
    ThermoProbe(const ThermoProbe& arOther);
    ThermoProbe& operator=(const ThermoProbe&) = delete;
    virtual ~ThermoProbe();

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
    OnboardIoContainer* mpTemperatureContainer;
};

} // namespace ExtensionModule

#endif
