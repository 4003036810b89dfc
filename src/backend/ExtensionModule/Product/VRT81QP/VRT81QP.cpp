// Plug-in libVRT81QP.so: the VRT81QP device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VRT81QP final : public ModbusModelProduct<VRT81QP>
{
public:
    static constexpr const char* mscProductType = "VRT81QP";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VRT81QP() = default;
    VRT81QP(const VRT81QP&) = default;
    ~VRT81QP() override = default;

    VRT81QP* Clone() const override { return new VRT81QP(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VRT81QP)

} // namespace ExtensionModule
