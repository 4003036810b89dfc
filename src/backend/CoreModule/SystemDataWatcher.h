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
#include <vector>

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
// then the hub). mMutex guards the watched set and the pending work; a tick keeps
// it while it reads the system data, so a system data removed meanwhile is never
// read. Lock order: notifier, then mMutex, then the system data's value mutex.
//
// Pending work: a report appends the system data to its kind's list, whose end is
// warm in the cache: no lookup, and nothing allocated once the list has grown to
// its working size. A tick takes each system data once, in the order of the
// message (product, channel, identifier). A list never grows beyond twice the
// watched system data (and a small slack): past that it is thinned to one entry each.
//
// Two IListener bases: register with a system data as SystemDataListener* and with a
// timer as ITimerListener*.
class SystemDataWatcher : public SystemDataListener, public UtilitiesModule::ITimerListener
{
public:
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
    // The kinds of pending work held per system data.
    enum ePendingKind
    {
        PENDING_UPDATE = 0,
        PENDING_SETTING_UPDATE = 1,
        PENDING_INITIAL_VALUE = 2,
        PENDING_KINDS = 3
    };

    void AddToMap(ePendingKind kind, SystemData* data);

private:
    // Callers hold mMutex.
    void AddPendingLocked(ePendingKind kind, SystemData* data);
    // Drops data from every kind's list.
    void RemovePendingLocked(SystemData* data);
    // The kind's pending data, each once, ordered by product, channel and
    // identifier; the caller empties the list when it is done.
    std::vector<SystemData*>& TakePendingLocked(ePendingKind kind);
    // The wire text of "products" of a data or setting update, from system data in
    // message order (read under mMutex): written directly, without a value tree.
    std::string BuildDataProductsText(const std::vector<SystemData*>& ordered, const char* idKey, bool withStatus);

    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer;
    std::unordered_set<SystemData*> mWatched;
    std::mutex mMutex;
    PendingDeleteMapType mPendingDeletes;
    // Per kind: the pending system data as they were reported, a system data once
    // per report.
    std::vector<SystemData*> mPending[PENDING_KINDS];
};

} // namespace CoreModule

#endif
