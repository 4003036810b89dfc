// Plug-in libVRT73QF.so: the VRT73QF device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class VRT73QF final : public ModbusModelProduct<VRT73QF>
{
public:
    static constexpr const char* mscProductType = "VRT73QF";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    VRT73QF() = default;
    VRT73QF(const VRT73QF&) = default;
    ~VRT73QF() override = default;

    VRT73QF* Clone() const override { return new VRT73QF(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(VRT73QF)

} // namespace ExtensionModule
