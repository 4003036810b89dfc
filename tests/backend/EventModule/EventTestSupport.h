/*
 * Test doubles for the event tests: a product interface that owns measurements keyed by (product,
 * channel, service), builders for event configuration records, a configuration service holding
 * events by id, and a filter over the messages the hub sent. Tests add a measurement to the board
 * before building alarms on it, because alarms find their measurement through
 * GetVirtualProductSystemData. Deleting a measurement from the board destroys it through the
 * factory. The board and the configuration each lock their own mutex, so measurement updates,
 * timer ticks and hub threads can use them concurrently.
 */
#ifndef TESTS_EVENTMODULE_EVENTTESTSUPPORT_H
#define TESTS_EVENTMODULE_EVENTTESTSUPPORT_H

// What the event tests stand on: measurements served by a product interface, the
// event documents of a configuration, and the occurrences the middle end receives.

#include "CommunicationModule/InterprocessMessage.h"
#include "ConfigurationModule/ConfigurationTypes.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"
#include "ProductModule/IProductMI.h"
#include "support/ConfigurationServiceStub.h"
#include "support/RecordingHub.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace EventTests
{

// Measurements by (product, channel, service), made and deleted as the virtual
// products do; communication statuses by slave address.
class MeasurementBoard : public ProductModule::IProductMI
{
public:
    typedef std::tuple<int, int, int> KeyType;

    // Destroys every measurement still on the board; those taken out by Delete are no longer in
    // the map, so none is destroyed twice.
    ~MeasurementBoard() override
    {
        for (auto& entry : mData)
        {
            CoreModule::SystemDataFactory::DeleteSystemData(&entry.second);
        }
    }

    CoreModule::SystemData* Add(int product, int channel, int service)
    {
        // Made before the lock is taken; the board keeps the returned pointer and destroys it in
        // Delete or in its destructor.
        CoreModule::SystemData* data = CoreModule::SystemDataFactory::CreateSystemData(
            product, channel, static_cast<uint16_t>(service), ConfigurationModule::VALUE_FORMAT_IEE754_64);
        std::lock_guard<std::mutex> lock(mMutex);
        mData[KeyType(product, channel, service)] = data;
        return data;
    }
    void Delete(int product, int channel, int service)
    {
        CoreModule::SystemData* data = nullptr;
        {
            // The entry leaves the map under the lock, but the measurement is destroyed only after
            // the lock is released. Anything that runs during that destruction and calls back into
            // the board therefore does not find the non-recursive mMutex already held.
            std::lock_guard<std::mutex> lock(mMutex);
            auto found = mData.find(KeyType(product, channel, service));
            if (found == mData.end())
            {
                // Unknown key, or already deleted: nothing to do.
                return;
            }
            data = found->second;
            mData.erase(found);
        }
        CoreModule::SystemDataFactory::DeleteSystemData(&data);
    }

    CoreModule::SystemData* GetVirtualProductSystemData(int product, int channel, unsigned short service) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mData.find(KeyType(product, channel, service));
        // Null for a key never added or already deleted, which the event manager logs as a null
        // systemdata.
        return found != mData.end() ? found->second : nullptr;
    }
    // The board takes no product registrations and always refuses.
    bool RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct>, int) override { return false; }
    unsigned char GetDeviceCommStatus(const std::string& fieldbus, unsigned char address) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Records each query as "fieldbus/address" in call order; an address with no status set
        // answers 0.
        mCommStatusQueries.push_back(fieldbus + "/" + std::to_string(address));
        auto found = mCommStatus.find(address);
        return found != mCommStatus.end() ? found->second : 0;
    }
    void SetCommStatus(unsigned char address, unsigned char status)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCommStatus[address] = status;
    }
    std::vector<std::string> CommStatusQueries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy, so a test can inspect it while other threads keep querying.
        return mCommStatusQueries;
    }

private:
    std::mutex mMutex;
    std::map<KeyType, CoreModule::SystemData*> mData;
    std::map<unsigned char, unsigned char> mCommStatus;
    std::vector<std::string> mCommStatusQueries;
};

// An event document as the configuration reader decodes it.
inline ConfigurationModule::sEventConfigurationType ThresholdEvent(int id, int alarmType, int product, int channel,
                                                                   int service, double alarm, double warning,
                                                                   double hysteresis, int delay, int priority = 2)
{
    // Starts from a value-initialised record, so every field not set below is zero or empty. Event
    // type 4, scope 1 and activation are the values the event manager accepts, and only the
    // single-threshold settings are filled.
    ConfigurationModule::sEventConfigurationType event = ConfigurationModule::sEventConfigurationType();
    event.mId = id;
    event.mType = 4;
    event.mActivated = true;
    event.mScope = 1;
    event.mProcessScopeEvent.mPriority = priority;
    event.mProcessScopeEvent.mProductId = product;
    event.mProcessScopeEvent.mSystemDataId = std::make_tuple(channel, service);
    event.mProcessScopeEvent.mAlarmType = alarmType;
    ConfigurationModule::sHighOrLowThresholdAlarmSettingsType settings;
    settings.mAlarmThreshold = alarm;
    settings.mWarningThreshold = warning;
    settings.mHysteresis = hysteresis;
    settings.mDelay = delay;
    event.mProcessScopeEvent.mAlarmSettings.mHighOrLowThreshold = settings;
    return event;
}

inline ConfigurationModule::sEventConfigurationType BinaryEvent(int id, int product, int channel, int service,
                                                                bool alarmValue, int delay)
{
    // Reuses ThresholdEvent with alarm type 3 and all levels zero, then fills in the binary
    // settings.
    ConfigurationModule::sEventConfigurationType event = ThresholdEvent(id, 3, product, channel, service, 0, 0, 0, 0);
    ConfigurationModule::sBinaryAlarmSettingsType settings;
    settings.mBinaryValue = alarmValue;
    settings.mDelay = delay;
    event.mProcessScopeEvent.mAlarmSettings.mBinary = settings;
    return event;
}

// Events of a configuration, by identifier; unreadable on demand.
class EventConfiguration : public TestSupport::ConfigurationServiceStub
{
public:
    void Put(const ConfigurationModule::sEventConfigurationType& event)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Replaces any event with the same id, which is how a test changes an event before sending
        // UPDATE_EVENT.
        mEvents[event.mId] = event;
    }
    void SetReadable(bool readable)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReadable = readable;
    }
    bool GetEvents(std::list<ConfigurationModule::sEventConfigurationType>& events) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Appends every stored event in id order even when unreadable; only the return value
        // reports the failure.
        for (const auto& entry : mEvents)
        {
            events.push_back(entry.second);
        }
        return mReadable;
    }
    bool GetEvent(int id, ConfigurationModule::sEventConfigurationType& event) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mEvents.find(id);
        // Fails for an unknown id as well as when unreadable, and leaves the output untouched in
        // both cases.
        if (!mReadable || found == mEvents.end())
        {
            return false;
        }
        event = found->second;
        return true;
    }

private:
    std::mutex mMutex;
    bool mReadable = true;
    std::map<int, ConfigurationModule::sEventConfigurationType> mEvents;
};

// The parameters of the occurrences sent to the middle end, oldest first.
inline std::vector<CommunicationModule::JsonObject> Occurrences(TestSupport::RecordingHub& hub)
{
    std::vector<CommunicationModule::JsonObject> found;
    for (const TestSupport::RecordingHub::sSent& sent : hub.Sent())
    {
        // Parses every sent text again on each call. It keeps, in send order, only messages to the
        // middle end whose id is EVENT and whose type is ALARM, so MESSAGE notifications are
        // skipped.
        const CommunicationModule::JsonValue message = CommunicationModule::InterprocessMessage::ReadJson(sent.mText);
        if (sent.mActor == CommunicationModule::IPC_ACTOR_MIDDLEEND && message.at("id") == "EVENT" &&
            message.at("type") == "ALARM")
        {
            found.push_back(message.at("parameters").get<CommunicationModule::JsonObject>());
        }
    }
    return found;
}

} // namespace EventTests

#endif
