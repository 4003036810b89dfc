#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALBUSCORE_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALBUSCORE_H

#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockResponse.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusLibrary.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatistician.h"
#include "ExtensionModule/Fieldbus/SerialBUS/RequestLists.h"
#include "UtilitiesModule/ProtectedSharedQueue.h"
#include "UtilitiesModule/Thread.h"

#include <bitset>
#include <ctime>
#include <deque>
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
// A slave held back is not addressed until its late answer has had its time
// (SerialLine::MayAddress): meanwhile its one-shot and long-period blocks are held and
// run, in their order, once it may be addressed, and its cyclic blocks are passed over
// but keep their turns: once it may be addressed, each of its turns, in whatever
// cyclic list, runs the block passed over first (the block at that turn is owed in
// its place). A hold-back thus shifts a slave's cyclic blocks by the turns passed over
// (modulo its number of cyclic blocks), in every priority, but keeps their order: one
// that keeps failing never starves the others. The other slaves' blocks go on.
// A failing request pays for its own failure: after a one-shot or long-period block held
// its slave back (the library tells), the slave's next turns, as many as it has cyclic
// blocks, go to its cyclic rotation before its next one-shot or long-period block; the
// round also ends once the cyclic lists could have gone round without reaching the
// slave's turns (a withdrawal restarts them). While nothing fails, one-shot blocks go
// first. A block refused before any frame is answered at once. The time broadcast
// waits until no slave is held back.
// Threads: the owner (Initialize, Activate, Deactivate, the seams) and any caller
// (the queues, NewRequestsQueued, the statistics) meet the bus thread (Run). The
// base's mMutex guards the stop flag and mRequestsQueued; the queues lock
// themselves; everything else is the bus thread's while it runs. Deactivate (Stop)
// interrupts any wait of the bus thread on the line before it waits for its end.
class SerialBusCore : public UtilitiesModule::Thread
{
public:
    typedef std::function<void()> ModbusResponseNotify;
    typedef std::map<eModbusRequestType, IRequestList*> tProcessingMap;
    // Wall clock read for time synchronisation and time writes.
    typedef ModbusLibrary::ClockFunction ClockFunction;

    SerialBusCore();
    virtual ~SerialBusCore();

    SerialBusCore(const SerialBusCore&) = delete;
    SerialBusCore& operator=(const SerialBusCore&) = delete;

    // Called while the thread is stopped.
    bool Initialize(ModbusResponseNotify aNotify, std::string aDevice, int aBaudRate, char aParity, int aNbDataBits,
                    int aNbStopBits, float aTimeout, int8_t aNbRetry, bool aDebug);
    bool Activate();
    bool Deactivate();
    // Cuts short whatever the bus thread waits for on the line, then waits for its end.
    virtual void Stop() override;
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
    // For tests, while the thread is stopped: the turns owed to the slave's cyclic blocks.
    size_t GetOwedTurns(uint8_t aSlave) const;
    // For tests, on the bus thread (in the notification) or while it is stopped: the line.
    const SerialLine& Line() const { return mModbusLibrary.Line(); }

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
    // A one-shot or long-period block that may not go out now; run by
    // ProcessInstantaneousList once its slave may be addressed.
    void Hold(const ModbusBlockRequest& arRequest, bool aFirst = false);
    // A block of a slave with blocks held goes after them.
    bool HasHeld(uint8_t aSlave) const;
    // A one-shot or long-period block of the slave may go out: the slave may be
    // addressed, and no round of its cyclic rotation is due first.
    bool MayRunOneShot(uint8_t aSlave) const;
    // A one-shot or long-period block that must be held: it goes out on the line, and
    // its slave may not run one now or has blocks held before it.
    bool MustHold(const ModbusBlockRequest& arBlock) const;
    // After a block ran (or was refused) at its slave's turn: a cyclic block counts down
    // the slave's round; a one-shot or long-period block that held the slave back
    // (aHeldBack) starts one.
    void CountTurn(const ModbusBlockRequest& arRequest, bool aHeldBack);
    // After a pass, given the slaves whose cyclic turns it reached and whether a
    // withdrawal restarted the lists before it: a round ends once the lists could have
    // gone round from their start without reaching its slave's turns, or restarted as
    // many times in a row without reaching them.
    void EndRoundsNotReached(const std::bitset<256>& arReached, bool aRestarted);
    // A cyclic block of the slave was withdrawn.
    void ForgetCyclicBlock(uint8_t aSlave);
    // A cyclic block at its slave's turn: false when the slave is held back (the turn is
    // owed to the block); otherwise the block to run at this turn, arBlock or the one
    // owed first (arBlock is then owed in its place).
    bool TakeTurn(ModbusBlockRequest& arBlock);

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
    std::deque<ModbusBlockRequest> mHeldRequests;      // bus thread only, oldest first
    bool mRequestsQueued;                              // guarded by the base's mMutex
    // Bus thread only: by slave, the cyclic blocks whose turns are owed, first passed
    // over first, each once (so at most the slave's cyclic blocks).
    std::map<uint8_t, std::deque<ModbusBlockRequest>> mOwedTurns;
    // Bus thread only, by slave: its blocks in the cyclic lists.
    std::map<uint8_t, uint16_t> mCyclicBlocks;
    struct Round
    {
        uint16_t mTurns;           // of its cyclic rotation still due (never 0: the entry goes)
        uint16_t mPassesUnreached;   // in a row, since the lists' last restart, that reached none of its cyclic turns
        uint16_t mRestartsUnreached; // of the lists in a row with none of its cyclic turns reached
    };
    // Bus thread only, by slave: the round due before its next one-shot or long-period block.
    std::map<uint8_t, Round> mRotationRounds;
};

} // namespace ExtensionModule

#endif
