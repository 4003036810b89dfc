#ifndef TESTS_EXTENSIONMODULE_PLUGINS_TESTONBOARDPRODUCT_H
#define TESTS_EXTENSIONMODULE_PLUGINS_TESTONBOARDPRODUCT_H

#include "ExtensionModule/Common/OnboardIoContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ProductModule/VirtualProduct.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace TestPlugins
{

// A product over the on-board input driver, for tests: each service subscribes
// to the input named by "address" (1 to 8), and each report, decoded as the
// driver encodes it, becomes the service's value: pulse counts added up from 0
// (times the resolution), levels in thousandths, temperatures in hundredths,
// statuses 0 or 1.
class TestOnboardProduct : public ProductModule::VirtualProduct
{
public:
    explicit TestOnboardProduct(const std::string& type);
    TestOnboardProduct(const TestOnboardProduct& other);
    ~TestOnboardProduct() override;

    ProductModule::VirtualProduct* Clone() const override;
    std::string GetProductType() override;
    void FieldbusDedicatedCallback(ExtensionModule::IContainer* apContainer) override;
    bool InitializeCommunication(std::weak_ptr<ExtensionModule::IFieldbusDriver> apDriver,
                                 const ConfigurationModule::DictionnaryType& arCommSettings) override;
    bool UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings) override;
    bool AddFieldbusRequest(uint16_t aChannel, uint16_t aId, ConfigurationModule::sServiceConfigType aService) override;
    bool AddFieldbusRequest(uint16_t aChannel, uint16_t aId, ConfigurationModule::sSettingConfigType aSetting) override;
    bool RemoveFieldbusRequest(uint16_t aChannel, uint16_t aId) override;

private:
    typedef std::tuple<uint16_t, uint16_t> KeyType;

    bool Withdraw(ExtensionModule::OnboardIoContainer* apContainer);
    void LogError(const char* apMethod, const std::string& arText);

    const std::string mType;
    ExtensionModule::eOnboardIoType mInput;
    std::weak_ptr<ExtensionModule::IFieldbusDriver> mpDriver;
    // Hub thread only.
    std::map<KeyType, ExtensionModule::OnboardIoContainer*> mContainers;
    // Pulse totals by service: fieldbus server thread only.
    std::map<uint16_t, double> mTotals;
};

} // namespace TestPlugins

#endif
