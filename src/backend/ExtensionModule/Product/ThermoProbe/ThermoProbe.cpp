#include "ExtensionModule/Product/ThermoProbe/ThermoProbe.h"

#include "CoreModule/RawData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

namespace ExtensionModule
{

namespace
{
const OnboardInput::sOnboardTexts gscTexts = {
    "Failed to initialize communication: Invalid driver provided!",
    "Failed to initialize communication: Local I/O type setting is missing in temperature sensor virtual product "
    "configuration!",
    "Failed to initialize communication: Local I/O type setting is incompatible with temperature sensor!",
    "Local I/O type setting is missing in temperature sensor virtual product configuration!",
    "Local I/O type setting is incompatible with temperature sensor!",
    "Request already exists!",
    "Connected fieldbus driver is not ONBOARDIO!",
    "Local I/O type is not set!",
    "No connected fieldbus driver!",
    "Request failed!",
    "No request exists!",
    "Unknown service!",
    "Unknown container type!",
    "Unknown container!",
    "Invalid raw data format!",
};

// A unit without conversion: the temperature is published as it is reported.
const int gscTemperatureUnit = 111;
} // namespace

ThermoProbe::ThermoProbe() : mType(ONBOARDIO_NONE), mpTemperatureContainer(nullptr) {}

ThermoProbe::ThermoProbe(const ThermoProbe& arOther)
    : ProductModule::VirtualProduct(arOther), mType(arOther.mType), mpTemperatureContainer(nullptr)
{
}

ThermoProbe::~ThermoProbe() { OnboardInput::Release(this, mpTemperatureContainer); }

ProductModule::VirtualProduct* ThermoProbe::Clone() const { return new ThermoProbe(*this); }

std::string ThermoProbe::GetProductType() { return mscProductType; }

bool ThermoProbe::InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                          const ConfigurationModule::DictionnaryType& arCommSettings)
{
    return OnboardInput::InitializeInput(this, apDriver, arCommSettings, ONBOARDIO_TEMPERATURE_INTERNAL,
                                         ONBOARDIO_TEMPERATURE_PT100, mType, gscTexts);
}

bool ThermoProbe::UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings)
{
    return OnboardInput::UpdateInput(this, arCommSettings, ONBOARDIO_TEMPERATURE_INTERNAL, ONBOARDIO_TEMPERATURE_PT100,
                                     mType, gscTexts);
}

bool ThermoProbe::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                     ConfigurationModule::sServiceConfigType aSettings)
{
    if (!OnboardInput::MaySubscribe(this, mpTemperatureContainer, mType, gscTexts))
    {
        return false;
    }
    // Of the service only its offset: the driver's scale fixes the resolution.
    OnboardIoContainer* wpContainer = OnboardInput::NewContainer(this, mType, aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(gscTemperatureUnit);
    wrRaw.SetOffset(aSettings.mOffset);
    wrRaw.SetResolution(1.0 / gscTemperaturInputResolution);
    if (!OnboardInput::Subscribe(this, mpTemperatureContainer, wpContainer, gscTexts))
    {
        return false;
    }
    LoggingModule::LoggerManager::LogInformationMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                        LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                                                        "Request added!");
    return true;
}

bool ThermoProbe::AddFieldbusRequest(uint16_t /*aChannelId*/, uint16_t /*aSettingId*/,
                                     ConfigurationModule::sSettingConfigType /*aSettings*/)
{
    OnboardInput::LogError(this, "AddFieldbusRequest", "Add request about setting is not available on ThermoProbe");
    return false;
}

bool ThermoProbe::RemoveFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId)
{
    return OnboardInput::Withdraw(this, mpTemperatureContainer, aChannelId, aServiceId, gscTexts);
}

void ThermoProbe::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OnboardInput::OwnReport(this, apContainer, mpTemperatureContainer, gscTexts);
    if (wpContainer == nullptr)
    {
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
    int32_t wHundredths = 0;
    if (!OnboardIoContainer::DecodeInt32(wrRaw.GetRawBytes(), wHundredths))
    {
        OnboardInput::LogError(this, "FieldbusDedicatedCallback", gscTexts.mInvalidFormat);
        return;
    }
    wrRaw.SetValue(static_cast<double>(wHundredths) * wrRaw.GetResolution());
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        OnboardInput::LogError(
            this, "FieldbusDedicatedCallback",
            GetProductType() + " updated temperature fails with value: " + OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_ONBOARD_PRODUCT_PLUGIN(ThermoProbe)

} // namespace ExtensionModule
