/*
 * Keeps one measurement's active value and its lifecycle state. Construction moves the state from
 * NONE through INITIALIZE to ACTIVATION; WaitInitialValue switches to the wait state and notifies,
 * and InitializeActiveValue leaves it again. A write first passes a format check, then StoreLocked
 * reports under mValueMutex whether value or validity changed. SetActiveValue also counts
 * unchanged updates and notifies after unlocking, while UpdateActiveValue only stores. A separate
 * mutex guards the single event callback and its registration count, which the destructor
 * consults.
 */
#include "CoreModule/SystemData.h"

#include "LoggingModule/LoggerManager.h"

#include <cmath>
#include <limits>

namespace CoreModule
{

namespace
{
const double gsNotANumber = std::numeric_limits<double>::quiet_NaN();

// NaN equals NaN here: an invalid value that stays invalid is no change.
bool SameNumber(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
    {
        return std::isnan(a) && std::isnan(b);
    }
    return a == b;
}

// After a change the count restarts at 0. Ten unchanged updates raise it to 10, and the eleventh
// sees 10 and notifies.
const uint8_t gsMaxUnchangedUpdates = 10;
} // namespace

// SystemDataNotifier receives this pointer before SystemData's own members exist; it only stores
// the pointer. The snapshot's identity is copied once here, and GetSnapshot later fills only its
// value fields.
SystemData::SystemData(int productId, int channelId, uint16_t id, ConfigurationModule::eValueFormatType format)
    : SystemDataNotifier(this), mProductId(productId), mIdentifier(id), mChannelId(channelId), mFormat(format),
      mUnit(1), mState(SYSTEMDATA_STATE_NONE), mPreviousState(SYSTEMDATA_STATE_NONE), mActiveValue(gsNotANumber),
      mActiveStringValue(), mTimestamp(), mValidity(0), mSnapshot(), mUnchangedCount(0), mType(ServiceType),
      mEventInfo()
{
    mSnapshot.mProductId = productId;
    mSnapshot.mChannelId = channelId;
    mSnapshot.mIdentifier = id;
    // Initialize also calls Activation. A new object therefore ends in ACTIVATION, with INITIALIZE
    // as its previous state and an invalid value (NaN and empty text).
    Initialize();
}

SystemData::~SystemData()
{
    std::lock_guard<std::mutex> lock(mEventMutex);
    // The callback runs with mEventMutex held, so it must not call RegisterEvent or
    // UnregisterEvent on this object.
    if (mEventInfo.mCount != 0 && mEventInfo.mCallback)
    {
        mEventInfo.mCallback(this);
        mEventInfo.mCallback = nullptr;
    }
}

bool SystemData::IsTextFormat(ConfigurationModule::eValueFormatType format)
{
    return format == ConfigurationModule::VALUE_FORMAT_STRING || format == ConfigurationModule::VALUE_FORMAT_VERSION;
}

void SystemData::ChangeStateLocked(eStateType state)
{
    if (state != mState)
    {
        mPreviousState = mState;
        mState = state;
    }
}

void SystemData::SetState(eStateType state)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    ChangeStateLocked(state);
}

bool SystemData::LeaveWaitState()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    if (mState != SYSTEMDATA_STATE_WAIT_INITIAL_VALUE)
    {
        return false;
    }
    ChangeStateLocked(SYSTEMDATA_STATE_ACTIVATION);
    return true;
}

bool SystemData::Initialize()
{
    {
        std::lock_guard<std::mutex> lock(mValueMutex);
        // Refuses once the object is active or waiting. From INITIALIZE it may run again, and it
        // then resets the value.
        if (mState != SYSTEMDATA_STATE_NONE && mState != SYSTEMDATA_STATE_INITIALIZE)
        {
            return false;
        }
        ChangeStateLocked(SYSTEMDATA_STATE_INITIALIZE);
        mActiveValue = gsNotANumber;
        mActiveStringValue.clear();
        mValidity = 0;
        mTimestamp.TimeStampedYouNow();
    }
    // Called only after the lock is released, because Activation takes the same std::mutex and
    // std::mutex is not recursive.
    Activation();
    return true;
}

bool SystemData::Activation()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    if (mState != SYSTEMDATA_STATE_INITIALIZE)
    {
        return false;
    }
    ChangeStateLocked(SYSTEMDATA_STATE_ACTIVATION);
    return true;
}

void SystemData::WaitInitialValue()
{
    SetState(SYSTEMDATA_STATE_WAIT_INITIAL_VALUE);
    // The state is set first so that the notifier sees the wait state and calls
    // SystemDataWaitInitalValue instead of SystemDataUpdated.
    NotifyListeners();
}

void SystemData::InitializeActiveValue()
{
    // Does nothing unless the object is waiting. It then stores an invalid value through the
    // virtual SetActiveValue, which notifies as an update because the state is now ACTIVATION. On
    // a Setting that override refuses validity 0, so only the state changes.
    if (!LeaveWaitState())
    {
        return;
    }
    if (IsTextFormat(mFormat))
    {
        SetActiveValue(0, std::string());
    }
    else
    {
        SetActiveValue(0, gsNotANumber);
    }
}

void SystemData::InitializeActiveValue(const UtilitiesModule::Timestamp& timestamp)
{
    // Stores an invalid value with the given time in any state, without notifying or counting.
    if (IsTextFormat(mFormat))
    {
        UpdateActiveValue(0, std::string(), timestamp);
    }
    else
    {
        UpdateActiveValue(0, gsNotANumber, timestamp);
    }
}

bool SystemData::AcceptsNumber()
{
    // An unknown format takes neither numbers nor texts; AcceptsText refuses it as well, since it
    // is not a text format.
    if (mFormat == ConfigurationModule::VALUE_FORMAT_UNKNOWN || IsTextFormat(mFormat))
    {
        LoggingModule::LoggerManager::LogErrorMessage(
            LoggingModule::LoggerManager::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "UpdateActiveValue"),
            "Unable to update systemData because double value is not compliant with type");
        return false;
    }
    return true;
}

bool SystemData::AcceptsText()
{
    if (!IsTextFormat(mFormat))
    {
        LoggingModule::LoggerManager::LogErrorMessage(
            LoggingModule::LoggerManager::LOG_CORE_MODULE, LoggingModule::LogLabel(this, "UpdateActiveValue"),
            "Unable to update systemData because string value is not compliant with type");
        return false;
    }
    return true;
}

bool SystemData::StoreLocked(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp)
{
    // Any validity except 1 stores NaN. For example, (1, 3.5) after (1, 3.5) is no change. (0,
    // 7.0) after (0, 2.0) compares NaN with NaN and is no change. (3, x) after (4, y) is a change
    // because the validity differs.
    const double stored = (validity == 1) ? value : gsNotANumber;
    bool changed = false;
    if (validity == mValidity)
    {
        changed = !SameNumber(stored, mActiveValue);
    }
    else
    {
        mValidity = validity;
        changed = true;
    }
    if (changed)
    {
        mActiveValue = stored;
    }
    // The timestamp is taken even when nothing changed.
    mTimestamp = timestamp;
    return changed;
}

bool SystemData::StoreLocked(const int& validity, const std::string& value, const UtilitiesModule::Timestamp& timestamp)
{
    bool changed = false;
    if (validity == mValidity)
    {
        // When the validity is equal, an invalid text counts as a change only if a text is still
        // held; that text is then cleared.
        changed = validity == 1 ? value != mActiveStringValue : !mActiveStringValue.empty();
    }
    else
    {
        mValidity = validity;
        changed = true;
    }
    if (changed)
    {
        if (validity == 1)
        {
            mActiveStringValue = value;
        }
        else
        {
            mActiveStringValue.clear();
        }
    }
    mTimestamp = timestamp;
    return changed;
}

bool SystemData::UpdateActiveValue(const int& validity, const double& value,
                                   const UtilitiesModule::Timestamp& timestamp)
{
    if (!AcceptsNumber())
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(mValueMutex);
    return StoreLocked(validity, value, timestamp);
}

bool SystemData::UpdateActiveValue(const int& validity, const std::string& value,
                                   const UtilitiesModule::Timestamp& timestamp)
{
    if (!AcceptsText())
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(mValueMutex);
    return StoreLocked(validity, value, timestamp);
}

bool SystemData::CountLocked(bool changed)
{
    if (changed || mUnchangedCount >= gsMaxUnchangedUpdates)
    {
        mUnchangedCount = 0;
        return true;
    }
    ++mUnchangedCount;
    return false;
}

void SystemData::NotifyIfDue(bool changed)
{
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(mValueMutex);
        // Counted under the lock and notified after it. Listeners are called without mValueMutex,
        // which NotifyListener takes again through GetState.
        notify = CountLocked(changed);
    }
    if (notify)
    {
        NotifyListeners();
    }
}

template <typename Value>
bool SystemData::StoreAndNotify(bool accepted, const int& validity, const Value& value,
                                const UtilitiesModule::Timestamp& timestamp)
{
    bool changed = false;
    bool notify = false;
    {
        // Stored and counted in one go: an update takes the value mutex once.
        std::lock_guard<std::mutex> lock(mValueMutex);
        // A refused format stores nothing but still counts as an unchanged update. Repeated
        // refused writes therefore notify listeners of the old value every so often.
        changed = accepted && StoreLocked(validity, value, timestamp);
        notify = CountLocked(changed);
    }
    if (notify)
    {
        NotifyListeners();
    }
    return changed;
}

bool SystemData::SetActiveValue(const int& validity, const double& value)
{
    // The qualified call runs this class's three-argument form even where a subclass overrides it,
    // passing a default-constructed Timestamp.
    return SystemData::SetActiveValue(validity, value, UtilitiesModule::Timestamp());
}

bool SystemData::SetActiveValue(const int& validity, const double& value, const UtilitiesModule::Timestamp& timestamp)
{
    return StoreAndNotify(AcceptsNumber(), validity, value, timestamp);
}

bool SystemData::SetActiveValue(const int& validity, const std::string& value)
{
    return SystemData::SetActiveValue(validity, value, UtilitiesModule::Timestamp());
}

bool SystemData::SetActiveValue(const int& validity, const std::string& value,
                                const UtilitiesModule::Timestamp& timestamp)
{
    return StoreAndNotify(AcceptsText(), validity, value, timestamp);
}

int SystemData::GetParent() { return mProductId; }

int SystemData::GetChannelId() const { return mChannelId; }

uint16_t SystemData::GetIdentifier() const { return mIdentifier; }

ConfigurationModule::eValueFormatType SystemData::GetFormat() const { return mFormat; }

int SystemData::GetUnit() const { return mUnit; }

eSystemDataType SystemData::GetType() { return mType; }

eStateType SystemData::GetState()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    return mState;
}

double SystemData::GetActiveValue()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    return mActiveValue;
}

std::string SystemData::GetActiveStringValue()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    return mActiveStringValue;
}

int SystemData::GetActiveValueValidity()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    return mValidity;
}

UtilitiesModule::Timestamp SystemData::GiveMeYourTimestamp()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    return mTimestamp;
}

sSystemDataSnapShotType SystemData::GetSnapshot()
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    // Fills the member snapshot and returns a copy. The identity fields were set at construction,
    // and the text is not part of the snapshot.
    mSnapshot.mValue = mActiveValue;
    mSnapshot.mValidity = mValidity;
    mSnapshot.mTimestamp = mTimestamp;
    return mSnapshot;
}

sSystemDataSnapShotType SystemData::GetSnapshot(std::string& text)
{
    std::lock_guard<std::mutex> lock(mValueMutex);
    mSnapshot.mValue = mActiveValue;
    mSnapshot.mValidity = mValidity;
    mSnapshot.mTimestamp = mTimestamp;
    text = mActiveStringValue;
    return mSnapshot;
}

void SystemData::RegisterEvent(std::function<void(SystemData*)> callback)
{
    std::lock_guard<std::mutex> lock(mEventMutex);
    // A new callback replaces the old one, but the count still grows. For example, two
    // registrations followed by one UnregisterEvent leave a count of 1 with the second callback in
    // place.
    mEventInfo.mCallback = std::move(callback);
    ++mEventInfo.mCount;
}

void SystemData::UnregisterEvent()
{
    std::lock_guard<std::mutex> lock(mEventMutex);
    if (mEventInfo.mCount > 0)
    {
        --mEventInfo.mCount;
    }
    if (mEventInfo.mCount == 0)
    {
        mEventInfo.mCallback = nullptr;
    }
}

} // namespace CoreModule
