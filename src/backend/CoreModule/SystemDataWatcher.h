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
#include <unordered_map>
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
// then the hub). mMutex guards the watched table and the pending work; a tick keeps
// it while it reads the system data, so a system data removed meanwhile is never
// read. Lock order: notifier, then mMutex, then the system data's value mutex.
//
// Pending work: a report costs a lookup in the watched table, which tells of each
// watched system data the kinds it is already pending in; the first report of a
// kind appends it to that kind's list. Nothing is allocated per report once the
// lists have grown to their working size. A tick orders what it takes by product,
// channel and identifier.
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
    void AddToMap(PendingDeleteMapType& pending, SystemData* data);

private:
    // Callers hold mMutex.
    void AddPendingLocked(ePendingKind kind, SystemData* data);
    // Drops data from every kind it is pending in (as the table says).
    void RemovePendingLocked(SystemData* data, uint8_t kinds);
    // The kind's pending data, ordered by product, channel and identifier, each
    // marked as no longer pending; the caller empties the list when it is done.
    std::vector<SystemData*>& TakePendingLocked(ePendingKind kind);
    // The wire text of "products" of a data or setting update, from system data in
    // message order (read under mMutex): written directly, without a value tree.
    std::string BuildDataProductsText(const std::vector<SystemData*>& ordered, const char* idKey, bool withStatus);

    CommunicationModule::IInterprocessCommunicationServer* mpIpcServer;
    // Every watched system data, with a bit per kind it is pending in.
    std::unordered_map<SystemData*, uint8_t> mWatched;
    std::mutex mMutex;
    PendingDeleteMapType mPendingDeletes;
    // Per kind: the pending system data in the order they were reported, each once.
    std::vector<SystemData*> mPending[PENDING_KINDS];
};

} // namespace CoreModule

#endif
