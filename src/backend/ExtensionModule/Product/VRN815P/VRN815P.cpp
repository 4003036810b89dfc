// Plug-in libVRN815P.so: the VRN815P device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VRN815P final : public ModbusModelProduct<VRN815P>
{
public:
    static constexpr const char* mscProductType = "VRN815P";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VRN815P() = default;
    VRN815P(const VRN815P&) = default;
    ~VRN815P() override = default;

    VRN815P* Clone() const override { return new VRN815P(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VRN815P)

} // namespace ExtensionModule
