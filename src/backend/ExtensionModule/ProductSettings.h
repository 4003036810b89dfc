#ifndef EXTENSIONMODULE_PRODUCTSETTINGS_H
#define EXTENSIONMODULE_PRODUCTSETTINGS_H

// Configuration of one virtual product. Product plug-ins copy it inline when they
// clone a product: the field order and types are the plug-in ABI.

#include "ConfigurationModule/ConfigurationTypes.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace ExtensionModule
{

class ProductSettings
{
public:
    typedef std::map<std::string, ConfigurationModule::DictionnaryType> CommSettingsMapType;
    typedef std::map<std::tuple<int, int>, ConfigurationModule::sServiceSettingType> ActiveSystemDatasMapType;
    typedef std::map<std::pair<int, int>, std::string> ProductSettingsMapType;

    ProductSettings();
    // Throws std::runtime_error as Initialize does.
    explicit ProductSettings(const ConfigurationModule::sVirtualProductConfigurationType& record);
    ProductSettings(int identifier, const std::string& type, const std::string& activeCommunication,
                    uint8_t communicationStatus, const CommSettingsMapType& commSettings,
                    const ActiveSystemDatasMapType& activeSystemDatas, const ProductSettingsMapType& productSettings);
    ProductSettings(const ProductSettings& other) = default;
    ProductSettings& operator=(const ProductSettings& other) = default;
    virtual ~ProductSettings();

    // Adds the record to what is held; a fieldbus whose settings are already held
    // (or a key given twice) throws std::runtime_error.
    void Initialize(const ConfigurationModule::sVirtualProductConfigurationType& record);

    bool IsValid() const;
    int GetIdentifier() const;
    const std::string& GetType() const;
    const std::string& GetActiveCommunication() const;
    uint8_t GetCommunicationStatus() const;
    const CommSettingsMapType& GetCommSettings() const;
    const ActiveSystemDatasMapType& GetActiveSystemDatas() const;
    const ProductSettingsMapType& GetProductSettings() const;

    // "address" of the active fieldbus, "-1" when there is none.
    std::string GetCommAddress() const;
    // Whether this product is the device at that address on that fieldbus; an
    // address text that is no decimal number matches nothing.
    bool CompareCommAddress(const std::string& fieldbus, uint8_t address) const;
    // An address text as a base-10 number (its leading digits, as std::stoi reads
    // it); -1 when it holds none or does not fit an int.
    static int AddressNumber(const std::string& text);

private:
    bool mValid;
    int mIdentifier;
    std::string mType;
    std::string mActiveCommunication;
    uint8_t mCommunicationStatus;
    CommSettingsMapType mCommSettings;
    ActiveSystemDatasMapType mActiveSystemDatas;
    ProductSettingsMapType mProductSettings;
};

} // namespace ExtensionModule

#endif
