#ifndef EXTENSIONMODULE_COMMON_ONBOARDIOCONTAINER_H
#define EXTENSIONMODULE_COMMON_ONBOARDIOCONTAINER_H

// Subscription of a product to one on-board input, shared by the on-board input
// driver and the products over it. Built into every plug-in that uses it (never
// into the backend); the members named first keep their order.

#include "CoreModule/RawData.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IOnboardIoDriver.h"

#include <cstdint>
#include <mutex>

namespace ExtensionModule
{

// Scales of the analogue and temperature reports: the value times the scale,
// rounded, is what the raw bytes hold.
const double gscTemperaturInputResolution = 100.0;
const double gscLevelInputResolution = 1000.0;

// Reports reach the owner in two steps. The driver stages the bytes of a report
// (hub thread) and queues the container; ResultCallback (fieldbus server thread)
// moves them into the raw data and calls the owner's callback, which reads them
// there. So the raw data is written and read on the fieldbus server thread only,
// and the owner gets each report once: ResultCallback without a staged report
// calls nothing. A report staged while the one before still waits replaces it,
// but pulse counts are added (StageCount), so no pulse is lost.
//
// Threads: the owner builds the container and fills the raw data's presentation
// before lending it to the driver; the driver stages on the hub thread;
// ResultCallback runs on the fieldbus server thread. mReportMutex guards the
// staged report only; it is never held while the owner's callback runs.
class OnboardIoContainer : public IContainer
{
public:
    OnboardIoContainer(bool aSubscribe, eOnboardIoType aOnboardIoType, uint16_t aServiceId,
                       ResultProcessingCallback aCallback);
    virtual ~OnboardIoContainer();

    OnboardIoContainer(const OnboardIoContainer&) = delete;
    OnboardIoContainer& operator=(const OnboardIoContainer&) = delete;

    virtual void ResultCallback() override;

    void SetSubscription(bool aSubscribe);
    bool IsSubscription() const;
    eOnboardIoType GetType() const;
    uint16_t GetServiceId() const;
    CoreModule::RawData& GetTheContainerRawData();

    // A report for the owner, replacing one that still waits.
    void StageReport(const CoreModule::RawData::UndecodedRawDataType& arBytes);
    // A pulse count for the owner, added to one that still waits. False when the
    // sum left the 32-bit range and was held at its limit.
    bool StageCount(int32_t aCount);

    // Signed 32-bit values travel as four bytes, least significant first.
    static CoreModule::RawData::UndecodedRawDataType EncodeInt32(int32_t aValue);
    static bool DecodeInt32(const CoreModule::RawData::UndecodedRawDataType& arBytes, int32_t& arValue);

private:
    virtual void FlushMe() override;

    bool mSubscribe;
    const eOnboardIoType mOnboardIoType;
    const uint16_t mServiceId;
    ResultProcessingCallback mResultCallback;
    CoreModule::RawData mRawDataFromFieldbus;

    std::mutex mReportMutex;
    CoreModule::RawData::UndecodedRawDataType mStagedBytes; // guarded by mReportMutex
    bool mReportStaged;                                     // guarded by mReportMutex
};

} // namespace ExtensionModule

#endif
