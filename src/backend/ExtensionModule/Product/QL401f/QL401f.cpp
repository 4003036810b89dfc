// Plug-in libQL401F.so: the QL401F device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class QL401f final : public ModbusModelProduct<QL401f>
{
public:
    static constexpr const char* mscProductType = "QL401F";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    QL401f() = default;
    QL401f(const QL401f&) = default;
    ~QL401f() override = default;

    QL401f* Clone() const override { return new QL401f(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(QL401f)

} // namespace ExtensionModule
