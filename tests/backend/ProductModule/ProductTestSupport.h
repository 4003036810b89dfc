/*
 * Provides test doubles for the product side. TestProduct is a VirtualProduct that turns each
 * service or setting request into a TestContainer and lends it to a driver. RecordingDriver logs
 * every request, holds the containers it accepts and answers them when a test asks. An answer
 * reaches the container either through the fieldbus server's async callback or by a direct
 * ResultCallback, and the container's callback makes TestProduct decode it into raw data for the
 * base. A withdrawal sends the same container back to Request with mRemove set, after which the
 * product deletes it. Journal records base calls in order for a prototype and all its clones.
 */
#ifndef TESTS_PRODUCTMODULE_PRODUCTTESTSUPPORT_H
#define TESTS_PRODUCTMODULE_PRODUCTTESTSUPPORT_H

// A product for tests built on the virtual product base, its request container
// and a driver that records every request and answers on demand.

#include "CoreModule/RawData.h"
#include "CoreModule/SystemData.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ProductModule/VirtualProduct.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace ProductTests
{

// Key of a request, as (channel, id).
typedef std::tuple<int, int> KeyType;

// For example KeyText(1, 11) gives "(1,11)", the form used in journal entries and error texts.
inline std::string KeyText(int channel, int id)
{
    return "(" + std::to_string(channel) + "," + std::to_string(id) + ")";
}

// One service or setting request, lent to the driver.
class TestContainer : public ExtensionModule::IContainer
{
public:
    // Receives the container whose answer has been set.
    typedef std::function<void(TestContainer*)> CallbackType;

    // A container starts as an add request; RemoveFieldbusRequest flips mRemove before lending it
    // again.
    TestContainer(uint16_t channel, uint16_t id, bool setting, CallbackType callback)
        : mChannel(channel), mId(id), mSetting(setting), mRemove(false), mCallback(std::move(callback))
    {
    }

    // Forwards to the callback given at construction, which for TestProduct decodes the answer.
    void ResultCallback() override { mCallback(this); }

    // What the device answered, set by the driver before it queues the container.
    void SetAnswer(int status, double value, const std::string& text, long time)
    {
        // The lock is needed because the answer is written by the driver and read by the decoding
        // thread.
        std::lock_guard<std::mutex> lock(mMutex);
        mStatus = status;
        mValue = value;
        mText = text;
        mTime = time;
    }
    // Copies all four parts under the same lock, so a reader never sees half of one answer and
    // half of another.
    void GetAnswer(int& status, double& value, std::string& text, long& time)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        status = mStatus;
        value = mValue;
        text = mText;
        time = mTime;
    }

    const uint16_t mChannel;
    const uint16_t mId;
    const bool mSetting;
    // Atomic because the product writes it and the driver reads it from its own thread.
    std::atomic<bool> mRemove;
    // Used only when mSetting is false; mSettingConfig is used only when it is true.
    ConfigurationModule::sServiceConfigType mService;
    ConfigurationModule::sSettingConfigType mSettingConfig;

private:
    // Does nothing.
    void FlushMe() override {}

    CallbackType mCallback;
    std::mutex mMutex;
    int mStatus = 0;
    double mValue = 0.0;
    std::string mText;
    long mTime = 0;
};

// Records requests; answers the containers it holds when told to, through the
// fieldbus server's callback when one is connected, directly otherwise.
class RecordingDriver : public ExtensionModule::IFieldbusDriver
{
public:
    // One call to Request, including the removal flag it carried and including refused calls.
    struct sRequest
    {
        int mChannel;
        int mId;
        bool mSetting;
        bool mRemove;
    };

    explicit RecordingDriver(const std::string& name) : mName(name), mSettings(0, name) {}

    // Rejects anything but a TestContainer. Otherwise it records the call, then applies the
    // refusal flag that matches the call's kind. An add joins the held set without any callback. A
    // removal leaves the set and, if a server callback is connected, goes to it with false.
    ExtensionModule::eFieldbusErrorType Request(ExtensionModule::IContainer* request) override
    {
        TestContainer* container = dynamic_cast<TestContainer*>(request);
        if (container == nullptr)
        {
            return ExtensionModule::BAD_PARAMETERS;
        }
        AsyncRequestCallbackFunction callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Read once, so the recorded entry and the branch taken agree even if the flag changes
            // meanwhile.
            const bool remove = container->mRemove;
            mRequests.push_back({container->mChannel, container->mId, container->mSetting, remove});
            if (remove ? mRefuseRemovals : mRefuseRequests)
            {
                return ExtensionModule::BAD_PARAMETERS;
            }
            if (!remove)
            {
                mActive.insert(container);
                return ExtensionModule::NO_ERROR;
            }
            // Erasing a container that is not held does nothing, so a second removal still
            // succeeds.
            mActive.erase(container);
            callback = mCallback;
        }
        // Outside our lock: the withdrawal waits for a running result callback.
        if (callback)
        {
            callback(container, false);
        }
        return ExtensionModule::NO_ERROR;
    }

    // Answers every held container of that key (all when channel is negative).
    int Answer(int channel, int id, int status, double value, const std::string& text = "", long time = 1000)
    {
        // Returns how many held containers were answered. For example, Answer(1, 1, 0, 300) sets
        // status 0 and value 300 on every container for (1, 1), with empty text and time 1000.
        std::vector<TestContainer*> direct;
        int answered = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (TestContainer* container : mActive)
            {
                if (channel >= 0 && (container->mChannel != channel || container->mId != id))
                {
                    continue;
                }
                // The answer is stored before the container is handed on, so whoever decodes it
                // reads this answer.
                container->SetAnswer(status, value, text, time);
                ++answered;
                // Queued under our lock, so that a withdrawn container is never queued.
                if (mCallback)
                {
                    mCallback(container, true);
                }
                else
                {
                    // With no server callback connected, the container is collected and its own
                    // callback runs later on the caller's thread.
                    direct.push_back(container);
                }
            }
        }
        // Runs after the lock is released, so a callback that calls back into the driver does not
        // lock mMutex again.
        for (TestContainer* container : direct)
        {
            container->ResultCallback();
        }
        return answered;
    }

    // Returns a copy, so a test can inspect it while requests keep arriving.
    std::vector<sRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    void ClearRequests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.clear();
    }
    std::size_t ActiveCount()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mActive.size();
    }
    // Makes later add requests fail with BAD_PARAMETERS; they are still recorded.
    void RefuseRequests(bool refuse)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefuseRequests = refuse;
    }
    // Makes later removals fail with BAD_PARAMETERS; the container then stays held.
    void RefuseRemovals(bool refuse)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRefuseRemovals = refuse;
    }

    // Stores the server's callback; an empty function makes Answer and Request fall back to their
    // paths for no connection.
    ExtensionModule::eFieldbusErrorType ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction callback) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCallback = callback;
        return ExtensionModule::NO_ERROR;
    }
    const std::string GetName() const override { return mName; }

    // Initialization and activation always succeed; the remaining members below return fixed
    // values or do nothing.
    ExtensionModule::eFieldbusErrorType Initialize(ExtensionModule::FieldbusSettings) override
    {
        return ExtensionModule::NO_ERROR;
    }
    ExtensionModule::eFieldbusErrorType ReturnToDefaultSettings() override { return ExtensionModule::NOT_SUPPORTED; }
    ExtensionModule::eFieldbusErrorType Activate() override { return ExtensionModule::NO_ERROR; }
    const std::string GetVersion() const override { return "0.0.1"; }
    bool GetStatisticRecord(std::map<int, std::map<ExtensionModule::eStatisticIdentifier, unsigned int>>&, int,
                            ExtensionModule::eStatisticIdentifier) override
    {
        return false;
    }
    ExtensionModule::eFieldbusErrorType ResetStatisticRecord(int) override { return ExtensionModule::NOT_SUPPORTED; }
    ExtensionModule::eFieldbusErrorType GetLastError() const override { return ExtensionModule::NO_ERROR; }
    ExtensionModule::eFieldbusErrorType ConnectErrorCallback(CallbackFunction) override
    {
        return ExtensionModule::NO_ERROR;
    }
    eFunctionalMode GetDefaultFunctionalMode() const override { return ASYNCHRONOUS; }
    eFunctionalMode GetFunctionalMode() const override { return ASYNCHRONOUS; }
    ExtensionModule::eFieldbusErrorType SetFunctionalMode(eFunctionalMode) override
    {
        return ExtensionModule::NOT_SUPPORTED;
    }
    const ExtensionModule::FieldbusSettings GetCurrentSettings() override { return mSettings; }
    void AutotestYou() override {}
    // The count of containers currently held, which reaches 0 once every request has been
    // withdrawn.
    int GetActiveRequestNumber() override { return static_cast<int>(ActiveCount()); }
    void ProcessDirectAccess(ExtensionModule::eDirectOperation, CommunicationModule::InterprocessMessage&,
                             FieldbusCallbackType) override
    {
    }
    bool ProcessCommand(ConfigurationModule::DictionnaryType&, std::function<void(bool, std::string)>) override
    {
        return false;
    }
    void RenewRegistration(int, int) override {}

private:
    const std::string mName;
    ExtensionModule::FieldbusSettings mSettings;
    std::mutex mMutex;
    std::vector<sRequest> mRequests;
    // Held containers are not owned here; the product that lent them deletes them.
    std::set<TestContainer*> mActive;
    AsyncRequestCallbackFunction mCallback;
    bool mRefuseRequests = false;
    bool mRefuseRemovals = false;
};

// Calls of the base into the product, in order, shared by a prototype and its clones.
class Journal
{
public:
    // Appends under the lock, since clones may log from different threads.
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEntries;
};

// A product over the recording driver: one container per service or setting; an
// answer becomes a raw data with the description's offset and unit (none for
// settings), as the Modbus products do.
class TestProduct : public ProductModule::VirtualProduct
{
public:
    // The type is returned by GetProductType unless mUseBaseType asks for the base's answer.
    explicit TestProduct(const std::string& type = "TESTPRODUCT") : mType(type) {}

    // Copies the behaviour flags and shares the journal pointer, so a clone logs into its
    // prototype's journal. Containers, driver, comm settings and request maps are not copied, so a
    // clone starts with no requests and never deletes containers it does not own.
    TestProduct(const TestProduct& other)
        : ProductModule::VirtualProduct(other), mType(other.mType), mUseBaseType(other.mUseBaseType),
          mpJournal(other.mpJournal), mUpdateCommunicationResult(other.mUpdateCommunicationResult),
          mFailedKeys(other.mFailedKeys), mThrowingKeys(other.mThrowingKeys),
          mThrowOnInitialize(other.mThrowOnInitialize)
    {
    }

    // Deletes every container still held, without sending a removal to the driver.
    ~TestProduct() override
    {
        for (auto& entry : mContainers)
        {
            delete entry.second;
        }
    }

    // The caller owns the new copy.
    ProductModule::VirtualProduct* Clone() const override { return new TestProduct(*this); }

    std::string GetProductType() override
    {
        return mUseBaseType ? ProductModule::VirtualProduct::GetProductType() : mType;
    }

    // Logs first, so even a call that throws is journalled. It keeps the settings and driver and
    // succeeds only when the driver still exists and an "address" entry is present, whatever its
    // text.
    bool InitializeCommunication(std::weak_ptr<ExtensionModule::IFieldbusDriver> driver,
                                 const ConfigurationModule::DictionnaryType& commSettings) override
    {
        mpJournal->Add("InitializeCommunication");
        if (mThrowOnInitialize)
        {
            throw std::runtime_error("communication exploded");
        }
        mCommSettings = commSettings;
        mpDriver = driver;
        return !driver.expired() && commSettings.count("address") != 0;
    }

    // Logs the address ("" when absent) and keeps the settings without contacting the driver; the
    // result is whatever mUpdateCommunicationResult says.
    bool UpdateCommunication(const ConfigurationModule::DictionnaryType& commSettings) override
    {
        mpJournal->Add("UpdateCommunication address=" +
                       (commSettings.count("address") ? commSettings.at("address") : ""));
        mCommSettings = commSettings;
        return mUpdateCommunicationResult;
    }

    // Records whether the base had already created the measurement, stamps the product id on the
    // service and keeps a copy before placing the container.
    bool AddFieldbusRequest(uint16_t channel, uint16_t id, ConfigurationModule::sServiceConfigType service) override
    {
        mpJournal->Add("AddService " + KeyText(channel, id));
        // The measurement must already be there.
        mMeasurementPresentAtRequest[KeyType(channel, id)] = FindQuietly(false, channel, id);
        service.mProductId = GetId();
        // Kept even if placing the request fails below.
        mServiceRequests[KeyType(channel, id)] = service;
        TestContainer* container =
            new TestContainer(channel, id, false, [this](TestContainer* answered) { Decode(answered); });
        container->mService = service;
        return Place(container);
    }

    bool AddFieldbusRequest(uint16_t channel, uint16_t id, ConfigurationModule::sSettingConfigType setting) override
    {
        mpJournal->Add("AddSetting " + KeyText(channel, id));
        // For example, setting 11 on channel 1 is recorded under (-2, 11). Because channels are
        // unsigned, service keys are never negative and the two kinds never collide.
        mMeasurementPresentAtRequest[KeyType(-channel - 1, id)] = FindQuietly(true, channel, id);
        setting.mProductId = GetId();
        TestContainer* container =
            new TestContainer(channel, id, true, [this](TestContainer* answered) { Decode(answered); });
        container->mSettingConfig = setting;
        return Place(container);
    }

    // Fails for an unknown key or a driver that is gone. Otherwise it lends the same container
    // back with mRemove set. On refusal the flag is reset and the container stays held, so a later
    // removal can try again; on success it is dropped and deleted.
    bool RemoveFieldbusRequest(uint16_t channel, uint16_t id) override
    {
        mpJournal->Add("Remove " + KeyText(channel, id));
        const auto found = mContainers.find(KeyType(channel, id));
        if (found == mContainers.end())
        {
            return false;
        }
        std::shared_ptr<ExtensionModule::IFieldbusDriver> driver = mpDriver.lock();
        if (!driver)
        {
            return false;
        }
        TestContainer* container = found->second;
        container->mRemove = true;
        if (driver->Request(container) != ExtensionModule::NO_ERROR)
        {
            container->mRemove = false;
            return false;
        }
        mContainers.erase(found);
        delete container;
        return true;
    }

    // True while a request for (channel, id) is held, whether it is a service or a setting.
    bool HasContainer(int channel, int id) { return mContainers.count(KeyType(channel, id)) != 0; }

    std::string mType;
    bool mUseBaseType = false;
    std::shared_ptr<Journal> mpJournal = std::make_shared<Journal>();
    bool mUpdateCommunicationResult = true;
    std::set<KeyType> mFailedKeys;   // requests refused by the product itself
    std::set<KeyType> mThrowingKeys; // requests that throw
    bool mThrowOnInitialize = false;

    // Seen on the hub thread only.
    ConfigurationModule::DictionnaryType mCommSettings;
    std::map<KeyType, ConfigurationModule::sServiceConfigType> mServiceRequests;
    std::map<KeyType, bool> mMeasurementPresentAtRequest; // settings under (-channel - 1, id)

private:
    // Looks straight into the base's setting or measurement map, with the id narrowed to uint16_t
    // as the base key needs.
    bool FindQuietly(bool setting, int channel, int id)
    {
        const SystemDataMapType& map = setting ? mSettings : mSystemDatas;
        return map.count(SystemDataKeyType(channel, static_cast<uint16_t>(id))) != 0;
    }

    // A throwing key deletes the container before throwing, so nothing is leaked. A refused key, a
    // vanished driver or a driver error also deletes it and returns false. Only an accepted
    // container is kept, under (channel, id).
    bool Place(TestContainer* container)
    {
        const KeyType key(container->mChannel, container->mId);
        if (mThrowingKeys.count(key) != 0)
        {
            delete container;
            throw std::runtime_error("request exploded for " + KeyText(std::get<0>(key), std::get<1>(key)));
        }
        std::shared_ptr<ExtensionModule::IFieldbusDriver> driver = mpDriver.lock();
        if (mFailedKeys.count(key) != 0 || !driver || driver->Request(container) != ExtensionModule::NO_ERROR)
        {
            delete container;
            return false;
        }
        mContainers[key] = container;
        return true;
    }

    // Runs on the fieldbus server thread.
    void Decode(TestContainer* container)
    {
        int status = 0;
        double value = 0.0;
        std::string text;
        long time = 0;
        // Copies the answer under the container's lock and builds one raw data from it. Services
        // get the description's offset and unit and update the measurement; settings update the
        // setting with neither.
        container->GetAnswer(status, value, text, time);
        CoreModule::RawData raw;
        raw.SetSystemId(container->mChannel, container->mId);
        raw.SetValue(value);
        // Both the number and the text are set, so a product showing either form gets it.
        raw.SetValue(text);
        raw.SetStatus(status);
        // The answer's time, 1000 unless the test gave another, becomes the raw data's timestamp.
        raw.GetTimeStamp() = UtilitiesModule::Timestamp(time);
        if (container->mSetting)
        {
            UpdateSettingFromRawData(raw);
        }
        else
        {
            raw.SetOffset(container->mService.mOffset);
            raw.SetUnit(container->mService.mUnitId);
            UpdateSystemDataFromRawData(raw);
        }
    }

    // Weak, so the product never keeps the driver alive; every use locks it and gives up when it
    // is gone.
    std::weak_ptr<ExtensionModule::IFieldbusDriver> mpDriver;
    // Owned containers, deleted on withdrawal or with the product.
    std::map<KeyType, TestContainer*> mContainers;
};

using TestSupport::WaitUntil;

} // namespace ProductTests

#endif
