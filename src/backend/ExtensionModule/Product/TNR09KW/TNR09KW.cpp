// Plug-in libTNR09KW.so: the TNR09KW device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class TNR09KW final : public ModbusModelProduct<TNR09KW>
{
public:
    static constexpr const char* mscProductType = "TNR09KW";
    static constexpr const char* mscExtensionVersion = "1.0";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    TNR09KW() = default;
    TNR09KW(const TNR09KW&) = default;
    ~TNR09KW() override = default;

    TNR09KW* Clone() const override { return new TNR09KW(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(TNR09KW)

} // namespace ExtensionModule
