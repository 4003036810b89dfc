/*
 * A test product plugin that turns each configured service or setting into a cyclic-read Modbus
 * container, submits it to a fieldbus driver and files it in mContainers under its channel and id.
 * Answers come back through each container's callback into Decode, which builds a RawData and
 * hands it to the base product's setting or measurement update. InitializeCommunication must
 * succeed first, because Send needs the driver and slave address it stores. A container is freed
 * only after the driver accepts a remove request for it. With counting on, starting values stored
 * by SetInitialValue are added to decoded service values.
 */
#include "TestBusProduct.h"

#include "CoreModule/RawData.h"
#include "CoreModule/SystemData.h"
#include "LoggingModule/LoggerManager.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

using namespace ExtensionModule;

namespace TestPlugins
{

namespace
{
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_PRODUCT_MODULE;

// Accepts only a whole decimal number from 1 to 247. "3" passes, while "0", "248" and "3x" fail,
// and the errno check rejects numbers beyond the range of long.
bool IsSlaveAddress(const std::string& arText)
{
    const char* wpBegin = arText.c_str();
    char* wpEnd = nullptr;
    errno = 0;
    const long wValue = std::strtol(wpBegin, &wpEnd, 10);
    return wpEnd != wpBegin && *wpEnd == '\0' && errno == 0 && wValue >= 1 && wValue <= 247;
}
} // namespace

TestBusProduct::TestBusProduct(const std::string& type, bool counting) : mType(type), mCounting(counting) {}

// A clone starts without driver, requests or starting values.
TestBusProduct::TestBusProduct(const TestBusProduct& other)
    : ProductModule::VirtualProduct(other), mType(other.mType), mCounting(other.mCounting)
{
}

TestBusProduct::~TestBusProduct()
{
    for (auto& wEntry : mContainers)
    {
        // A container the driver may still answer is left behind rather than freed.
        if (Withdraw(wEntry.second))
        {
            delete wEntry.second;
        }
    }
}

ProductModule::VirtualProduct* TestBusProduct::Clone() const { return new TestBusProduct(*this); }

// A type set in the configuration wins; the type given to the constructor is used only when the
// base product returns an empty one.
std::string TestBusProduct::GetProductType()
{
    const std::string wConfigured = ProductModule::VirtualProduct::GetProductType();
    return wConfigured.empty() ? mType : wConfigured;
}

// With counting off, the base product handles the value. With counting on, the value (or 0.0 when
// invalid) is kept per channel and service under mStartMutex, which Decode also takes on the
// server thread. An existing measurement is then told to initialize its active value.
bool TestBusProduct::SetInitialValue(int aChannel, int aServiceId, double aValue, bool aValid)
{
    if (!mCounting)
    {
        return ProductModule::VirtualProduct::SetInitialValue(aChannel, aServiceId, aValue, aValid);
    }
    {
        std::lock_guard<std::mutex> wLock(mStartMutex);
        mStartValues[KeyType(static_cast<uint16_t>(aChannel), static_cast<uint16_t>(aServiceId))] =
            aValid ? aValue : 0.0;
    }
    CoreModule::SystemData* wpData = GetSystemDataOfType(aChannel, static_cast<uint16_t>(aServiceId));
    if (wpData != nullptr)
    {
        wpData->InitializeActiveValue();
    }
    return true;
}

void TestBusProduct::LogError(const char* apMethod, const std::string& arText)
{
    LoggingModule::LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, apMethod), arText);
}

// Only stores the driver and the address; no request is sent until AddFieldbusRequest is called.
bool TestBusProduct::InitializeCommunication(std::weak_ptr<IFieldbusDriver> apDriver,
                                             const ConfigurationModule::DictionnaryType& arCommSettings)
{
    if (apDriver.expired())
    {
        LogError("InitializeCommunication", "No connected fieldbus driver.");
        return false;
    }
    const auto wAddress = arCommSettings.find("address");
    if (wAddress == arCommSettings.end() || !IsSlaveAddress(wAddress->second))
    {
        LogError("InitializeCommunication", "No valid slave address.");
        return false;
    }
    mpDriver = apDriver;
    mSlaveAddress = wAddress->second;
    return true;
}

bool TestBusProduct::UpdateCommunication(const ConfigurationModule::DictionnaryType& arCommSettings)
{
    const auto wAddress = arCommSettings.find("address");
    if (wAddress == arCommSettings.end() || !IsSlaveAddress(wAddress->second))
    {
        LogError("UpdateCommunication", "No valid slave address.");
        return false;
    }
    // An unchanged address leaves every placed request as it is.
    if (wAddress->second == mSlaveAddress)
    {
        return true;
    }
    // The new address is kept even when the driver is gone and false is returned.
    mSlaveAddress = wAddress->second;
    std::shared_ptr<IFieldbusDriver> wpDriver = mpDriver.lock();
    if (!wpDriver)
    {
        return false;
    }
    // Every request again, to the new slave.
    bool wResult = true;
    for (auto& wEntry : mContainers)
    {
        ModbusContainer* wpContainer = wEntry.second;
        // A request that cannot be withdrawn stays in place and makes the result false, but the
        // remaining requests are still moved.
        if (!Withdraw(wpContainer))
        {
            wResult = false;
            continue;
        }
        // Withdraw left the type at MODBUS_REQ_REMOVE, so it is set back to cyclic read before the
        // container is resubmitted.
        wpContainer->SetContainerRequestType(MODBUS_REQ_DATA_CYCLIC_READ);
        wpContainer->SetRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, mSlaveAddress);
        // The Request call comes before the && so that it still runs after an earlier failure.
        wResult = wpDriver->Request(wpContainer) == NO_ERROR && wResult;
    }
    return wResult;
}

bool TestBusProduct::AddFieldbusRequest(uint16_t aChannel, uint16_t aId,
                                        ConfigurationModule::sServiceConfigType aService)
{
    aService.mProductId = GetId();
    // With counting on, an existing measurement is first told to wait for its initial value before
    // any request can bring answers.
    if (mCounting)
    {
        CoreModule::SystemData* wpData = GetSystemDataOfType(aChannel, aId);
        if (wpData != nullptr)
        {
            wpData->WaitInitialValue();
        }
    }
    const sDecoding wDecoding{aChannel,
                              aId,
                              false,
                              aService.mResolution,
                              aService.mOffset,
                              aService.mUnitId,
                              aService.mFormatId,
                              aService.mHasValueNotAvailable,
                              aService.mValueNotAvailable};
    return Send(wDecoding, aService.mAddress, aService.mLength);
}

bool TestBusProduct::AddFieldbusRequest(uint16_t aChannel, uint16_t aId,
                                        ConfigurationModule::sSettingConfigType aSetting)
{
    if (aSetting.mType == ConfigurationModule::REQUEST_TYPE_WRITE_DATA)
    {
        LogError("AddFieldbusRequest", "Setting writes are not supported.");
        return false;
    }
    aSetting.mProductId = GetId();
    // Settings are decoded with offset 0.0 and unit 1, whatever their configuration holds.
    const sDecoding wDecoding{aChannel,
                              aId,
                              true,
                              aSetting.mResolution,
                              0.0,
                              1,
                              aSetting.mFormatId,
                              aSetting.mHasValueNotAvailable,
                              aSetting.mValueNotAvailable};
    return Send(wDecoding, aSetting.mAddress, aSetting.mLength);
}

// Shared by both AddFieldbusRequest overloads, so its log lines carry that name.
bool TestBusProduct::Send(const sDecoding& arDecoding, uint16_t aAddress, uint16_t aLength)
{
    const KeyType wKey(arDecoding.mChannel, arDecoding.mId);
    // Only one request is allowed per channel and id; a second one is refused without touching the
    // driver.
    if (mContainers.count(wKey) != 0)
    {
        LogError("AddFieldbusRequest", "Request already placed.");
        return false;
    }
    std::shared_ptr<IFieldbusDriver> wpDriver = mpDriver.lock();
    if (!wpDriver)
    {
        LogError("AddFieldbusRequest", "No connected fieldbus driver.");
        return false;
    }
    // The callback holds this and its own copy of the decoding, so it does not depend on the
    // caller's object living on.
    ModbusContainer* wpContainer =
        new ModbusContainer(MODBUS_REQ_DATA_CYCLIC_READ,
                            [this, arDecoding](ModbusContainer* apAnswered) { Decode(arDecoding, apAnswered); });
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, mSlaveAddress);
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(aAddress));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(aLength));
    // A refused container is freed at once and never entered in mContainers.
    if (wpDriver->Request(wpContainer) != NO_ERROR)
    {
        LogError("AddFieldbusRequest", "Request failed.");
        delete wpContainer;
        return false;
    }
    mContainers[wKey] = wpContainer;
    return true;
}

// Resubmits the container with type MODBUS_REQ_REMOVE. If the driver refuses, the previous type is
// restored so the container stays as it was. With no driver, it returns false without touching the
// container.
bool TestBusProduct::Withdraw(ModbusContainer* apContainer)
{
    std::shared_ptr<IFieldbusDriver> wpDriver = mpDriver.lock();
    if (!wpDriver)
    {
        return false;
    }
    const eModbusContainerRequestType wType = apContainer->GetContainerRequestType();
    apContainer->SetContainerRequestType(MODBUS_REQ_REMOVE);
    if (wpDriver->Request(apContainer) != NO_ERROR)
    {
        apContainer->SetContainerRequestType(wType);
        return false;
    }
    return true;
}

// An unknown key or a refused withdrawal returns false and keeps the entry.
bool TestBusProduct::RemoveFieldbusRequest(uint16_t aChannel, uint16_t aId)
{
    const auto wFound = mContainers.find(KeyType(aChannel, aId));
    if (wFound == mContainers.end() || !Withdraw(wFound->second))
    {
        return false;
    }
    delete wFound->second;
    mContainers.erase(wFound);
    return true;
}

// Runs on the fieldbus server thread.
void TestBusProduct::Decode(const sDecoding& arDecoding, ModbusContainer* apContainer)
{
    CoreModule::RawData wRaw;
    wRaw.SetSystemId(arDecoding.mChannel, arDecoding.mId);
    // On error, the RawData carries only a timeout or error status, with no value.
    const eFieldbusErrorType wError = apContainer->GetRequestError();
    if (wError != NO_ERROR)
    {
        wRaw.SetStatus(wError == TIMEOUT_ERROR ? CoreModule::RAWDATA_STATUS_TIMEOUT : CoreModule::RAWDATA_STATUS_ERROR);
    }
    else
    {
        const std::vector<unsigned char> wBytes = apContainer->GetResults();
        double wRegisters = 0.0;
        // Bytes are read most significant first: {0x01, 0x02} gives 258, and with resolution 0.5
        // and no start value the value becomes 129.
        for (unsigned char wByte : wBytes)
        {
            wRegisters = wRegisters * 256.0 + wByte;
        }
        // Availability is judged on the raw number, before resolution and the start value are
        // applied.
        const bool wNotAvailable = arDecoding.mHasValueNotAvailable && wRegisters == arDecoding.mValueNotAvailable;
        double wStart = 0.0;
        // Settings never take a start value. A counting service answered before SetInitialValue
        // produces no update at all.
        if (mCounting && !arDecoding.mSetting)
        {
            std::lock_guard<std::mutex> wLock(mStartMutex);
            const auto wFound = mStartValues.find(KeyType(arDecoding.mChannel, arDecoding.mId));
            if (wFound == mStartValues.end())
            {
                return; // still waiting for the starting value
            }
            wStart = wFound->second;
        }
        wRaw.SetValue(wStart + wRegisters * arDecoding.mResolution);
        // Beside the scaled numeric value, the string value holds the raw number as an integer,
        // such as "258".
        wRaw.SetValue(std::to_string(static_cast<long long>(wRegisters)));
        wRaw.SetStatus(wNotAvailable ? CoreModule::RAWDATA_STATUS_NOT_AVAILABLE : CoreModule::RAWDATA_STATUS_VALID);
    }
    // Offset and unit are set for error answers too.
    wRaw.SetOffset(arDecoding.mOffset);
    wRaw.SetUnit(arDecoding.mUnit);
    if (arDecoding.mSetting)
    {
        UpdateSettingFromRawData(wRaw);
    }
    else
    {
        UpdateSystemDataFromRawData(wRaw);
    }
}

} // namespace TestPlugins
