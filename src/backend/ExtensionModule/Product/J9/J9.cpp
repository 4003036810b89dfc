// Plug-in libJ9+.so: the J9+ device model on the RS-485 line. Its register map
// comes from the catalogue; register groups and the broadcast time synchronisation.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class J9 final : public ModbusModelProduct<J9>
{
public:
    static constexpr const char* mscProductType = "J9+";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_A;

    J9() = default;
    J9(const J9&) = default;
    ~J9() override = default;

    J9* Clone() const override { return new J9(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(J9)

} // namespace ExtensionModule
