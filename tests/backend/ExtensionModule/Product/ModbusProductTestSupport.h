/*
 * Provides what the plug-in tests need in order to load Modbus products and configure devices.
 * CatalogueStandIn implements the catalogue interface. It pairs each registered prototype with the
 * card that the test stored beforehand under the same id, and keeps the prototype for the test to
 * read back. CatalogueProduct builds the record those cards are made from: one channel with five
 * services and one setting on "SERIALBUS", plus an optional register group. DeviceSettings builds
 * a configured device that names a subset of those services on channel 1. A card has to be in
 * mCards before its plug-in registers, because registration under an unknown id is refused.
 */
#ifndef TESTS_EXTENSIONMODULE_PRODUCT_MODBUSPRODUCTTESTSUPPORT_H
#define TESTS_EXTENSIONMODULE_PRODUCT_MODBUSPRODUCTTESTSUPPORT_H

// Loading the Modbus product plug-ins the way the backend does: a stand-in for
// the product catalogue that hands each registered prototype its identity card,
// catalogue records with a register map on "SERIALBUS", and virtual-product
// configurations.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/ProductSettings.h"
#include "ProductModule/IProductMI.h"
#include "ProductModule/ProductIdentityCard.h"
#include "ProductModule/VirtualProduct.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace ProductTests
{

// Folder of the built plug-ins (<build>/extensions).
inline std::string ExtensionDirectory() { return TARVO_EXTENSION_DIR; }

// Both maps are keyed by catalogue id and are public, so tests fill mCards and read mPrototypes
// directly.
class CatalogueStandIn : public ProductModule::IProductMI
{
public:
    std::map<int, std::shared_ptr<ProductModule::ProductIdentityCard>> mCards;
    std::map<int, std::shared_ptr<ProductModule::VirtualProduct>> mPrototypes;

    // The other catalogue queries are answered with null or 0.
    CoreModule::SystemData* GetVirtualProductSystemData(int, int, unsigned short) override { return nullptr; }
    // Returns false for a null prototype or an id with no card. Otherwise it attaches the shared
    // card and keeps the prototype, and a second registration under the same id replaces the
    // first.
    bool RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct> aPrototype, int aCatalogueId) override
    {
        const auto wCard = mCards.find(aCatalogueId);
        if (!aPrototype || wCard == mCards.end())
        {
            return false;
        }
        aPrototype->SetProductIdentityCard(wCard->second);
        mPrototypes[aCatalogueId] = aPrototype;
        return true;
    }
    unsigned char GetDeviceCommStatus(const std::string&, unsigned char) override { return 0; }
};

inline ConfigurationModule::sServiceConfigType CatalogueService(uint16_t aId, uint16_t aAddress, int16_t aGroup = -1,
                                                                uint16_t aLength = 1, double aResolution = 1.0)
{
    ConfigurationModule::sServiceConfigType wService;
    wService.mConfigured = true;
    wService.mId = aId;
    wService.mAccessConfigured = true;
    wService.mAddress = aAddress;
    wService.mLength = aLength;
    wService.mGroupId = aGroup;
    wService.mResolution = aResolution;
    // Two registers give U32 and any other length gives U16, so service 9 below, with length 2, is
    // U32.
    wService.mFormatId = aLength == 2 ? ConfigurationModule::VALUE_FORMAT_U32 : ConfigurationModule::VALUE_FORMAT_U16;
    return wService;
}

// A catalogue product on "SERIALBUS": channel 1 holds services 1-4 in group 5
// (registers 100, 101, 102, 103; the group spans 100-107), service 9 on its own
// at 300 (two registers, resolution 0.1) and setting 1 at 400.
inline ConfigurationModule::sProductConfigurationType CatalogueProduct(int aId, const std::string& arName,
                                                                       bool aWithGroups = true)
{
    ConfigurationModule::sProductConfigurationType wRecord;
    wRecord.mId = aId;
    wRecord.mName = arName;
    wRecord.mType = "product";
    wRecord.mSupportedFieldbus = {"SERIALBUS"};
    ConfigurationModule::sFieldbusContentType& wrContent = wRecord.mFieldbusContent["SERIALBUS"];
    ConfigurationModule::sChannelConfigType& wrChannel = wrContent.mChannels[1];
    wrChannel.mId = 1;
    // Service ids 1-4 map to registers 99 + id, which is 100-103, all in group 5.
    for (uint16_t wId = 1; wId <= 4; ++wId)
    {
        wrChannel.mServices[wId] = CatalogueService(wId, static_cast<uint16_t>(99 + wId), 5);
    }
    // Group -1 keeps service 9 outside any group.
    wrChannel.mServices[9] = CatalogueService(9, 300, -1, 2, 0.1);
    ConfigurationModule::sSettingConfigType wSetting;
    wSetting.mConfigured = true;
    wSetting.mId = 1;
    wSetting.mAddress = 400;
    wSetting.mLength = 1;
    wrChannel.mSettings[1] = wSetting;
    // Without the group, services 1-4 still name group 5, but the fieldbus content has no range
    // for it.
    if (aWithGroups)
    {
        ConfigurationModule::sGroupConfigType wGroup;
        wGroup.mId = 5;
        wGroup.mAddress = 100;
        wGroup.mLength = 8;
        wrContent.mGroups[5] = wGroup;
    }
    return wRecord;
}

// A configured device of that product: services given, setting 1 monitored.
inline ExtensionModule::ProductSettings DeviceSettings(int aId, const std::string& arType, const std::string& arAddress,
                                                       std::vector<int> aServices, bool aWithSetting = false)
{
    ExtensionModule::ProductSettings::ActiveSystemDatasMapType wServices;
    for (int wService : aServices)
    {
        // Every listed service is keyed on channel 1, with a default-constructed service setting.
        wServices[std::make_tuple(1, wService)] = ConfigurationModule::sServiceSettingType();
    }
    ExtensionModule::ProductSettings::ProductSettingsMapType wSettings;
    if (aWithSetting)
    {
        // Setting (1, 1) is added only when aWithSetting is true, with value "0".
        wSettings[std::make_pair(1, 1)] = "0";
    }
    // The device is on "SERIALBUS", and its communication parameters hold just "address" set to
    // arAddress.
    return ExtensionModule::ProductSettings(aId, arType, "SERIALBUS", 0, {{"SERIALBUS", {{"address", arAddress}}}},
                                            wServices, wSettings);
}

using TestSupport::WaitUntil;

} // namespace ProductTests

#endif
