// Plug-in libCUSTOM_SERIALBUS.so: the configurable Modbus product, for any device
// whose register map the catalogue describes. One plug-in serves every catalogue
// product that names it: each gets a prototype with its own identity card, and an
// initialised product reports the type of its configuration. Register groups, no
// time synchronisation.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class CustomSerialBus final : public ModbusModelProduct<CustomSerialBus>
{
public:
    static constexpr const char* mscProductType = "CUSTOM_SERIALBUS";
    static constexpr const char* mscExtensionVersion = "0.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;
    static constexpr bool mscTraced = true;
    static constexpr const char* mscServiceSeparator = ",";

    CustomSerialBus() = default;
    CustomSerialBus(const CustomSerialBus&) = default;
    ~CustomSerialBus() override = default;

    CustomSerialBus* Clone() const override { return new CustomSerialBus(*this); }

    // The configured type (a catalogue product name) once the backend stored it.
    std::string GetProductType() override
    {
        const std::string wType = ProductModule::VirtualProduct::GetProductType();
        return wType.empty() ? std::string(mscProductType) : wType;
    }
};

TARVO_MODBUS_PRODUCT_PLUGIN(CustomSerialBus)

} // namespace ExtensionModule
