#ifndef TESTS_PRODUCTMODULE_PLUGINS_TESTBUSPRODUCT_H
#define TESTS_PRODUCTMODULE_PLUGINS_TESTBUSPRODUCT_H

#include "ExtensionModule/Common/ModbusContainer.h"
#include "ProductModule/VirtualProduct.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace TestPlugins
{

// A Modbus-style product for tests over the test bus driver: one cyclic read per
// service and monitored setting, slave address from "address"; an answer of
// big-endian register bytes times the resolution becomes the value, with the
// service's offset and unit. Setting writes are refused.
class TestBusProduct : public ProductModule::VirtualProduct
{
public:
    explicit TestBusProduct(const std::string& type);
    TestBusProduct(const TestBusProduct& other);
    ~TestBusProduct() override;

    ProductModule::VirtualProduct* Clone() const override;
    std::string GetProductType() override;
    bool InitializeCommunication(std::weak_ptr<ExtensionModule::IFieldbusDriver> apDriver,
                                 const ConfigurationModule::DictionnaryType& arCommSettings) override;
    bool UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings) override;
    bool AddFieldbusRequest(uint16_t aChannel, uint16_t aId, ConfigurationModule::sServiceConfigType aService) override;
    bool AddFieldbusRequest(uint16_t aChannel, uint16_t aId, ConfigurationModule::sSettingConfigType aSetting) override;
    bool RemoveFieldbusRequest(uint16_t aChannel, uint16_t aId) override;

private:
    // How an answer of one request is turned into a raw data.
    struct sDecoding
    {
        uint16_t mChannel;
        uint16_t mId;
        bool mSetting;
        double mResolution;
        double mOffset;
        uint16_t mUnit;
        ConfigurationModule::eValueFormatType mFormat;
        bool mHasValueNotAvailable;
        double mValueNotAvailable;
    };
    typedef std::tuple<uint16_t, uint16_t> KeyType;

    bool Send(const sDecoding& arDecoding, uint16_t aAddress, uint16_t aLength);
    void Decode(const sDecoding& arDecoding, ExtensionModule::ModbusContainer* apContainer);
    bool Withdraw(ExtensionModule::ModbusContainer* apContainer);
    void LogError(const char* apMethod, const std::string& arText);

    const std::string mType;
    std::weak_ptr<ExtensionModule::IFieldbusDriver> mpDriver;
    std::string mSlaveAddress;
    // Hub thread only; containers are read by their own callbacks.
    std::map<KeyType, ExtensionModule::ModbusContainer*> mContainers;
};

} // namespace TestPlugins

#endif
