/*
 * Reports one of the board's binary inputs as 0.0 or 1.0. AddFieldbusRequest runs the shared
 * checks, builds a container for the service with a unit of 1, a resolution of 1 and no offset,
 * and hands it to the driver through Subscribe. The driver then passes each report to
 * FieldbusDedicatedCallback on the fieldbus server thread. That callback uses OwnReport to check
 * that the report is the held container, turns its single byte into the state and publishes it.
 * The destructor withdraws and frees the held container through Release.
 */
#include "ExtensionModule/Product/SwitchInput/SwitchInput.h"

#include "CoreModule/RawData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"

namespace ExtensionModule
{

namespace
{
// A unit without conversion, no offset, no scale: the state is 0.0 or 1.0.
const int gscStateUnit = 1;
} // namespace

// The texts follow the field order of sOnboardTexts, so a text out of place gets logged for the
// wrong failure.
const OnboardInput::sOnboardTexts SwitchInput::mscTexts = {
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
    "Add request about setting is not available on SwitchInput",
    "No request exists!",
    "Unknown service!",
    "Unknown container type!",
    "Unknown container!",
    "Invalid raw data format!",
};

// With no input type, MaySubscribe refuses every request until InitializeCommunication has
// accepted 3 or 4.
SwitchInput::SwitchInput() : mType(ONBOARDIO_NONE), mpSwitchInput(nullptr) {}

// The copy takes the input type but never the held container, so two products never free or claim
// the same subscription.
SwitchInput::SwitchInput(const SwitchInput& arOther)
    : OnboardInputProduct<SwitchInput>(arOther), mType(arOther.mType), mpSwitchInput(nullptr)
{
}

// Withdraws the subscription before the product goes, so the driver no longer calls back into it,
// and frees any held container.
SwitchInput::~SwitchInput() { Release(); }

bool SwitchInput::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                     ConfigurationModule::sServiceConfigType /*aSettings*/)
{
    if (!MaySubscribe())
    {
        return false;
    }
    OnboardIoContainer* wpContainer = NewContainer(aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    // Unit, resolution and offset are set before Subscribe, because from then on the fieldbus
    // server thread may read the container.
    wrRaw.SetUnit(gscStateUnit);
    wrRaw.SetResolution(1.0);
    wrRaw.SetOffset(0.0);
    // On failure Subscribe has already freed the container and cleared Held.
    if (!Subscribe(wpContainer))
    {
        return false;
    }
    LoggingModule::LoggerManager::LogDebugMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE,
                                                  LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                                                  "Request added!");
    return true;
}

void SwitchInput::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OwnReport(apContainer);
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
    // A report has exactly one byte; any other length logs and leaves the earlier value in place.
    if (wrBytes.size() != 1)
    {
        LogError("FieldbusDedicatedCallback", mscTexts.mInvalidFormat);
        return;
    }
    // Any nonzero byte counts as set: 0x00 gives 0.0, while 0x01 or 0xFF gives 1.0.
    wrRaw.SetValue(wrBytes[0] != 0 ? 1.0 : 0.0);
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        LogError("FieldbusDedicatedCallback",
                 GetProductType() + " updated status fails with value: " + OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_PRODUCT_PLUGIN(SwitchInput)

} // namespace ExtensionModule
