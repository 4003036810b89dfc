/*
 * Implements the LEVELINPUT product on top of the shared on-board input base. AddFieldbusRequest
 * checks the service, builds a container for the configured analogue input with the service's
 * unit, offset and scaled resolution, and subscribes it. FieldbusDedicatedCallback runs on the
 * fieldbus server thread and acts only when OwnReport yields a container. It decodes the report,
 * marks it valid or not available, and publishes it. The held container in mpLevelInput is the
 * state the configuration side and the callback share.
 */
#include "ExtensionModule/Product/LevelInput/LevelInput.h"

#include "CoreModule/RawData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

namespace ExtensionModule
{

namespace
{
// Readings 3.9 to 20.1 (a 4-20 loop with its margins), as the driver scales them.
const int32_t gscLowestReading = 3900;
const int32_t gscHighestReading = 20100;
} // namespace

// Positional initialisation, so the order must follow the fields of sOnboardTexts; the callback
// uses the mInvalidFormat entry.
const OnboardInput::sOnboardTexts LevelInput::mscTexts = {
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
    "Add request about setting is not available on LevelInput",
    "No request exists!",
    "Unknown service!",
    "Unknown container type!",
    "Unknown container!",
    "Invalid raw data format!",
};

LevelInput::LevelInput() : mType(ONBOARDIO_NONE), mpLevelInput(nullptr) {}

// Takes only the input type; the held container starts as null so the copy never refers to the
// prototype's container.
LevelInput::LevelInput(const LevelInput& arOther)
    : OnboardInputProduct<LevelInput>(arOther), mType(arOther.mType), mpLevelInput(nullptr)
{
}

LevelInput::~LevelInput() { Release(); }

bool LevelInput::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                    ConfigurationModule::sServiceConfigType aSettings)
{
    // Checked first, so nothing is built when the base refuses a subscription.
    if (!MaySubscribe())
    {
        return false;
    }
    // An unconfigured service is refused before any container exists.
    if (!aSettings.mConfigured)
    {
        LogError("AddFieldbusRequest", "Additional service is not set!");
        return false;
    }
    OnboardIoContainer* wpContainer = NewContainer(aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(aSettings.mUnitId);
    wrRaw.SetOffset(aSettings.mOffset);
    // The callback multiplies the reading by this value, so a published value equals the reading
    // times the configured resolution divided by gscLevelInputResolution.
    wrRaw.SetResolution(aSettings.mResolution / gscLevelInputResolution);
    if (!Subscribe(wpContainer))
    {
        return false;
    }
    LoggingModule::LoggerManager::LogInformationMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                        LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                                                        "Request added!");
    return true;
}

void LevelInput::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OwnReport(apContainer);
    if (wpContainer == nullptr)
    {
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    int32_t wReading = 0;
    // Bytes that do not decode as an int32 leave status and value untouched, and nothing is
    // published.
    if (!OnboardIoContainer::DecodeInt32(wrRaw.GetRawBytes(), wReading))
    {
        LogError("FieldbusDedicatedCallback", mscTexts.mInvalidFormat);
        return;
    }
    // Both bounds are inclusive: 3900 and 20100 are valid, while 3899 or 20101 become not
    // available with value 0. With a stored resolution of 0.001, a reading of 12000 publishes
    // 12.0.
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
    // A failed update is only logged, with the service and its value; the report is not retried.
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        LogError("FieldbusDedicatedCallback", GetProductType() + " updated service " +
                                                  std::to_string(wpContainer->GetServiceId()) +
                                                  " fails with value: " + OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_PRODUCT_PLUGIN(LevelInput)

} // namespace ExtensionModule
