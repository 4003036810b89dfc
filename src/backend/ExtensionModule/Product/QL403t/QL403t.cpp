// Plug-in libQL403T.so: the QL403T device model on the RS-485 line. Its register map
// comes from the catalogue; register groups.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class QL403t final : public ModbusModelProduct<QL403t>
{
public:
    static constexpr const char* mscProductType = "QL403T";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_B;

    QL403t() = default;
    QL403t(const QL403t&) = default;
    ~QL403t() override = default;

    QL403t* Clone() const override { return new QL403t(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(QL403t)

} // namespace ExtensionModule
