// Plug-in libCorvel_Probe.so: the CORVEL_PROBE device model on the RS-485 line. Its register map
// comes from the catalogue; register groups and the broadcast time synchronisation.

#include "ExtensionModule/Product/ModbusModelProduct.h"

namespace ExtensionModule
{

class CorvelProbe final : public ModbusModelProduct<CorvelProbe>
{
public:
    static constexpr const char* mscProductType = "CORVEL_PROBE";
    static constexpr const char* mscExtensionVersion = "1.1";
    static constexpr eModelVariant mscVariant = MODEL_VARIANT_A;

    CorvelProbe() = default;
    CorvelProbe(const CorvelProbe&) = default;
    ~CorvelProbe() override = default;

    CorvelProbe* Clone() const override { return new CorvelProbe(*this); }
};

TARVO_MODBUS_PRODUCT_PLUGIN(CorvelProbe)

} // namespace ExtensionModule
