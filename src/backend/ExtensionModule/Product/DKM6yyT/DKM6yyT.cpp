// Plug-in libDKM6yyT.so: the DKM6yyT device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class DKM6yyT final : public ModbusModelProduct<DKM6yyT>
{
public:
    static constexpr const char* mscProductType = "DKM6yyT";
    static constexpr const char* mscExtensionVersion = "1.0";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    DKM6yyT() = default;
    DKM6yyT(const DKM6yyT&) = default;
    ~DKM6yyT() override = default;

    DKM6yyT* Clone() const override { return new DKM6yyT(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(DKM6yyT)

} // namespace ExtensionModule
