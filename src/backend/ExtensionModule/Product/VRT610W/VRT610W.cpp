// Plug-in libVRT610W.so: the VRT610W device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VRT610W final : public ModbusModelProduct<VRT610W>
{
public:
    static constexpr const char* mscProductType = "VRT610W";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VRT610W() = default;
    VRT610W(const VRT610W&) = default;
    ~VRT610W() override = default;

    VRT610W* Clone() const override { return new VRT610W(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VRT610W)

} // namespace ExtensionModule
