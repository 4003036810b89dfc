// Plug-in libVR58Z.so: the VR58Z device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VR58z final : public ModbusModelProduct<VR58z>
{
public:
    static constexpr const char* mscProductType = "VR58Z";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VR58z() = default;
    VR58z(const VR58z&) = default;
    ~VR58z() override = default;

    VR58z* Clone() const override { return new VR58z(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VR58z)

} // namespace ExtensionModule
