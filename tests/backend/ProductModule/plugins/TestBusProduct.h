#ifndef TESTS_PRODUCTMODULE_PLUGINS_TESTBUSPRODUCT_H
#define TESTS_PRODUCTMODULE_PLUGINS_TESTBUSPRODUCT_H

#include "ExtensionModule/Common/ModbusContainer.h"
#include "ProductModule/VirtualProduct.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace TestPlugins
{

// A Modbus-style product for tests over the test bus driver: one cyclic read per
// service and monitored setting, slave address from "address"; an answer of
// big-endian register bytes times the resolution becomes the value, with the
// service's offset and unit. Setting writes are refused. Its type is the one
// configured, else the plug-in's own, so that heirs of it keep their name.
//
// A counting product (as a pulse counter) puts each measurement in the wait for
// its starting value when it requests it, ignores answers until the value came
// (SetInitialValue, 0 when not valid), and then publishes that value plus the
// answer.
class TestBusProduct : public ProductModule::VirtualProduct
{
public:
    explicit TestBusProduct(const std::string& type, bool counting = false);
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
    bool SetInitialValue(int aChannel, int aServiceId, double aValue, bool aValid) override;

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
    const bool mCounting;
    // Starting values by service; written on the hub thread, read on the fieldbus
    // server thread.
    std::mutex mStartMutex;
    std::map<KeyType, double> mStartValues;
    std::weak_ptr<ExtensionModule::IFieldbusDriver> mpDriver;
    std::string mSlaveAddress;
    // Hub thread only; containers are read by their own callbacks.
    std::map<KeyType, ExtensionModule::ModbusContainer*> mContainers;
};

} // namespace TestPlugins

#endif
