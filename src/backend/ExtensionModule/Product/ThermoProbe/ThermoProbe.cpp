/*
 * Reports the temperature of the board's internal sensor or its PT100 input. AddFieldbusRequest
 * runs the shared checks, builds a container carrying the service's offset and the resolution
 * fixed by the driver's scale, and subscribes it. On the fieldbus server thread,
 * FieldbusDedicatedCallback uses OwnReport to accept only the held container. It decodes a 32-bit
 * integer from the container, scales it by the stored resolution and publishes the result. The
 * destructor withdraws and frees the held container through Release.
 */
#include "ExtensionModule/Product/ThermoProbe/ThermoProbe.h"

#include "CoreModule/RawData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

namespace ExtensionModule
{

namespace
{
// A unit without conversion: the temperature is published as it is reported.
const int gscTemperatureUnit = 111;
} // namespace

// The texts follow the field order of sOnboardTexts, so a text out of place gets logged for the
// wrong failure.
const OnboardInput::sOnboardTexts ThermoProbe::mscTexts = {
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
    "Add request about setting is not available on ThermoProbe",
    "No request exists!",
    "Unknown service!",
    "Unknown container type!",
    "Unknown container!",
    "Invalid raw data format!",
};

// With no input type, MaySubscribe refuses every request until InitializeCommunication has
// accepted 7 or 8.
ThermoProbe::ThermoProbe() : mType(ONBOARDIO_NONE), mpTemperatureContainer(nullptr) {}

// The copy takes the input type but never the held container, so two products never free or claim
// the same subscription.
ThermoProbe::ThermoProbe(const ThermoProbe& arOther)
    : OnboardInputProduct<ThermoProbe>(arOther), mType(arOther.mType), mpTemperatureContainer(nullptr)
{
}

// Withdraws the subscription before the product goes, so the driver no longer calls back into it,
// and frees any held container.
ThermoProbe::~ThermoProbe() { Release(); }

bool ThermoProbe::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                     ConfigurationModule::sServiceConfigType aSettings)
{
    if (!MaySubscribe())
    {
        return false;
    }
    // Of the service only its offset: the driver's scale fixes the resolution.
    OnboardIoContainer* wpContainer = NewContainer(aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(gscTemperatureUnit);
    wrRaw.SetOffset(aSettings.mOffset);
    // The callback reads this resolution back, so it is the only scale applied to the reported
    // integer.
    wrRaw.SetResolution(1.0 / gscTemperaturInputResolution);
    // On failure Subscribe has already freed the container and cleared Held.
    if (!Subscribe(wpContainer))
    {
        return false;
    }
    LoggingModule::LoggerManager::LogInformationMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                        LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                                                        "Request added!");
    return true;
}

void ThermoProbe::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OwnReport(apContainer);
    if (wpContainer == nullptr)
    {
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
    int32_t wHundredths = 0;
    // A byte sequence that does not decode as a 32-bit integer logs a format error and leaves the
    // earlier value in place.
    if (!OnboardIoContainer::DecodeInt32(wrRaw.GetRawBytes(), wHundredths))
    {
        LogError("FieldbusDedicatedCallback", mscTexts.mInvalidFormat);
        return;
    }
    // The value is the reported integer times the resolution: 2150 with resolution r gives 2150 ×
    // r; the offset is not added here.
    wrRaw.SetValue(static_cast<double>(wHundredths) * wrRaw.GetResolution());
    // A refused update is logged with the value, and the container stays held for the next report.
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        LogError("FieldbusDedicatedCallback", GetProductType() + " updated temperature fails with value: " +
                                                  OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_PRODUCT_PLUGIN(ThermoProbe)

} // namespace ExtensionModule
