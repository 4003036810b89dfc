#ifndef COREMODULE_SYSTEMDATA_H
#define COREMODULE_SYSTEMDATA_H

#include "ConfigurationModule/ConfigurationTypes.h"
#include "CoreModule/SystemDataNotifier.h"
#include "CoreModule/SystemDataTypes.h"
#include "UtilitiesModule/Timestamp.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace CoreModule
{

// One measurement of a virtual product: identity, format, active value (number or
// text), validity (a raw data status code) and the time it was taken.
//
// Threads: values are written on the fieldbus server thread (and on the hub thread
// for initial values) and read on the hub and timer threads. The value mutex guards
// value, text, validity, timestamp, state and the unchanged count; every getter
// returns a copy taken under it. Listeners are notified outside the value mutex,
// under the notifier's mutex (lock order: notifier, watcher, value).
class SystemData : public SystemDataNotifier
{
public:
    typedef struct sEventInfoType
    {
        sEventInfoType() : mCallback(), mCount(0) {}

        std::function<void(SystemData*)> mCallback;
        uint16_t mCount;
    } sEventInfoType;

    SystemData(int productId, int channelId, uint16_t id, ConfigurationModule::eValueFormatType format);
    // Runs the alarms' delete callback, if one is registered.
    virtual ~SystemData();

    virtual void InitializeActiveValue();
    virtual void InitializeActiveValue(const UtilitiesModule::Timestamp& timestamp);
    virtual bool SetActiveValue(const int& validity, const double& value);
    virtual bool SetActiveValue(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp);
    virtual bool SetActiveValue(const int& validity, const std::string& value);
    virtual bool SetActiveValue(const int& validity, const std::string& value,
                                const UtilitiesModule::Timestamp& timestamp);

    int GetParent();
    int GetChannelId() const;
    uint16_t GetIdentifier() const;
    ConfigurationModule::eValueFormatType GetFormat() const;
    int GetUnit() const;
    eSystemDataType GetType();
    eStateType GetState();

    double GetActiveValue();
    std::string GetActiveStringValue();
    // A copy: the validity changes on another thread.
    int GetActiveValueValidity();
    UtilitiesModule::Timestamp GiveMeYourTimestamp();
    sSystemDataSnapShotType GetSnapshot();
    // The snapshot and the active text, read together.
    sSystemDataSnapShotType GetSnapshot(std::string& text);

    bool Initialize();
    bool Activation();
    void WaitInitialValue();
    void SetState(eStateType state);

    // Store without notifying; true when value or validity changed.
    bool UpdateActiveValue(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp);
    bool UpdateActiveValue(const int& validity, const std::string& value, const UtilitiesModule::Timestamp& timestamp);

    void RegisterEvent(std::function<void(SystemData*)> callback);
    void UnregisterEvent();

    static bool IsTextFormat(ConfigurationModule::eValueFormatType format);

protected:
    // Callers hold mValueMutex.
    void ChangeStateLocked(eStateType state);
    // Ends a wait: true when the state was the wait state and is now activation.
    bool LeaveWaitState();

    int mProductId;
    uint16_t mIdentifier;
    int mChannelId;
    ConfigurationModule::eValueFormatType mFormat;
    int mUnit;
    std::mutex mValueMutex;
    eStateType mState;
    eStateType mPreviousState;
    double mActiveValue;
    std::string mActiveStringValue;
    UtilitiesModule::Timestamp mTimestamp;
    int mValidity;
    sSystemDataSnapShotType mSnapshot;
    uint8_t mUnchangedCount;
    eSystemDataType mType;
    sEventInfoType mEventInfo;
    std::mutex mEventMutex;

private:
    // Counts unchanged updates and notifies on a change or every eleventh unchanged one.
    void NotifyIfDue(bool changed);
    // The format check of a number or a text update (logged when refused).
    bool AcceptsNumber();
    bool AcceptsText();
    // Callers hold mValueMutex. Store: true when value or validity changed. Count:
    // true when the listeners are due (NotifyIfDue's rule).
    bool StoreLocked(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp);
    bool StoreLocked(const int& validity, const std::string& value, const UtilitiesModule::Timestamp& timestamp);
    bool CountLocked(bool changed);
    // SetActiveValue: store (when accepted) and count under one lock, then notify.
    template <typename Value>
    bool StoreAndNotify(bool accepted, const int& validity, const Value& value,
                        const UtilitiesModule::Timestamp& timestamp);
};

} // namespace CoreModule

#endif
