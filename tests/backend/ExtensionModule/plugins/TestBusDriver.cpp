/*
 * Provides a fieldbus driver for tests that answers Modbus read containers from its own worker
 * thread. Its catalogue settings can force Initialize, Activate or Request to fail. Request checks
 * and queues containers under a mutex and writes each answer before queuing it. Activate starts
 * the worker, which is woken by a condition variable. Each round, the worker delivers the
 * connected callback for every pending request, drops instantaneous reads and keeps cyclic ones.
 * The destructor stops and joins the worker, then reports any requests still queued as not served.
 */
#include "TestBusDriver.h"

#include <chrono>
#include <exception>
#include <vector>

using namespace ExtensionModule;

namespace TestPlugins
{

// mNextRequestId starts at 1 and grows once per accepted read. mPeriodMs defaults to 5 ms unless
// Initialize reads period_ms.
TestBusDriver::TestBusDriver(const std::string& name)
    : mName(name), mSettings(0, name), mInitialized(false), mActivated(false), mStop(false), mNextRequestId(1),
      mPeriodMs(5)
{
}

TestBusDriver::~TestBusDriver()
{
    // The queue and callback are taken under the lock, so the final failure reports run after the
    // worker has ended and without holding the mutex.
    std::list<sPending> pending;
    AsyncRequestCallbackFunction callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
        pending.swap(mPending);
        callback = mCallback;
    }
    mCondition.notify_all();
    // A worker exists only if Activate ran successfully, so a driver that was never activated
    // skips the join.
    if (mWorker.joinable())
    {
        mWorker.join();
    }
    // Nothing of ours may stay queued once we are gone.
    if (callback)
    {
        for (const sPending& request : pending)
        {
            callback(request.mpContainer, false);
        }
    }
}

// Gives false when the key is absent, so a setting that is not configured never forces a failure.
bool TestBusDriver::SettingIs(const std::string& key, const std::string& value)
{
    std::string current;
    return mSettings.GetSettingValue(key, current) && current == value;
}

// The new settings are stored even when the call fails. A failed call leaves mInitialized as it
// was, so a driver initialised earlier stays initialised.
eFieldbusErrorType TestBusDriver::Initialize(FieldbusSettings aSettings)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSettings = aSettings;
    if (SettingIs("initialize", "fail"))
    {
        return BAD_PARAMETERS;
    }
    std::string period;
    if (mSettings.GetSettingValue("period_ms", period))
    {
        try
        {
            // std::stoi reads a leading number: "12ms" gives 12, while "abc" throws and is
            // reported as BAD_PARAMETERS.
            mPeriodMs = std::stoi(period);
        }
        catch (const std::exception&)
        {
            return BAD_PARAMETERS;
        }
    }
    mInitialized = true;
    return NO_ERROR;
}

eFieldbusErrorType TestBusDriver::ReturnToDefaultSettings() { return NOT_SUPPORTED; }

// Repeated calls start only one worker. The "activate" setting is checked first, so DRIVER_ERROR
// is returned even when the worker is already running.
eFieldbusErrorType TestBusDriver::Activate()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mInitialized)
    {
        return UNINITIALIZED_FIELDBUS;
    }
    if (SettingIs("activate", "fail"))
    {
        return DRIVER_ERROR;
    }
    if (!mActivated)
    {
        mActivated = true;
        mWorker = std::thread([this]() { Work(); });
    }
    return NO_ERROR;
}

const std::string TestBusDriver::GetName() const { return mName; }

const std::string TestBusDriver::GetVersion() const { return "0.0.1"; }

bool TestBusDriver::GetStatisticRecord(std::map<int, std::map<eStatisticIdentifier, unsigned int>>&, int,
                                       eStatisticIdentifier)
{
    return false;
}

eFieldbusErrorType TestBusDriver::ResetStatisticRecord(int) { return NO_ERROR; }

eFieldbusErrorType TestBusDriver::GetLastError() const { return NO_ERROR; }

// Only Modbus containers are handled. A read is accepted as soon as the driver is initialised, but
// it waits in mPending until Activate starts the worker.
eFieldbusErrorType TestBusDriver::Request(IContainer* apRequest)
{
    ModbusContainer* container = dynamic_cast<ModbusContainer*>(apRequest);
    if (container == nullptr)
    {
        return NOT_SUPPORTED;
    }
    AsyncRequestCallbackFunction callback;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // As the Modbus driver: accepted once initialised, answered once activated.
        if (!mInitialized)
        {
            return UNINITIALIZED_FIELDBUS;
        }
        if (SettingIs("request", "fail"))
        {
            return BAD_PARAMETERS;
        }
        const eModbusContainerRequestType type = container->GetContainerRequestType();
        // Withdrawal looks the container up by pointer. If it is not queued, for example an
        // instantaneous read already answered, DRIVER_ERROR is returned and no callback is made.
        if (type == MODBUS_REQ_REMOVE)
        {
            std::list<sPending>::iterator found = mPending.begin();
            while (found != mPending.end() && found->mpContainer != container)
            {
                ++found;
            }
            if (found == mPending.end())
            {
                return DRIVER_ERROR;
            }
            mPending.erase(found);
            callback = mCallback;
        }
        else if (type == MODBUS_REQ_DATA_CYCLIC_READ || type == MODBUS_REQ_DATA_INSTANTANEOUS_READ)
        {
            // The same container may be queued only once.
            for (const sPending& request : mPending)
            {
                if (request.mpContainer == container)
                {
                    return DRIVER_ERROR;
                }
            }
            std::string address;
            int value = 0;
            try
            {
                if (!container->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_ADDRESS, address))
                {
                    return BAD_PARAMETERS;
                }
                // For example, address "258" yields the answer bytes {0x01, 0x02}, and "-1" yields
                // {0xff, 0xff}.
                value = std::stoi(address);
            }
            catch (const std::exception&)
            {
                return BAD_PARAMETERS;
            }
            // The answer is written before the container is shared with the
            // server thread, so no later answer races with a result callback.
            container->SetFieldbusRequestId(mNextRequestId++);
            container->SetRequestError(NO_ERROR);
            container->SetResults(std::vector<unsigned char>{static_cast<unsigned char>((value >> 8) & 0xff),
                                                             static_cast<unsigned char>(value & 0xff)});
            // The flag records whether this is a cyclic read, which decides whether the worker
            // keeps the request after answering.
            mPending.push_back(sPending{container, type == MODBUS_REQ_DATA_CYCLIC_READ});
            mCondition.notify_all();
            return NO_ERROR;
        }
        else
        {
            return NOT_SUPPORTED;
        }
    }
    // A withdrawal is reported outside our lock: it may wait for a result callback
    // that calls us.
    if (callback)
    {
        // Reports the withdrawn container with false, after the mutex has been released.
        callback(container, false);
    }
    return NO_ERROR;
}

eFieldbusErrorType TestBusDriver::ConnectAsyncRequestCallBack(AsyncRequestCallbackFunction aCallback)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = aCallback;
    return NO_ERROR;
}

eFieldbusErrorType TestBusDriver::ConnectErrorCallback(CallbackFunction) { return NOT_SUPPORTED; }

IFieldbusDriver::eFunctionalMode TestBusDriver::GetDefaultFunctionalMode() const { return ASYNCHRONOUS; }

IFieldbusDriver::eFunctionalMode TestBusDriver::GetFunctionalMode() const { return ASYNCHRONOUS; }

eFieldbusErrorType TestBusDriver::SetFunctionalMode(eFunctionalMode) { return NOT_SUPPORTED; }

const FieldbusSettings TestBusDriver::GetCurrentSettings()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSettings;
}

void TestBusDriver::AutotestYou() {}

// Cyclic reads stay pending, so they count here until they are withdrawn.
int TestBusDriver::GetActiveRequestNumber()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mPending.size());
}

void TestBusDriver::ProcessDirectAccess(eDirectOperation, CommunicationModule::InterprocessMessage&,
                                        FieldbusCallbackType)
{
}

bool TestBusDriver::ProcessCommand(ConfigurationModule::DictionnaryType&, std::function<void(bool, std::string)>)
{
    return false;
}

void TestBusDriver::RenewRegistration(int, int) {}

// Runs with the mutex held except while waiting. The loop checks mStop after every wake-up, so the
// destructor's notify ends it.
void TestBusDriver::Work()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop)
    {
        if (mPending.empty())
        {
            mCondition.wait(lock);
            continue;
        }
        // Queuing never waits for a result callback, so it may happen under our lock;
        // that keeps a withdrawal from crossing an answer in flight.
        for (std::list<sPending>::iterator request = mPending.begin(); request != mPending.end();)
        {
            ModbusContainer* container = request->mpContainer;
            // The iterator moves past or erases the entry before the callback runs, so each entry
            // is answered once per round.
            request = request->mCyclic ? std::next(request) : mPending.erase(request);
            if (mCallback)
            {
                mCallback(container, true);
            }
        }
        // Waits one period between rounds. With the default 5 ms, a cyclic read is answered about
        // every 5 ms, and an early notify can shorten the wait.
        mCondition.wait_for(lock, std::chrono::milliseconds(mPeriodMs));
    }
}

} // namespace TestPlugins
