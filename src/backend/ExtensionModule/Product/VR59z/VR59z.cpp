// Plug-in libVR59Z.so: the VR59Z device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VR59z final : public ModbusModelProduct<VR59z>
{
public:
    static constexpr const char* mscProductType = "VR59Z";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VR59z() = default;
    VR59z(const VR59z&) = default;
    ~VR59z() override = default;

    VR59z* Clone() const override { return new VR59z(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VR59z)

} // namespace ExtensionModule
