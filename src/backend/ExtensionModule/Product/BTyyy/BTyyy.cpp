// Plug-in libBTYYY.so: the BTYYY device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class BTyyy final : public ModbusModelProduct<BTyyy>
{
public:
    static constexpr const char* mscProductType = "BTYYY";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    BTyyy() = default;
    BTyyy(const BTyyy&) = default;
    ~BTyyy() override = default;

    BTyyy* Clone() const override { return new BTyyy(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(BTyyy)

} // namespace ExtensionModule
