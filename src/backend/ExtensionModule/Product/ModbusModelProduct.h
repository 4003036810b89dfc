#ifndef EXTENSIONMODULE_PRODUCT_MODBUSMODELPRODUCT_H
#define EXTENSIONMODULE_PRODUCT_MODBUSMODELPRODUCT_H

// What every Modbus product plug-in is made of: a virtual product whose register
// map comes from its catalogue identity card and whose requests go through one
// access layer. A model class derives from ModbusModelProduct<itself> and gives
//   mscProductType       its product type text, which is also its extension name;
//   mscExtensionVersion  the version its plug-in reports;
//   mscVariant           what InitializeCommunication sets up beyond the driver:
//                        A register groups and the broadcast time synchronisation,
//                        B register groups, C nothing more;
// and may redefine mscTraced (trace lines of the communication operations) and
// mscServiceSeparator (between channel and identifier in the "not found" line).
// Log lines carry the most derived class's run-time type name.
//
// Threads: everything but the two callbacks runs on the backend thread that
// manages virtual products; the callbacks run on the fieldbus server thread.
// The product has no lock of its own: the access layer protects the requests.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "CoreModule/RawData.h"
#include "ExtensionModule/Access/PrylSerialBus.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/Product/ProductPlugin.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/ProductIdentityCard.h"
#include "ProductModule/VirtualProduct.h"

#include <exception>
#include <memory>
#include <string>

namespace ExtensionModule
{

enum eModelVariant
{
    MODEL_VARIANT_A = 0,
    MODEL_VARIANT_B = 1,
    MODEL_VARIANT_C = 2
};

template <typename tProduct>
class ModbusModelProduct : public ProductModule::VirtualProduct
{
public:
    static constexpr bool mscTraced = false;
    static constexpr const char* mscServiceSeparator = ", ";

    ~ModbusModelProduct() override
    {
        if (tProduct::mscVariant == MODEL_VARIANT_A)
        {
            mAccessLayer.RemoveTimeSynchroRequest();
        }
    }

    std::string GetProductType() override { return tProduct::mscProductType; }

protected:
    ModbusModelProduct()
        : ProductModule::VirtualProduct(), mAccessLayer(tProduct::mscProductType, ServiceCallback(), SettingCallback())
    {
    }

    // The base member by member; a fresh access layer bound to the new object.
    ModbusModelProduct(const ModbusModelProduct& arOther)
        : ProductModule::VirtualProduct(arOther),
          mAccessLayer(tProduct::mscProductType, ServiceCallback(), SettingCallback())
    {
    }

    ModbusModelProduct& operator=(const ModbusModelProduct&) = delete;

    std::string Label(const char* apMethod) { return LoggingModule::LogLabel(static_cast<tProduct*>(this), apMethod); }

private:
    typedef LoggingModule::LoggerManager Log;

    PrylSerialBus::tUpdateVirtualProduct ServiceCallback()
    {
        return [this](CoreModule::RawData& arRaw) { UpdateSystemDataFromRawData(arRaw); };
    }
    PrylSerialBus::tUpdateVirtualProduct SettingCallback()
    {
        return [this](CoreModule::RawData& arRaw) { UpdateSettingFromRawData(arRaw); };
    }

    void Trace(const char* apMethod)
    {
        if (tProduct::mscTraced)
        {
            Log::LogInformationObjectMethod(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, Label(apMethod));
        }
    }

    void LogNotFound(uint16_t aChannelId, uint16_t aId, const char* apSeparator)
    {
        Log::LogDebugMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, Label("AddFieldbusRequest"),
                             "Error : " + GetProductType() + " (" + std::to_string(aChannelId) + apSeparator +
                                 std::to_string(aId) + ") settings not supplied and not found !");
    }

    bool InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                 const ConfigurationModule::DictionnaryType& arCommSettings) override
    {
        Trace("InitializeCommunication");
        const bool wResult = mAccessLayer.Initialize(apDriver, arCommSettings);
        if (tProduct::mscVariant == MODEL_VARIANT_C)
        {
            return wResult;
        }
        const std::shared_ptr<IFieldbusDriver> wpDriver = apDriver.lock();
        if (!wpDriver)
        {
            return wResult;
        }
        ConfigurationModule::GroupsConfigMap wGroups;
        const std::shared_ptr<ProductModule::ProductIdentityCard> wpCard = GetProductIdentityCard();
        if (wpCard && wpCard->GetGroupData(wpDriver->GetName(), wGroups))
        {
            mAccessLayer.InitializeGroupData(wGroups);
            if (tProduct::mscVariant == MODEL_VARIANT_A)
            {
                mAccessLayer.AddTimeSynchroRequest();
            }
        }
        return wResult;
    }

    bool UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings) override
    {
        Trace("UpdateCommunication");
        return mAccessLayer.Update(arCommSettings);
    }

    bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                            ConfigurationModule::sServiceConfigType aSettings) override
    {
        ConfigurationModule::sServiceConfigType wSettings = aSettings;
        bool wAvailable = aSettings.mConfigured;
        if (!wAvailable)
        {
            const std::shared_ptr<ProductModule::ProductIdentityCard> wpCard = GetProductIdentityCard();
            wAvailable =
                wpCard && wpCard->GetServiceData(GetConnectedFieldbusType(), aChannelId, aServiceId, wSettings);
        }
        if (wAvailable)
        {
            // Every service of a Modbus product is read cyclically.
            wSettings.mProductId = GetId();
            wSettings.mType = ConfigurationModule::REQUEST_TYPE_READ_DATA_CYCLIC_ADD;
        }
        else
        {
            LogNotFound(aChannelId, aServiceId, tProduct::mscServiceSeparator);
        }
        return mAccessLayer.AddRequest(aChannelId, aServiceId, wSettings);
    }

    bool AddFieldbusRequest(uint16_t aChannelId, uint16_t aSettingId,
                            ConfigurationModule::sSettingConfigType aSettings) override
    {
        ConfigurationModule::sSettingConfigType wSettings = aSettings;
        bool wAvailable = aSettings.mConfigured;
        if (!wAvailable)
        {
            const std::shared_ptr<ProductModule::ProductIdentityCard> wpCard = GetProductIdentityCard();
            wAvailable =
                wpCard && wpCard->GetSettingData(GetConnectedFieldbusType(), aChannelId, aSettingId, wSettings);
        }
        if (!wAvailable)
        {
            LogNotFound(aChannelId, aSettingId, ", ");
        }
        return mAccessLayer.AddRequest(aChannelId, aSettingId, wSettings);
    }

    bool RemoveFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId) override
    {
        Trace("RemoveFieldbusRequest");
        return mAccessLayer.RemoveRequest(aChannelId, aServiceId);
    }

    PrylSerialBus mAccessLayer;
};

} // namespace ExtensionModule

// The four exports of a Modbus product plug-in.
#define TARVO_MODBUS_PRODUCT_PLUGIN(CLASS) TARVO_PRODUCT_PLUGIN(CLASS)

#endif
