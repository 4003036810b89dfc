/*
 * Implements a virtual product on top of the "ONBOARDIO" driver. InitializeCommunication checks
 * the driver's name and parses the input number from "address". Each AddFieldbusRequest creates
 * one container, keyed by channel and identifier, and hands it to the driver. The product owns
 * that container until a withdrawal succeeds. The driver's answers arrive in
 * FieldbusDedicatedCallback, which decodes the bytes according to the input type and pushes the
 * value into the product's system data. RemoveFieldbusRequest and the destructor withdraw a
 * container through the driver before deleting it.
 */
#include "TestOnboardProduct.h"

#include "CoreModule/RawData.h"
#include "LoggingModule/LoggerManager.h"

#include <cerrno>
#include <cstdlib>

using namespace ExtensionModule;

namespace TestPlugins
{

namespace
{
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_PRODUCT_MODULE;

// Accepts only a complete decimal number that fits in a long and has an OnboardIoSuffix. For
// example, "3x", "" and out-of-range values all give ONBOARDIO_NONE.
eOnboardIoType InputOf(const ConfigurationModule::DictionnaryType& arCommSettings)
{
    const auto wAddress = arCommSettings.find("address");
    if (wAddress == arCommSettings.end())
    {
        return ONBOARDIO_NONE;
    }
    const char* wpBegin = wAddress->second.c_str();
    char* wpEnd = nullptr;
    errno = 0;
    const long wValue = std::strtol(wpBegin, &wpEnd, 10);
    const bool wValid = wpEnd != wpBegin && *wpEnd == '\0' && errno == 0 && OnboardIoSuffix(wValue) != nullptr;
    return wValid ? static_cast<eOnboardIoType>(wValue) : ONBOARDIO_NONE;
}
} // namespace

// No input is chosen until InitializeCommunication parses one.
TestOnboardProduct::TestOnboardProduct(const std::string& type) : mType(type), mInput(ONBOARDIO_NONE) {}

// A clone starts without driver or subscriptions.
TestOnboardProduct::TestOnboardProduct(const TestOnboardProduct& other)
    : ProductModule::VirtualProduct(other), mType(other.mType), mInput(ONBOARDIO_NONE)
{
}

// Each container is withdrawn through the driver before it is deleted.
TestOnboardProduct::~TestOnboardProduct()
{
    for (auto& wEntry : mContainers)
    {
        // A container the driver may still hold is left behind rather than freed.
        if (Withdraw(wEntry.second))
        {
            delete wEntry.second;
        }
    }
}

// Through the copy constructor, the clone has no input, no driver, no containers and no pulse
// totals.
ProductModule::VirtualProduct* TestOnboardProduct::Clone() const { return new TestOnboardProduct(*this); }

// A type configured on the base class takes precedence, and the constructor's type is used only
// when that is empty.
std::string TestOnboardProduct::GetProductType()
{
    const std::string wConfigured = ProductModule::VirtualProduct::GetProductType();
    return wConfigured.empty() ? mType : wConfigured;
}

void TestOnboardProduct::LogError(const char* apMethod, const std::string& arText)
{
    LoggingModule::LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, apMethod), arText);
}

// Fails unless the driver is still alive and named exactly "ONBOARDIO". If the address is
// rejected, mInput becomes ONBOARDIO_NONE and no driver is kept.
bool TestOnboardProduct::InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                                 const ConfigurationModule::DictionnaryType& arCommSettings)
{
    std::shared_ptr<IFieldbusDriver> wpDriver = apDriver.lock();
    if (!wpDriver || wpDriver->GetName() != "ONBOARDIO")
    {
        LogError("InitializeCommunication", "Invalid driver provided.");
        return false;
    }
    mInput = InputOf(arCommSettings);
    if (mInput == ONBOARDIO_NONE)
    {
        LogError("InitializeCommunication", "No valid input.");
        return false;
    }
    mpDriver = apDriver;
    return true;
}

// An invalid address leaves the current input unchanged. The driver is told only when the input
// actually changes, but mInput is updated even when the driver is gone.
bool TestOnboardProduct::UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings)
{
    const eOnboardIoType wInput = InputOf(arCommSettings);
    if (wInput == ONBOARDIO_NONE)
    {
        LogError("UpdateCommunication", "No valid input.");
        return false;
    }
    std::shared_ptr<IFieldbusDriver> wpDriver = mpDriver.lock();
    if (wInput != mInput && wpDriver)
    {
        wpDriver->RenewRegistration(mInput, wInput);
    }
    mInput = wInput;
    return true;
}

// A duplicate channel and identifier, or a driver that has gone, is refused before any container
// is created.
bool TestOnboardProduct::AddFieldbusRequest(uint16_t aChannel, uint16_t aId,
                                            ConfigurationModule::sServiceConfigType aService)
{
    const KeyType wKey(aChannel, aId);
    std::shared_ptr<IFieldbusDriver> wpDriver = mpDriver.lock();
    if (mContainers.count(wKey) != 0 || !wpDriver)
    {
        LogError("AddFieldbusRequest", "Request already placed, or no driver.");
        return false;
    }
    // The callback captures this, so it runs on the driver's thread against this product.
    OnboardIoContainer* wpContainer = new OnboardIoContainer(
        true, mInput, aId, [this](IContainer* apAnswered) { FieldbusDedicatedCallback(apAnswered); });
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetSystemId(aChannel, aId);
    wrRaw.SetUnit(aService.mUnitId);
    wrRaw.SetOffset(aService.mOffset);
    wrRaw.SetResolution(aService.mResolution);
    // The container is stored only if the driver accepts it. Otherwise it is deleted here, because
    // no one else holds it.
    if (wpDriver->Request(wpContainer) != NO_ERROR)
    {
        LogError("AddFieldbusRequest", "Request failed.");
        delete wpContainer;
        return false;
    }
    mContainers[wKey] = wpContainer;
    return true;
}

// Setting requests are always refused on this product.
bool TestOnboardProduct::AddFieldbusRequest(uint16_t, uint16_t, ConfigurationModule::sSettingConfigType)
{
    LogError("AddFieldbusRequest", "No settings on on-board inputs.");
    return false;
}

// Returns true when the caller may delete the container. If the driver refuses the withdrawal, the
// subscription flag is restored and the caller keeps or leaves the container.
bool TestOnboardProduct::Withdraw(OnboardIoContainer* apContainer)
{
    std::shared_ptr<IFieldbusDriver> wpDriver = mpDriver.lock();
    if (!wpDriver)
    {
        // A driver that went took its containers out of the server's queue.
        return true;
    }
    apContainer->SetSubscription(false);
    if (wpDriver->Request(apContainer) != NO_ERROR)
    {
        apContainer->SetSubscription(true);
        return false;
    }
    return true;
}

bool TestOnboardProduct::RemoveFieldbusRequest(uint16_t aChannel, uint16_t aId)
{
    const auto wFound = mContainers.find(KeyType(aChannel, aId));
    // When withdrawal fails, the entry stays in mContainers so that a later call can try again.
    if (wFound == mContainers.end() || !Withdraw(wFound->second))
    {
        return false;
    }
    delete wFound->second;
    mContainers.erase(wFound);
    return true;
}

// Runs on the fieldbus server thread.
void TestOnboardProduct::FieldbusDedicatedCallback(IContainer* apContainer)
{
    // Containers of any other type are ignored.
    OnboardIoContainer* wpContainer = dynamic_cast<OnboardIoContainer*>(apContainer);
    if (wpContainer == nullptr)
    {
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    const CoreModule::RawData::UndecodedRawDataType& wrBytes = wrRaw.GetRawBytes();
    int32_t wCount = 0;
    double wValue = 0.0;
    switch (wpContainer->GetType())
    {
    case ONBOARDIO_DIGITAL_INPUT_STATUS1:
    case ONBOARDIO_DIGITAL_INPUT_STATUS2:
        // A status report must be exactly one byte, and that byte becomes the value.
        if (wrBytes.size() != 1)
        {
            return;
        }
        wValue = wrBytes[0];
        break;
    default:
        // A report that does not decode as a 32-bit count is dropped without changing the value.
        if (!OnboardIoContainer::DecodeInt32(wrBytes, wCount))
        {
            return;
        }
        if (wpContainer->GetType() == ONBOARDIO_DIGITAL_INPUT_PULSE1 ||
            wpContainer->GetType() == ONBOARDIO_DIGITAL_INPUT_PULSE2)
        {
            // Totals are kept per service identifier and grow by count times resolution. For
            // example, with resolution 0.5, counts 4 and then 6 give values 2 and then 5.
            wValue = (mTotals[wpContainer->GetServiceId()] += wCount * wrRaw.GetResolution());
        }
        else if (wpContainer->GetType() == ONBOARDIO_ANALOG_INPUT1 || wpContainer->GetType() == ONBOARDIO_ANALOG_INPUT2)
        {
            wValue = wCount / gscLevelInputResolution;
        }
        else
        {
            // Every remaining input type is scaled by the temperature resolution.
            wValue = wCount / gscTemperaturInputResolution;
        }
    }
    // The value is marked valid before it is pushed into the product's system data.
    wrRaw.SetValue(wValue);
    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
    UpdateSystemDataFromRawData(wrRaw);
}

} // namespace TestPlugins
