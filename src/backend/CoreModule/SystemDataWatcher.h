#ifndef COREMODULE_SYSTEMDATAWATCHER_H
#define COREMODULE_SYSTEMDATAWATCHER_H

#include "CommunicationModule/InterprocessMessage.h"
#include "CoreModule/SystemDataListener.h"
#include "UtilitiesModule/ITimerListener.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

namespace CommunicationModule
{
class IInterprocessCommunicationServer;
}

namespace CoreModule
{

class SystemData;

// Collects the changes of every measurement and setting and publishes them once per
// tick: "VIRTUALPRODUCT" "DATA_INIT", "DATA_UPDATE" and "DATA_DELETE" to the
// historian, "SETTINGS_UPDATE" to the middle end.
//
// Threads: reports arrive on whatever thread updates a system data, with that
// system data's notifier mutex held; ticks run on the product interface's timer
// thread; watching, unwatching and reloading run on one thread at a time (start-up,
// then the hub). mMutex guards the pending maps; a tick keeps it while it reads the
// system data, so a system data removed meanwhile is never read. Lock order:
// notifier, then mMutex, then the system data's value mutex.
//
// Two IListener bases: register with a system data as SystemDataListener* and with a
// timer as ITimerListener*.
class SystemDataWatcher : public SystemDataListener, public UtilitiesModule::ITimerListener
{
public:
    typedef std::map<int, std::unordered_set<SystemData*>> PendingMapType;
    typedef std::map<int, std::set<std::pair<int, uint16_t>>> PendingDeleteMapType;

    explicit SystemDataWatcher(CommunicationModule::IInterprocessCommunicationServer* server);
    virtual ~SystemDataWatcher();

    void SystemDataUpdated(SystemData* data) override;
    void SystemDataWaitInitalValue(SystemData* data) override;
    void TimeElapsed() override;
    void TimeElapsed(std::string key) override;

    void AddSystemDataToBeWatched(SystemData* data);
    void RemoveSystemDataToBeWatched(SystemData* data);
    void ReloadCache();

    int GetDataUpdateStatus(const int& validity) const;

    void NotifyMeasurementInit();
    void NotifyMeasurementUpdates();
    void NotifySettingUpdates();
    void NotifyMeasurementDeletes();

protected:
    void AddToMap(PendingMapType& pending, SystemData* data);
    void AddToMap(PendingDeleteMapType& pending, SystemData* data);
    void RemoveFromMap(PendingMapType& pending, SystemData* data);

private:
    // One "data" item; read under mMutex.
    CommunicationModule::JsonObject BuildDataItem(CommunicationModule::InterprocessMessage& message, SystemData* data,
                                                  const char* idKey, bool withStatus);

    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer;
    std::unordered_set<SystemData*> mWatched;
    std::mutex mMutex;
    PendingDeleteMapType mPendingDeletes;
    PendingMapType mPendingUpdates;
    PendingMapType mPendingSettingUpdates;
    PendingMapType mPendingInitialValueRequests;
};

} // namespace CoreModule

#endif
