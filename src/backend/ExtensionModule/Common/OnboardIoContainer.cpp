/*
 * Implements the staging of on-board input reports and pulse counts under mReportMutex, their
 * hand-over to the raw data in ResultCallback, and the four-byte, least-significant-first encoding
 * of signed 32-bit counts that StageCount adds up.
 */
#include "ExtensionModule/Common/OnboardIoContainer.h"

#include <limits>

namespace ExtensionModule
{

namespace
{
// Length of an encoded int32; DecodeInt32 refuses any other length.
const std::size_t gscInt32Size = 4;
}

OnboardIoContainer::OnboardIoContainer(bool aSubscribe, eOnboardIoType aOnboardIoType, uint16_t aServiceId,
                                       ResultProcessingCallback aCallback)
    : mSubscribe(aSubscribe), mOnboardIoType(aOnboardIoType), mServiceId(aServiceId), mResultCallback(aCallback),
      mRawDataFromFieldbus(), mStagedBytes(), mReportStaged(false)
{
}

OnboardIoContainer::~OnboardIoContainer() {}

void OnboardIoContainer::ResultCallback()
{
    {
        std::lock_guard<std::mutex> lock(mReportMutex);
        // No report waiting: the owner is not called, so a container queued twice reports only
        // once.
        if (!mReportStaged)
        {
            return;
        }
        // The bytes are copied and the mark cleared in one locked step, so a report staged
        // meanwhile waits for the next call instead of being lost.
        mRawDataFromFieldbus.SetRawBytes(mStagedBytes);
        mReportStaged = false;
    }
    // The callback runs after the lock is released, so the owner may stage again from it without
    // deadlock on the non-recursive mutex.
    if (mResultCallback)
    {
        mResultCallback(this);
    }
}

void OnboardIoContainer::FlushMe() {}

void OnboardIoContainer::SetSubscription(bool aSubscribe) { mSubscribe = aSubscribe; }

bool OnboardIoContainer::IsSubscription() const { return mSubscribe; }

eOnboardIoType OnboardIoContainer::GetType() const { return mOnboardIoType; }

uint16_t OnboardIoContainer::GetServiceId() const { return mServiceId; }

CoreModule::RawData& OnboardIoContainer::GetTheContainerRawData() { return mRawDataFromFieldbus; }

void OnboardIoContainer::StageReport(const CoreModule::RawData::UndecodedRawDataType& arBytes)
{
    std::lock_guard<std::mutex> lock(mReportMutex);
    mStagedBytes = arBytes;
    mReportStaged = true;
}

bool OnboardIoContainer::StageCount(int32_t aCount)
{
    std::lock_guard<std::mutex> lock(mReportMutex);
    // The sum is taken in 64 bits, so adding two int32 values cannot overflow before the range
    // check.
    int64_t sum = aCount;
    int32_t waiting = 0;
    // A waiting report that is not four bytes long is replaced by the count, not added to.
    if (mReportStaged && DecodeInt32(mStagedBytes, waiting))
    {
        sum += waiting;
    }
    const int64_t lowest = std::numeric_limits<int32_t>::min();
    const int64_t highest = std::numeric_limits<int32_t>::max();
    const bool fits = sum >= lowest && sum <= highest;
    // Example: waiting 2147483000 plus 1000 is 2147484000, held at 2147483647 and returned false;
    // the held value still stays staged.
    mStagedBytes = EncodeInt32(static_cast<int32_t>(sum < lowest ? lowest : (sum > highest ? highest : sum)));
    mReportStaged = true;
    return fits;
}

CoreModule::RawData::UndecodedRawDataType OnboardIoContainer::EncodeInt32(int32_t aValue)
{
    const uint32_t bits = static_cast<uint32_t>(aValue);
    CoreModule::RawData::UndecodedRawDataType bytes(gscInt32Size);
    for (std::size_t index = 0; index < gscInt32Size; ++index)
    {
        // Example: -2 is bits 0xFFFFFFFE and is stored as FE FF FF FF.
        bytes[index] = static_cast<unsigned char>((bits >> (8 * index)) & 0xff);
    }
    return bytes;
}

bool OnboardIoContainer::DecodeInt32(const CoreModule::RawData::UndecodedRawDataType& arBytes, int32_t& arValue)
{
    if (arBytes.size() != gscInt32Size)
    {
        return false;
    }
    uint32_t bits = 0;
    // Reads from the last byte down, so the first byte ends least significant; FE FF FF FF gives
    // back -2.
    for (std::size_t index = gscInt32Size; index > 0; --index)
    {
        bits = (bits << 8) | arBytes[index - 1];
    }
    arValue = static_cast<int32_t>(bits);
    return true;
}

} // namespace ExtensionModule
