// Plug-in libVRT61QP.so: the VRT61QP device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VRT61QP final : public ModbusModelProduct<VRT61QP>
{
public:
    static constexpr const char* mscProductType = "VRT61QP";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VRT61QP() = default;
    VRT61QP(const VRT61QP&) = default;
    ~VRT61QP() override = default;

    VRT61QP* Clone() const override { return new VRT61QP(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VRT61QP)

} // namespace ExtensionModule
