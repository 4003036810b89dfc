#include "ExtensionModule/Product/LevelInput/LevelInput.h"

#include "CoreModule/RawData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

namespace ExtensionModule
{

namespace
{
const OnboardInput::sOnboardTexts gscTexts = {
    "Failed to initialize communication: Invalid driver provided!",
    "Failed to initialize communication: Local I/O type setting is missing in analog input virtual product "
    "configuration!",
    "Failed to initialize communication: Local I/O type setting is incompatible with analog input!",
    "Local I/O type setting is missing in analog input virtual product configuration!",
    "Local I/O type setting is incompatible with analog input!",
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

// Readings 3.9 to 20.1 (a 4-20 loop with its margins), as the driver scales them.
const int32_t gscLowestReading = 3900;
const int32_t gscHighestReading = 20100;
} // namespace

LevelInput::LevelInput() : mType(ONBOARDIO_NONE), mpLevelInput(nullptr) {}

LevelInput::LevelInput(const LevelInput& arOther)
    : ProductModule::VirtualProduct(arOther), mType(arOther.mType), mpLevelInput(nullptr)
{
}

LevelInput::~LevelInput() { OnboardInput::Release(this, mpLevelInput); }

ProductModule::VirtualProduct* LevelInput::Clone() const { return new LevelInput(*this); }

std::string LevelInput::GetProductType() { return mscProductType; }

bool LevelInput::InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                         const ConfigurationModule::DictionnaryType& arCommSettings)
{
    return OnboardInput::InitializeInput(this, apDriver, arCommSettings, ONBOARDIO_ANALOG_INPUT1,
                                         ONBOARDIO_ANALOG_INPUT2, mType, gscTexts);
}

bool LevelInput::UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings)
{
    return OnboardInput::UpdateInput(this, arCommSettings, ONBOARDIO_ANALOG_INPUT1, ONBOARDIO_ANALOG_INPUT2, mType,
                                     gscTexts);
}

bool LevelInput::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                    ConfigurationModule::sServiceConfigType aSettings)
{
    if (!OnboardInput::MaySubscribe(this, mpLevelInput, mType, gscTexts))
    {
        return false;
    }
    if (!aSettings.mConfigured)
    {
        OnboardInput::LogError(this, "AddFieldbusRequest", "Additional service is not set!");
        return false;
    }
    OnboardIoContainer* wpContainer = OnboardInput::NewContainer(this, mType, aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(aSettings.mUnitId);
    wrRaw.SetOffset(aSettings.mOffset);
    wrRaw.SetResolution(aSettings.mResolution / gscLevelInputResolution);
    if (!OnboardInput::Subscribe(this, mpLevelInput, wpContainer, gscTexts))
    {
        return false;
    }
    LoggingModule::LoggerManager::LogInformationMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                        LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                                                        "Request added!");
    return true;
}

bool LevelInput::AddFieldbusRequest(uint16_t /*aChannelId*/, uint16_t /*aSettingId*/,
                                    ConfigurationModule::sSettingConfigType /*aSettings*/)
{
    OnboardInput::LogError(this, "AddFieldbusRequest", "Add request about setting is not available on LevelInput");
    return false;
}

bool LevelInput::RemoveFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId)
{
    return OnboardInput::Withdraw(this, mpLevelInput, aChannelId, aServiceId, gscTexts);
}

void LevelInput::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OnboardInput::OwnReport(this, apContainer, mpLevelInput, gscTexts);
    if (wpContainer == nullptr)
    {
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    int32_t wReading = 0;
    if (!OnboardIoContainer::DecodeInt32(wrRaw.GetRawBytes(), wReading))
    {
        OnboardInput::LogError(this, "FieldbusDedicatedCallback", gscTexts.mInvalidFormat);
        return;
    }
    if (wReading >= gscLowestReading && wReading <= gscHighestReading)
    {
        wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
        wrRaw.SetValue(wReading * wrRaw.GetResolution());
    }
    else
    {
        wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_NOT_AVAILABLE);
        wrRaw.SetValue(0.0);
    }
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        OnboardInput::LogError(this, "FieldbusDedicatedCallback",
                               GetProductType() + " updated service " + std::to_string(wpContainer->GetServiceId()) +
                                   " fails with value: " + OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_ONBOARD_PRODUCT_PLUGIN(LevelInput)

} // namespace ExtensionModule
