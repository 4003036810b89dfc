// Plug-in libQL402T.so: the QL402T device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class QL402t final : public ModbusModelProduct<QL402t>
{
public:
    static constexpr const char* mscProductType = "QL402T";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    QL402t() = default;
    QL402t(const QL402t&) = default;
    ~QL402t() override = default;

    QL402t* Clone() const override { return new QL402t(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(QL402t)

} // namespace ExtensionModule
