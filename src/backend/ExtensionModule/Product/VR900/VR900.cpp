// Plug-in libVR900.so: the VR900 device model on the RS-485 line. Its register map
// comes from the catalogue; neither register groups nor time synchronisation.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VR900 final : public ModbusModelProduct<VR900>
{
public:
    static constexpr const char* mscProductType = "VR900";
    static constexpr const char* mscExtensionVersion = "0.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_C;

    VR900() = default;
    VR900(const VR900&) = default;
    ~VR900() override = default;

    VR900* Clone() const override { return new VR900(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VR900)

} // namespace ExtensionModule
