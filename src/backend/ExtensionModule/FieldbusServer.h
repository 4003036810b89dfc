#ifndef EXTENSIONMODULE_FIELDBUSSERVER_H
#define EXTENSIONMODULE_FIELDBUSSERVER_H

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ConfigurationModule/IConfigurationService.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "UtilitiesModule/Thread.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace ExtensionModule
{

class ExtensionManager;

// Owns the fieldbus drivers and runs their answers.
//
// Threads: Initialize and Activate on the main thread; the catalogue operations on
// the message hub thread; lookups on the main, hub and network-management
// threads; AsyncRequestCallback on any driver thread; Run and every result
// callback on the server thread.
// Locks: mRegistryMutex guards the driver registry and is never held across a
// call into a driver or a plug-in load. mQueueMutex guards the queue and the
// container in progress; it is released while a result callback runs, so a
// result callback may queue or withdraw containers without deadlock.
// Wake-ups: a driver's report wakes the server thread only when it queued a
// container while the thread waits for one (mServerWaiting); a withdrawal, or a
// report arriving while a callback runs, wakes nobody (the thread looks at the
// queue before it waits again). The server thread runs as a batch thread, so
// that a report does not preempt the driver thread that made it.
class FieldbusServer : public UtilitiesModule::Thread
{
public:
    FieldbusServer(ExtensionManager* extensionMgr,
                   std::weak_ptr<ConfigurationModule::IConfigurationService> configuration);
    virtual ~FieldbusServer();

    bool Initialize();
    bool Activate();

    bool RegisterNewFieldbus(std::shared_ptr<IFieldbusDriver> driver, int identifier);
    bool AddFieldbusDriver(int identifier, std::shared_ptr<IFieldbusDriver> driver);
    void RemoveFieldbusDriver(int identifier);
    std::weak_ptr<IFieldbusDriver> GetFieldbusDriver(int identifier);
    std::weak_ptr<IFieldbusDriver> GetFieldbusDriver(const std::string& name);
    std::size_t GetDriverCount() const;

    bool AddNewFieldbusToServer(const ConfigurationModule::sFieldbusConfigurationType& record);
    bool InitializeFieldbusDriver(const ConfigurationModule::sFieldbusConfigurationType& record);

    bool NewFieldbusHasBeenRecorded(int identifier);
    bool UpdateFieldbus(int identifier);
    bool UpdateFieldbus(const ConfigurationModule::sFieldbusConfigurationType& record);
    void DeleteFieldbus(int identifier);

    // true: queue the container for its result callback; false: withdraw it (see
    // IFieldbusDriver.h for the rules drivers follow).
    void AsyncRequestCallback(IContainer* container, bool ready);
    void ProcessResult(IContainer* container);

    virtual void Run() override;

private:
    // Lets drivers that outlive the server call back harmlessly.
    struct CallbackGate
    {
        std::shared_mutex mMutex;
        FieldbusServer* mpServer;
    };

    std::shared_ptr<IFieldbusDriver> FindDriver(int identifier);
    bool ActivateDriver(const std::shared_ptr<IFieldbusDriver>& driver, const char* method);
    // One fieldbus of the catalogue; failures are logged under the caller's label.
    bool ReadFieldbusRecord(int identifier, const std::string& where,
                            ConfigurationModule::sFieldbusConfigurationType& record);

    ExtensionManager* mpExtensionMgr;
    std::weak_ptr<ConfigurationModule::IConfigurationService> wspConfiguration;
    std::map<int, std::shared_ptr<IFieldbusDriver>> mFieldbusDriverMap;
    std::list<IContainer*> mContainerQueue;
    std::mutex mQueueMutex;
    std::condition_variable mQueueCondition;

    mutable std::mutex mRegistryMutex;
    IContainer* mpContainerInProgress; // guarded by mQueueMutex
    std::thread::id mServerThreadId;   // guarded by mQueueMutex
    bool mServerWaiting;               // guarded by mQueueMutex
    std::condition_variable mProgressCondition;
    std::shared_ptr<CallbackGate> mpCallbackGate;
};

} // namespace ExtensionModule

#endif
