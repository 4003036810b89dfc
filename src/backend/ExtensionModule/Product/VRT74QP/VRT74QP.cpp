// Plug-in libVRT74QP.so: the VRT74QP device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VRT74QP final : public ModbusModelProduct<VRT74QP>
{
public:
    static constexpr const char* mscProductType = "VRT74QP";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VRT74QP() = default;
    VRT74QP(const VRT74QP&) = default;
    ~VRT74QP() override = default;

    VRT74QP* Clone() const override { return new VRT74QP(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VRT74QP)

} // namespace ExtensionModule
