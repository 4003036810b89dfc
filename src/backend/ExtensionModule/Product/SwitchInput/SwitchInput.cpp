#include "ExtensionModule/Product/SwitchInput/SwitchInput.h"

#include "CoreModule/RawData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

namespace ExtensionModule
{

namespace
{
const OnboardInput::sOnboardTexts gscTexts = {
    "Failed to initialize communication: Invalid driver provided!",
    "Failed to initialize communication: Local I/O type setting is missing in binary input virtual product "
    "configuration!",
    "Failed to initialize communication: Local I/O type setting is incompatible with binary input!",
    "Local I/O type setting is missing in binary input virtual product configuration!",
    "Local I/O type setting is incompatible with binary input!",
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

// A unit without conversion, no offset, no scale: the state is 0.0 or 1.0.
const int gscStateUnit = 1;
} // namespace

SwitchInput::SwitchInput() : mType(ONBOARDIO_NONE), mpSwitchInput(nullptr) {}

SwitchInput::SwitchInput(const SwitchInput& arOther)
    : ProductModule::VirtualProduct(arOther), mType(arOther.mType), mpSwitchInput(nullptr)
{
}

SwitchInput::~SwitchInput() { OnboardInput::Release(this, mpSwitchInput); }

ProductModule::VirtualProduct* SwitchInput::Clone() const { return new SwitchInput(*this); }

std::string SwitchInput::GetProductType() { return mscProductType; }

bool SwitchInput::InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                          const ConfigurationModule::DictionnaryType& arCommSettings)
{
    return OnboardInput::InitializeInput(this, apDriver, arCommSettings, ONBOARDIO_DIGITAL_INPUT_STATUS1,
                                         ONBOARDIO_DIGITAL_INPUT_STATUS2, mType, gscTexts);
}

bool SwitchInput::UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings)
{
    return OnboardInput::UpdateInput(this, arCommSettings, ONBOARDIO_DIGITAL_INPUT_STATUS1,
                                     ONBOARDIO_DIGITAL_INPUT_STATUS2, mType, gscTexts);
}

bool SwitchInput::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                     ConfigurationModule::sServiceConfigType /*aSettings*/)
{
    if (!OnboardInput::MaySubscribe(this, mpSwitchInput, mType, gscTexts))
    {
        return false;
    }
    OnboardIoContainer* wpContainer = OnboardInput::NewContainer(this, mType, aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(gscStateUnit);
    wrRaw.SetResolution(1.0);
    wrRaw.SetOffset(0.0);
    if (!OnboardInput::Subscribe(this, mpSwitchInput, wpContainer, gscTexts))
    {
        return false;
    }
    LoggingModule::LoggerManager::LogDebugMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                  LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                                                  "Request added!");
    return true;
}

bool SwitchInput::AddFieldbusRequest(uint16_t /*aChannelId*/, uint16_t /*aSettingId*/,
                                     ConfigurationModule::sSettingConfigType /*aSettings*/)
{
    OnboardInput::LogError(this, "AddFieldbusRequest", "Add request about setting is not available on SwitchInput");
    return false;
}

bool SwitchInput::RemoveFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId)
{
    return OnboardInput::Withdraw(this, mpSwitchInput, aChannelId, aServiceId, gscTexts);
}

void SwitchInput::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OnboardInput::OwnReport(this, apContainer, mpSwitchInput, gscTexts);
    if (wpContainer == nullptr)
    {
        return;
    }
    LoggingModule::LoggerManager::LogDebugMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                  LoggingModule::LogLabel(this, "FieldbusDedicatedCallback"),
                                                  "Process container!");
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
    const CoreModule::RawData::UndecodedRawDataType& wrBytes = wrRaw.GetRawBytes();
    if (wrBytes.size() != 1)
    {
        OnboardInput::LogError(this, "FieldbusDedicatedCallback", gscTexts.mInvalidFormat);
        return;
    }
    wrRaw.SetValue(wrBytes[0] != 0 ? 1.0 : 0.0);
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        OnboardInput::LogError(this, "FieldbusDedicatedCallback",
                               GetProductType() +
                                   " updated status fails with value: " + OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_ONBOARD_PRODUCT_PLUGIN(SwitchInput)

} // namespace ExtensionModule
