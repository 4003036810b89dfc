#include "ExtensionModule/Product/TickCounter/TickCounter.h"

#include "CoreModule/RawData.h"
#include "CoreModule/SystemData.h"
#include "ExtensionModule/Product/OnboardInputProduct.h"
#include "SystemReferentialModule/SystemUnitManagement.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace ExtensionModule
{

namespace
{
using SystemReferentialModule::SystemUnitManagement;

// No unit chosen yet: nothing to convert from.
const uint16_t gscNoUnit = 1;

// Guards the totals, offsets and units of every counter: the starting value
// (configuring thread) and the reports (fieldbus server thread) both write the
// total. A leaf lock, held for arithmetic only.
std::mutex gsCounterMutex;
} // namespace

const OnboardInput::sOnboardTexts TickCounter::mscTexts = {
    "Failed to initialize communication: Invalid driver provided.",
    "Failed to initialize communication: Local I/O type setting is missing in pulse counter virtual product "
    "configuration.",
    "Failed to initialize communication: Local I/O type setting is incompatible with pulse counter.",
    "Local I/O type setting is missing in pulse counter virtual product configuration.",
    "Local I/O type setting is incompatible with pulse counter.",
    "Request already exists.",
    "Connected fieldbus driver is not ONBOARDIO.",
    "Local I/O type is not set.",
    "No connected fieldbus driver.",
    "Request failed.",
    "Add request about setting is not available on TickCounter",
    "No request exists.",
    "Unknown service.",
    "Unknown container type.",
    "Unknown container.",
    "Invalid raw data format.",
};

TickCounter::TickCounter()
    : mType(ONBOARDIO_NONE), mpPulseContainer(nullptr), mCurrentCounter(std::numeric_limits<double>::quiet_NaN()),
      mOffset(std::numeric_limits<double>::quiet_NaN()), mUnitId(gscNoUnit)
{
}

TickCounter::TickCounter(const TickCounter& arOther)
    : OnboardInputProduct<TickCounter>(arOther), mType(arOther.mType), mpPulseContainer(nullptr),
      mCurrentCounter(std::numeric_limits<double>::quiet_NaN()), mOffset(std::numeric_limits<double>::quiet_NaN()),
      mUnitId(gscNoUnit)
{
    std::lock_guard<std::mutex> wLock(gsCounterMutex);
    mCurrentCounter = arOther.mCurrentCounter;
    mOffset = arOther.mOffset;
    mUnitId = arOther.mUnitId;
}

TickCounter::~TickCounter() { Release(); }

bool TickCounter::AddFieldbusRequest(uint16_t aChannelId, uint16_t aServiceId,
                                     ConfigurationModule::sServiceConfigType aSettings)
{
    if (!MaySubscribe())
    {
        return false;
    }
    if (!aSettings.mConfigured)
    {
        LogError("AddFieldbusRequest", "Additional service is not set.");
        return false;
    }
    OnboardIoContainer* wpContainer = NewContainer(aChannelId, aServiceId);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(aSettings.mUnitId);
    wrRaw.SetOffset(aSettings.mOffset);
    wrRaw.SetResolution(aSettings.mResolution);

    bool wWaiting = false;
    {
        std::lock_guard<std::mutex> wLock(gsCounterMutex);
        const uint16_t wOldUnit = mUnitId;
        mOffset = aSettings.mOffset;
        mUnitId = aSettings.mUnitId;
        wWaiting = std::isnan(mCurrentCounter);
        // A total kept from an earlier subscription follows the service's unit.
        if (!wWaiting && wOldUnit != gscNoUnit && wOldUnit != mUnitId)
        {
            mCurrentCounter = SystemUnitManagement::ConvertUnit(wOldUnit, mUnitId, mCurrentCounter);
        }
    }
    if (wWaiting)
    {
        // Asked for before the subscription goes out; the historian answers
        // through SetInitialValue.
        CoreModule::SystemData* wpData = GetSystemDataOfType(aChannelId, aServiceId);
        if (wpData != nullptr)
        {
            wpData->WaitInitialValue();
        }
    }
    return Subscribe(wpContainer);
}

bool TickCounter::SetInitialValue(int aChannelId, int aServiceId, double aValue, bool aIsAvailable)
{
    {
        std::lock_guard<std::mutex> wLock(gsCounterMutex);
        double wTotal = aValue;
        if (aIsAvailable)
        {
            // The inverse of what is published: total plus offset, in the system unit.
            if (mUnitId != gscNoUnit)
            {
                wTotal = SystemUnitManagement::ConvertFromSystemUnit(mUnitId, aValue);
            }
            if (!std::isnan(mOffset))
            {
                wTotal -= mOffset;
            }
        }
        // A stored value that is no number (a counter the historian never saw
        // valid) would stop the count for good: it counts from 0.
        mCurrentCounter = std::isfinite(wTotal) ? wTotal : 0.0;
    }
    CoreModule::SystemData* wpData = GetSystemDataOfType(aChannelId, static_cast<uint16_t>(aServiceId));
    if (wpData != nullptr)
    {
        wpData->InitializeActiveValue();
    }
    return true;
}

void TickCounter::FieldbusDedicatedCallback(IContainer* apContainer)
{
    OnboardIoContainer* wpContainer = OwnReport(apContainer);
    if (wpContainer == nullptr)
    {
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
    int32_t wCount = 0;
    if (!OnboardIoContainer::DecodeInt32(wrRaw.GetRawBytes(), wCount))
    {
        LogError("FieldbusDedicatedCallback", mscTexts.mInvalidFormat);
        return;
    }
    bool wWaiting = false;
    double wTotal = 0.0;
    {
        std::lock_guard<std::mutex> wLock(gsCounterMutex);
        wWaiting = std::isnan(mCurrentCounter);
        if (!wWaiting)
        {
            mCurrentCounter += wCount * wrRaw.GetResolution();
            wTotal = mCurrentCounter;
        }
    }
    if (wWaiting)
    {
        // New pulses that the stored total does not hold: they wait in the
        // container and come back, added to the next count, with the next report.
        // Beyond 32 bits of waiting pulses the sum is held at the limit.
        (void)wpContainer->StageCount(wCount);
        return;
    }
    wrRaw.SetValue(wTotal);
    if (!UpdateSystemDataFromRawData(wrRaw))
    {
        LogError("FieldbusDedicatedCallback", GetProductType() + " updated service " +
                                                  std::to_string(wpContainer->GetServiceId()) +
                                                  " fails with value: " + OnboardInput::ValueText(wrRaw.GetValue()));
    }
}

TARVO_PRODUCT_PLUGIN(TickCounter)

} // namespace ExtensionModule
