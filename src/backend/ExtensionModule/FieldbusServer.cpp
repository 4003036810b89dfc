/*
 * Keeps a registry of fieldbus drivers keyed by identifier and runs their asynchronous result
 * callbacks on its own thread. Catalogue records drive the life of each driver: an extension is
 * loaded for the record, the driver then found under its identifier is initialized, and later
 * activated; update and delete follow catalogue changes. Drivers report containers through a
 * callback that passes through a shared gate, so a driver that outlives the server reaches nothing
 * once the destructor has cleared the gate. Run takes queued containers one at a time and calls
 * each result callback with the queue lock released. A withdrawal from another thread waits until
 * that container's callback has finished.
 */
#include "ExtensionModule/FieldbusServer.h"

#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusSettings.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <exception>
#include <pthread.h>
#include <sched.h>
#include <utility>
#include <vector>

using LoggingModule::LoggerManager;

namespace ExtensionModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_EXTENSION_MODULE;
}

FieldbusServer::FieldbusServer(ExtensionManager* extensionMgr,
                               std::weak_ptr<ConfigurationModule::IConfigurationService> configuration)
    : mpExtensionMgr(extensionMgr), wspConfiguration(configuration), mFieldbusDriverMap(), mContainerQueue(),
      mpContainerInProgress(nullptr), mServerThreadId(), mServerWaiting(false),
      mpCallbackGate(std::make_shared<CallbackGate>())
{
    // Callbacks connected later hold this gate, not the server, so they can be disabled by
    // clearing this pointer.
    mpCallbackGate->mpServer = this;
}

FieldbusServer::~FieldbusServer()
{
    Stop();
    {
        // Taking the exclusive lock waits for any driver callback that currently holds the shared
        // lock; every callback after this sees a null server and returns without doing anything.
        std::unique_lock<std::shared_mutex> gateLock(mpCallbackGate->mMutex);
        mpCallbackGate->mpServer = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mContainerQueue.clear();
    }
    // The drivers are swapped out under the lock and destroyed after it is released, so a driver's
    // destructor never runs while mRegistryMutex is held.
    std::map<int, std::shared_ptr<IFieldbusDriver>> drivers;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        drivers.swap(mFieldbusDriverMap);
    }
    drivers.clear();
    wspConfiguration.reset();
}

// Returns false only when the configuration service is gone or the catalogue cannot be read. A
// failure to add one record is logged by AddNewFieldbusToServer and skipped. The thread is started
// even when the catalogue is empty.
bool FieldbusServer::Initialize()
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    std::list<ConfigurationModule::sFieldbusConfigurationType> fieldbuses;
    {
        std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
        if (!configuration)
        {
            LoggerManager::LogErrorMessage(gscModule, where, "wspConfiguration == NULL!");
            return false;
        }
        if (!configuration->GetFieldbusesFromCatalog(fieldbuses))
        {
            LoggerManager::LogInformationMessage(gscModule, where, "Failed to load fieldbus catalog configuration!");
            return false;
        }
    }
    if (fieldbuses.empty())
    {
        LoggerManager::LogInformationMessage(gscModule, where, "No fieldbuses available in catalog configuration!");
    }
    else
    {
        for (const ConfigurationModule::sFieldbusConfigurationType& record : fieldbuses)
        {
            AddNewFieldbusToServer(record);
        }
        if (mpExtensionMgr != nullptr)
        {
            mpExtensionMgr->LogInformationsForAllLoadedExtensions();
        }
    }
    Start();
    return true;
}

bool FieldbusServer::Activate()
{
    // The drivers are copied out under the lock and activated after it is released. Every driver
    // is tried even after one fails. The result is true only when all of them succeed, and it is
    // also true for an empty registry.
    std::vector<std::shared_ptr<IFieldbusDriver>> drivers;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        for (const auto& entry : mFieldbusDriverMap)
        {
            drivers.push_back(entry.second);
        }
    }
    bool allActivated = true;
    for (const std::shared_ptr<IFieldbusDriver>& driver : drivers)
    {
        if (!ActivateDriver(driver, "Activate"))
        {
            allActivated = false;
        }
    }
    return allActivated;
}

bool FieldbusServer::ActivateDriver(const std::shared_ptr<IFieldbusDriver>& driver, const char* method)
{
    const std::string where = LoggingModule::LogLabel(this, method);
    const std::string name = PrintableText(driver->GetName());
    eFieldbusErrorType result = NO_ERROR;
    // A throwing driver counts as DRIVER_ERROR, so it cannot abort the loop in Activate or the
    // catalogue operations.
    try
    {
        result = driver->Activate();
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, where, PrintableText(error.what()));
        result = DRIVER_ERROR;
    }
    catch (...)
    {
        result = DRIVER_ERROR;
    }
    if (result != NO_ERROR)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Driver '" + name + "' activation failed!");
        return false;
    }
    LoggerManager::LogInformationMessage(gscModule, where, "Driver '" + name + "' activated successfully!");
    return true;
}

bool FieldbusServer::RegisterNewFieldbus(std::shared_ptr<IFieldbusDriver> driver, int identifier)
{
    // Fails for a null driver or an identifier already taken. The callback is connected only after
    // the driver is in the registry.
    if (!AddFieldbusDriver(identifier, driver))
    {
        const std::string name = driver ? PrintableText(driver->GetName()) : std::string();
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "RegisterNewFieldbus"),
                                       "Unable to register new fieldbus '" + name + "' because it could not be added!");
        return false;
    }
    std::shared_ptr<CallbackGate> gate = mpCallbackGate;
    // The lambda captures the gate by shared pointer and never captures this. Shared locking lets
    // several driver threads report at once, while the destructor's exclusive lock keeps them out.
    driver->ConnectAsyncRequestCallBack([gate](IContainer* container, bool ready) {
        std::shared_lock<std::shared_mutex> gateLock(gate->mMutex);
        if (gate->mpServer != nullptr)
        {
            gate->mpServer->AsyncRequestCallback(container, ready);
        }
    });
    return true;
}

bool FieldbusServer::AddFieldbusDriver(int identifier, std::shared_ptr<IFieldbusDriver> driver)
{
    const std::string where = LoggingModule::LogLabel(this, "AddFieldbusDriver");
    if (!driver)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Fieldbus driver is not valid!");
        return false;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        // emplace never overwrites: on a duplicate identifier the first driver stays and false is
        // returned.
        added = mFieldbusDriverMap.emplace(identifier, driver).second;
    }
    if (!added)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Fieldbus " + std::to_string(identifier) + " already registered!");
    }
    return added;
}

void FieldbusServer::RemoveFieldbusDriver(int identifier)
{
    std::shared_ptr<IFieldbusDriver> removed;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        std::map<int, std::shared_ptr<IFieldbusDriver>>::iterator found = mFieldbusDriverMap.find(identifier);
        if (found == mFieldbusDriverMap.end())
        {
            // An unknown identifier is a no-op.
            return;
        }
        removed = std::move(found->second);
        mFieldbusDriverMap.erase(found);
    }
    // The driver (and maybe its library) goes here, outside the lock.
    removed.reset();
}

std::shared_ptr<IFieldbusDriver> FieldbusServer::FindDriver(int identifier)
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    std::map<int, std::shared_ptr<IFieldbusDriver>>::const_iterator found = mFieldbusDriverMap.find(identifier);
    return found == mFieldbusDriverMap.end() ? std::shared_ptr<IFieldbusDriver>() : found->second;
}

// The weak pointer is made from the shared pointer FindDriver returns. It is empty for an unknown
// identifier, and it expires once the registry and every other owner have released the driver.
std::weak_ptr<IFieldbusDriver> FieldbusServer::GetFieldbusDriver(int identifier) { return FindDriver(identifier); }

std::weak_ptr<IFieldbusDriver> FieldbusServer::GetFieldbusDriver(const std::string& name)
{
    std::vector<std::shared_ptr<IFieldbusDriver>> drivers;
    {
        std::lock_guard<std::mutex> lock(mRegistryMutex);
        for (const auto& entry : mFieldbusDriverMap)
        {
            drivers.push_back(entry.second);
        }
    }
    // Ascending identifiers: the last match is the highest.
    std::weak_ptr<IFieldbusDriver> match;
    // GetName is called outside the registry lock. Example: if drivers 2 and 5 are both named "X",
    // the map order gives 2 then 5, so 5 is returned.
    for (const std::shared_ptr<IFieldbusDriver>& driver : drivers)
    {
        if (driver->GetName() == name)
        {
            match = driver;
        }
    }
    return match;
}

std::size_t FieldbusServer::GetDriverCount() const
{
    std::lock_guard<std::mutex> lock(mRegistryMutex);
    return mFieldbusDriverMap.size();
}

bool FieldbusServer::AddNewFieldbusToServer(const ConfigurationModule::sFieldbusConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "AddNewFieldbusToServer");
    const std::string name = PrintableText(record.mName);
    // Steps run in a fixed order: duplicate check, extension load under the record's name and
    // identifier, then initialization. Initialization needs a driver registered under record.mId,
    // so it fails when the load registered none.
    if (FindDriver(record.mId))
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Fieldbus '" + std::to_string(record.mId) + "' already registered to fieldbus server!");
        return false;
    }
    if (mpExtensionMgr == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpExtensionMgr == NULL");
        return false;
    }
    if (!mpExtensionMgr->LoadExtension(record.mName, record.mName, record.mId))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to load the extension " + name);
        return false;
    }
    if (!InitializeFieldbusDriver(record))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialise fieldbus driver " + name);
        return false;
    }
    return true;
}

bool FieldbusServer::InitializeFieldbusDriver(const ConfigurationModule::sFieldbusConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "InitializeFieldbusDriver");
    std::shared_ptr<IFieldbusDriver> driver = FindDriver(record.mId);
    if (!driver)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Driver " + std::to_string(record.mId) + " not found!");
        return false;
    }
    // The settings are built from the catalogue record on every call, so a re-initialization
    // through UpdateFieldbus sees the current record.
    const FieldbusSettings settings(record);
    eFieldbusErrorType result = NO_ERROR;
    try
    {
        result = driver->Initialize(settings);
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, where, PrintableText(error.what()));
        result = DRIVER_ERROR;
    }
    catch (...)
    {
        result = DRIVER_ERROR;
    }
    // The name is read after Initialize, so the log shows whatever name the driver reports once
    // configured.
    const std::string name = PrintableText(driver->GetName());
    if (result != NO_ERROR)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Driver '" + name + "' initialization failed!");
        return false;
    }
    LoggerManager::LogInformationMessage(gscModule, where, "Driver '" + name + "' initialized successfully!");
    return true;
}

bool FieldbusServer::ReadFieldbusRecord(int identifier, const std::string& where,
                                        ConfigurationModule::sFieldbusConfigurationType& record)
{
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "wspConfiguration == NULL!");
        return false;
    }
    if (!configuration->GetFieldbusFromCatalog(identifier, record))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to read new recorded fieldbus " + std::to_string(identifier) +
                                           " from configuration!");
        return false;
    }
    return true;
}

bool FieldbusServer::NewFieldbusHasBeenRecorded(int identifier)
{
    const std::string where = LoggingModule::LogLabel(this, "NewFieldbusHasBeenRecorded");
    ConfigurationModule::sFieldbusConfigurationType record;
    // A newly recorded fieldbus is read, loaded and initialized, then activated. Any failing step
    // makes the result false, and no step is undone.
    if (!ReadFieldbusRecord(identifier, where, record))
    {
        return false;
    }
    if (!AddNewFieldbusToServer(record))
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Failed to add new recorded fieldbus " + std::to_string(identifier) + " to catalog!");
        return false;
    }
    std::shared_ptr<IFieldbusDriver> driver = FindDriver(identifier);
    return driver && ActivateDriver(driver, "NewFieldbusHasBeenRecorded");
}

bool FieldbusServer::UpdateFieldbus(int identifier)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateFieldbus");
    ConfigurationModule::sFieldbusConfigurationType record;
    if (!ReadFieldbusRecord(identifier, where, record))
    {
        return false;
    }
    if (!UpdateFieldbus(record))
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to update fieldbus " + std::to_string(identifier) + " from catalog!");
        return false;
    }
    return true;
}

bool FieldbusServer::UpdateFieldbus(const ConfigurationModule::sFieldbusConfigurationType& record)
{
    const std::string where = LoggingModule::LogLabel(this, "UpdateFieldbus");
    // A driver that is already registered is only initialized again with the new record; it is not
    // activated again.
    if (FindDriver(record.mId))
    {
        if (InitializeFieldbusDriver(record))
        {
            return true;
        }
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to update fieldbus driver " + PrintableText(record.mName));
        return false;
    }
    // An identifier without a driver is handled like a newly recorded fieldbus: it is loaded,
    // initialized and activated.
    if (!AddNewFieldbusToServer(record))
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Fieldbus '" + std::to_string(record.mId) + "' not available in fieldbus server!");
        return false;
    }
    std::shared_ptr<IFieldbusDriver> driver = FindDriver(record.mId);
    return driver && ActivateDriver(driver, "UpdateFieldbus");
}

void FieldbusServer::DeleteFieldbus(int identifier)
{
    const std::string where = LoggingModule::LogLabel(this, "DeleteFieldbus");
    std::string name;
    {
        // The name is kept before removal because the extension is unloaded by name once the
        // driver has left the registry.
        std::shared_ptr<IFieldbusDriver> driver = FindDriver(identifier);
        if (driver)
        {
            name = driver->GetName();
        }
    }
    if (name.empty())
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Fieldbus '" + std::to_string(identifier) + "' is not registered to fieldbus server!");
        return;
    }
    // The registry's reference is dropped before the extension is unloaded. A failing unload is
    // only logged, and the driver stays removed.
    RemoveFieldbusDriver(identifier);
    if (mpExtensionMgr == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpExtensionMgr == NULL");
        return;
    }
    try
    {
        mpExtensionMgr->UnloadExtension(name);
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to unload the extension " + PrintableText(name) + ": " + error.what());
    }
    catch (...)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Failed to unload the extension " + PrintableText(name) + ": ");
    }
}

void FieldbusServer::AsyncRequestCallback(IContainer* container, bool ready)
{
    if (container == nullptr)
    {
        return;
    }
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mQueueMutex);
        std::list<IContainer*>::iterator found = std::find(mContainerQueue.begin(), mContainerQueue.end(), container);
        // A repeated ready report for a container already queued is ignored, so each container is
        // queued at most once. The server thread is woken only when it is waiting; when a callback
        // is running, Run looks at the queue before it waits again.
        if (ready)
        {
            if (found == mContainerQueue.end())
            {
                mContainerQueue.push_back(container);
                wake = mServerWaiting;
            }
        }
        else
        {
            // Withdrawing a container that is not queued still waits for its callback, so a report
            // already taken by Run is also covered.
            if (found != mContainerQueue.end())
            {
                mContainerQueue.erase(found);
            }
            // Once withdrawn, the owner may free the container: let a result
            // callback of it that is running finish first (unless this is that
            // callback withdrawing it).
            if (std::this_thread::get_id() != mServerThreadId)
            {
                // The wait releases mQueueMutex, so Run can take the lock to clear
                // mpContainerInProgress and notify this condition.
                mProgressCondition.wait(lock, [this, container]() { return mpContainerInProgress != container; });
            }
        }
    }
    if (wake)
    {
        // The notification is sent after the queue lock is released, so the woken thread does not
        // block on it at once.
        mQueueCondition.notify_one();
    }
}

void FieldbusServer::ProcessResult(IContainer* container)
{
    if (container == nullptr)
    {
        return;
    }
    // A failing product must not end the server thread.
    try
    {
        container->ResultCallback();
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessResult"),
                                       "Result callback failed: " + PrintableText(error.what()));
    }
    catch (...)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessResult"),
                                       "Result callback failed");
    }
}

void FieldbusServer::Run()
{
    // A batch thread: woken by a driver's report, it does not preempt the driver's
    // thread on its core but runs when that thread next waits on its line (a few
    // microseconds later) or on an idle core; an answer costs one context switch
    // less. Where the policy is refused, the thread stays as it was.
    const struct sched_param batch = {0};
    // The return value is ignored, so on refusal the thread keeps its scheduling policy.
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    std::unique_lock<std::mutex> lock(mQueueMutex);
    // The identifier is set under mQueueMutex, where AsyncRequestCallback compares it.
    mServerThreadId = std::this_thread::get_id();
    while (!IsStopRequested())
    {
        if (!mContainerQueue.empty())
        {
            IContainer* container = mContainerQueue.front();
            mContainerQueue.pop_front();
            // The container is marked before the lock is released, so a withdrawal that takes the
            // lock after this point waits for the callback.
            mpContainerInProgress = container;
            lock.unlock();
            ProcessResult(container);
            lock.lock();
            mpContainerInProgress = nullptr;
            // notify_all is used because several withdrawing threads may be waiting, each for its
            // own container.
            mProgressCondition.notify_all();
            continue;
        }
        mServerWaiting = true;
        // The one-second limit makes the loop check IsStopRequested at least about once a second
        // without any report. The predicate keeps a spurious wake-up from leaving the wait with an
        // empty queue.
        mQueueCondition.wait_for(lock, std::chrono::seconds(1), [this]() { return !mContainerQueue.empty(); });
        mServerWaiting = false;
    }
    // Once reset, no calling thread matches mServerThreadId, so every later withdrawal takes the
    // waiting path. With nothing in progress, that wait returns at once.
    mServerThreadId = std::thread::id();
}

} // namespace ExtensionModule
