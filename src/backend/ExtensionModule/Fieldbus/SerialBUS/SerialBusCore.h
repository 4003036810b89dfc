#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALBUSCORE_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALBUSCORE_H

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockResponse.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusLibrary.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatistician.h"
#include "ExtensionModule/Fieldbus/SerialBUS/RequestLists.h"
#include "UtilitiesModule/ProtectedSharedQueue.h"
#include "UtilitiesModule/Thread.h"

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ExtensionModule
{

// The bus thread: the only code that touches the serial line. Blocks come in
// through the add queue, withdrawn identifiers through the remove queue; answers
// go out through the response queue, each followed by a call of the notification.
// A line that went away is reopened at the start of a pass when its back-off
// allows; meanwhile a pass runs at most once a second and answers with errors.
class SerialBusCore : public UtilitiesModule::Thread
{
public:
    typedef std::function<void()> ModbusResponseNotify;
    typedef std::map<eModbusRequestType, IRequestList*> tProcessingMap;
    // Wall clock read for time synchronisation and time writes.
    typedef std::function<std::time_t()> ClockFunction;

    SerialBusCore();
    virtual ~SerialBusCore();

    SerialBusCore(const SerialBusCore&) = delete;
    SerialBusCore& operator=(const SerialBusCore&) = delete;

    // Called while the thread is stopped.
    bool Initialize(ModbusResponseNotify aNotify, std::string aDevice, int aBaudRate, char aParity, int aNbDataBits,
                    int aNbStopBits, float aTimeout, int8_t aNbRetry, bool aDebug);
    bool Activate();
    bool Deactivate();
    // Any thread, after appending to the add or remove queue: ends an idle wait.
    void NewRequestsQueued();

    UtilitiesModule::ProtectedSharedQueue<ModbusBlockRequest>* GetAddRequestQptr() { return mpAddRequestQ; }
    UtilitiesModule::ProtectedSharedQueue<uint64_t>* GetRemoveRequestQptr() { return mpRemoveRequestQ; }
    UtilitiesModule::ProtectedSharedQueue<ModbusBlockResponse>* GetResponseQptr() { return mpResponseQ; }

    // Any thread.
    bool GetStatistics(std::map<int, IStatisticRecord::StatisticRecordType>& aList, int aIdentifier,
                       eStatisticIdentifier aStatId);
    bool ResetStatistics(int aIdentifier);

    // Seams for tests; set while the thread is stopped.
    void SetClock(ClockFunction aClock) { mClock = aClock; }
    void SetIdleSleep(double aSeconds) { mIdleSleepSeconds = aSeconds; }

    virtual void Run() override;

private:
    // Start of a pass: every queued block joins its list. During a pass: one-shot
    // blocks join theirs at once, the others wait for the next pass.
    void TakeNewRequests(bool aPassStart);
    // The idle sleep, cut short by Stop() and by new requests.
    void IdleWait(double aSeconds);
    void AddRequestOnCorrespondingList(ModbusBlockRequest& arRequest);
    void RemoveRequestOnCorrespondingList(uint64_t aIdentifier);
    // True when it ran nothing.
    bool ProcessInstantaneousList();
    void SendModbusRequest(ModbusBlockRequest& arRequest);

    UtilitiesModule::ProtectedSharedQueue<ModbusBlockRequest>* mpAddRequestQ;
    UtilitiesModule::ProtectedSharedQueue<uint64_t>* mpRemoveRequestQ;
    UtilitiesModule::ProtectedSharedQueue<ModbusBlockResponse>* mpResponseQ;
    ModbusStatistician mModbusStatistics;
    ModbusLibrary mModbusLibrary;
    ModbusResponseNotify mNotify;
    tProcessingMap mProcessingMap;
    InstantaneousRequestList mInstantanousList;
    ClockFunction mClock;
    double mIdleSleepSeconds;
    std::vector<ModbusBlockRequest> mDeferredRequests; // bus thread only
    bool mRequestsQueued;                              // guarded by the base's mMutex
};

} // namespace ExtensionModule

#endif
