#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusCore.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <bitset>
#include <iterator>
#include <utility>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_EXTENSION_MODULE;
const uint16_t gscCyclicHighSlots = 16;
const uint16_t gscCyclicNormalSlots = 8;
const uint16_t gscCyclicLowSlots = 2;
const uint16_t gscLongTimeSlots = 4;
const uint16_t gscInstantaneousPerCall = 4;
const double gscIdleSleepSeconds = 0.1;
// Without a serial context, or while a lost line waits to be reopened, every
// exchange fails at once: do not spin on them.
const double gscClosedLineSleepSeconds = 1.0;

bool IsCyclic(eModbusRequestType aType)
{
    return aType == REQUEST_TYPE_CYCLIC_HIGH || aType == REQUEST_TYPE_CYCLIC_NORMAL || aType == REQUEST_TYPE_CYCLIC_LOW;
}

struct Refusal
{
    const char* mText;
    eModbusErrorType mType;
};

// The blocks the bus thread cannot send, with what they are answered (null: it sends it).
const Refusal* RefusalOf(const ModbusBlockRequest& arBlock)
{
    static const Refusal countUnsuited = {"Len of write data doesn't match with fuction code !",
                                          MODBUS_INVALID_DATA_ERROR};
    static const Refusal unknown = {"Unknown type of modbus function !", MODBUS_UNKNOWN_ERROR};
    const uint16_t count = arBlock.GetLenObjId();
    switch (arBlock.GetModbusFunctionCode())
    {
    case TYPE_REGISTER_READ:
    case TYPE_TIME_SYNC: return nullptr;
    case TYPE_SINGLE_REGISTER_WRITE: return count == 1 ? nullptr : &countUnsuited;
    case TYPE_MULTIPLE_REGISTER_WRITE:
    case TYPE_TIME_WRITE: return count >= 2 ? nullptr : &countUnsuited;
    default: return &unknown;
    }
}
} // namespace

SerialBusCore::SerialBusCore()
    : mpAddRequestQ(new UtilitiesModule::ProtectedSharedQueue<ModbusBlockRequest>()),
      mpRemoveRequestQ(new UtilitiesModule::ProtectedSharedQueue<uint64_t>()),
      mpResponseQ(new UtilitiesModule::ProtectedSharedQueue<ModbusBlockResponse>()), mModbusStatistics(),
      mModbusLibrary(mModbusStatistics, gsLibModbusWrapper), mNotify(), mProcessingMap(),
      mInstantanousList(gscInstantaneousPerCall), mClock([]() { return std::time(nullptr); }),
      mIdleSleepSeconds(gscIdleSleepSeconds), mDeferredRequests(), mRequestsQueued(false)
{
    mProcessingMap[REQUEST_TYPE_CYCLIC_HIGH] = new CyclicRequestList(gscCyclicHighSlots);
    mProcessingMap[REQUEST_TYPE_CYCLIC_NORMAL] = new CyclicRequestList(gscCyclicNormalSlots);
    mProcessingMap[REQUEST_TYPE_CYCLIC_LOW] = new CyclicRequestList(gscCyclicLowSlots);
    mProcessingMap[REQUEST_TYPE_LONG_TIME] = new LongPeriodRequestList(gscLongTimeSlots);
}

SerialBusCore::~SerialBusCore()
{
    Stop();
    delete mpAddRequestQ;
    delete mpRemoveRequestQ;
    delete mpResponseQ;
    for (auto& entry : mProcessingMap)
    {
        delete entry.second;
    }
    mProcessingMap.clear();
}

bool SerialBusCore::Initialize(ModbusResponseNotify aNotify, std::string aDevice, int aBaudRate, char aParity,
                               int aNbDataBits, int aNbStopBits, float aTimeout, int8_t aNbRetry, bool aDebug)
{
    mNotify = aNotify;
    if (!mModbusLibrary.Initialize(aDevice, aBaudRate, aParity, aNbDataBits, aNbStopBits, aTimeout, aNbRetry, aDebug))
    {
        return false;
    }
    mModbusStatistics.WakeUp();
    return true;
}

bool SerialBusCore::Activate()
{
    if (!IsRunning())
    {
        mModbusLibrary.Line().ClearInterrupt();
    }
    Start();
    return true;
}

void SerialBusCore::Stop()
{
    // The flag first: once its wait is cut short, the thread takes no other block.
    // (Start clears it again.)
    {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mStopRequested = true;
    }
    mModbusLibrary.Line().Interrupt();
    UtilitiesModule::Thread::Stop();
}

bool SerialBusCore::Deactivate()
{
    Stop();
    return true;
}

bool SerialBusCore::GetStatistics(std::map<int, IStatisticRecord::StatisticRecordType>& aList, int aIdentifier,
                                  eStatisticIdentifier aStatId)
{
    mModbusStatistics.CollectStats(aIdentifier, aStatId, aList);
    return true;
}

bool SerialBusCore::ResetStatistics(int aIdentifier) { return mModbusStatistics.ResetStats(aIdentifier); }

void SerialBusCore::NewRequestsQueued()
{
    boost::lock_guard<boost::mutex> lock(mMutex);
    mRequestsQueued = true;
    mCondition.notify_all();
}

void SerialBusCore::IdleWait(double aSeconds)
{
    boost::unique_lock<boost::mutex> lock(mMutex);
    const boost::chrono::steady_clock::time_point deadline =
        boost::chrono::steady_clock::now() +
        boost::chrono::duration_cast<boost::chrono::steady_clock::duration>(boost::chrono::duration<double>(aSeconds));
    while (!mStopRequested && !mRequestsQueued)
    {
        if (mCondition.wait_until(lock, deadline) == boost::cv_status::timeout)
        {
            break;
        }
    }
}

void SerialBusCore::TakeNewRequests(bool aPassStart)
{
    ModbusBlockRequest block;
    if (aPassStart)
    {
        {
            boost::lock_guard<boost::mutex> lock(mMutex);
            mRequestsQueued = false;
        }
        for (ModbusBlockRequest& deferred : mDeferredRequests)
        {
            AddRequestOnCorrespondingList(deferred);
        }
        mDeferredRequests.clear();
        while (mpAddRequestQ->GetData(block))
        {
            AddRequestOnCorrespondingList(block);
        }
        return;
    }
    while (mpAddRequestQ->GetData(block))
    {
        if (block.GetRequestType() == REQUEST_TYPE_INSTANTANEOUS)
        {
            AddRequestOnCorrespondingList(block);
        }
        else
        {
            mDeferredRequests.push_back(block);
        }
    }
}

void SerialBusCore::Run()
{
    while (!IsStopRequested())
    {
        if (mModbusLibrary.Line().IsLost())
        {
            mModbusLibrary.Line().ReopenIfDue();
        }
        TakeNewRequests(true);
        uint64_t identifier = 0;
        bool restarted = false; // a withdrawal restarts every cyclic list
        while (mpRemoveRequestQ->GetData(identifier))
        {
            RemoveRequestOnCorrespondingList(identifier);
            restarted = true;
        }

        bool ranListBlock = false;
        std::bitset<256> reached; // slaves whose cyclic turns came in this pass
        ModbusBlockRequest block;
        for (auto& entry : mProcessingMap)
        {
            IRequestList* list = entry.second;
            const bool cyclic = IsCyclic(entry.first);
            const uint8_t slots = static_cast<uint8_t>(std::min(list->GetAllowedSlot(), list->GetPendingRequest()));
            // A stop is honoured between exchanges: a pass of time-outs can last long.
            for (uint8_t k = 0; k < slots && list->HasNextRequest() && !IsStopRequested(); ++k)
            {
                list->GetNextRequest(block);
                const uint8_t slave = block.GetModbusIdentifier();
                if (MayRunOneShot(slave) && HasHeld(slave))
                {
                    // What was held for it goes first.
                    ProcessInstantaneousList();
                }
                if (cyclic)
                {
                    reached.set(slave);
                    if (!TakeTurn(block))
                    {
                        continue;
                    }
                }
                else if (MustHold(block))
                {
                    // A long-period block would wait a period; it goes after those held before it.
                    Hold(block);
                    continue;
                }
                SendModbusRequest(block);
                ProcessInstantaneousList();
                ranListBlock = true;
            }
        }
        EndRoundsNotReached(reached, restarted);
        if (!ranListBlock && ProcessInstantaneousList())
        {
            // Nothing could go out: until a held-back slave may be addressed, at most.
            const boost::chrono::steady_clock::time_point now = boost::chrono::steady_clock::now();
            const boost::chrono::steady_clock::time_point next = mModbusLibrary.Line().NextAddressable();
            double seconds = mIdleSleepSeconds;
            if (next < now + boost::chrono::duration_cast<boost::chrono::steady_clock::duration>(
                                 boost::chrono::duration<double>(seconds)))
            {
                seconds = std::max(0.001, boost::chrono::duration<double>(next - now).count());
            }
            IdleWait(seconds);
        }
        else if (!mModbusLibrary.Line().IsOpen())
        {
            Sleep(gscClosedLineSleepSeconds);
        }
    }
}

bool SerialBusCore::ProcessInstantaneousList()
{
    // One-shot blocks queued during the pass need not wait for its end.
    TakeNewRequests(false);
    uint16_t ran = 0;
    ModbusBlockRequest block;
    // Held blocks first, the oldest of each slave that may be addressed.
    while (ran < gscInstantaneousPerCall && !IsStopRequested())
    {
        auto held = std::find_if(mHeldRequests.begin(), mHeldRequests.end(), [this](const ModbusBlockRequest& b) {
            return MayRunOneShot(b.GetModbusIdentifier());
        });
        if (held == mHeldRequests.end())
        {
            break;
        }
        block = *held;
        mHeldRequests.erase(held);
        SendModbusRequest(block);
        ++ran;
    }
    while (ran < gscInstantaneousPerCall && mInstantanousList.HasNextRequest() && !IsStopRequested())
    {
        mInstantanousList.GetNextRequest(block);
        if (MustHold(block))
        {
            Hold(block);
            continue;
        }
        SendModbusRequest(block);
        ++ran;
    }
    return ran == 0;
}

void SerialBusCore::Hold(const ModbusBlockRequest& arRequest, bool aFirst)
{
    // A long-period block that comes due again while held is held once.
    const uint64_t identifier = arRequest.GetMainIdentifier();
    if (std::any_of(mHeldRequests.begin(), mHeldRequests.end(),
                    [identifier](const ModbusBlockRequest& b) { return b.GetMainIdentifier() == identifier; }))
    {
        return;
    }
    if (aFirst)
    {
        mHeldRequests.push_front(arRequest);
    }
    else
    {
        mHeldRequests.push_back(arRequest);
    }
}

bool SerialBusCore::MayRunOneShot(uint8_t aSlave) const
{
    return mModbusLibrary.Line().MayAddress(aSlave) && mRotationRounds.find(aSlave) == mRotationRounds.end();
}

bool SerialBusCore::MustHold(const ModbusBlockRequest& arBlock) const
{
    // A block refused before any frame touches no line: it is answered at once.
    const uint8_t slave = arBlock.GetModbusIdentifier();
    return RefusalOf(arBlock) == nullptr && (!MayRunOneShot(slave) || HasHeld(slave));
}

void SerialBusCore::CountTurn(const ModbusBlockRequest& arRequest, bool aHeldBack)
{
    const uint8_t slave = arRequest.GetModbusIdentifier();
    if (slave == 0)
    {
        return;
    }
    if (!IsCyclic(arRequest.GetRequestType()))
    {
        // A one-shot or long-period block that held its slave back has had the slave's
        // turn: a round of the slave's cyclic rotation comes before the next one. So does
        // one that succeeded on a retry: its failed attempt cost the line as a failure.
        auto blocks = mCyclicBlocks.find(slave);
        if (aHeldBack && blocks != mCyclicBlocks.end())
        {
            mRotationRounds[slave] = Round{blocks->second, 0, 0};
        }
        return;
    }
    auto round = mRotationRounds.find(slave);
    if (round != mRotationRounds.end() && --round->second.mTurns == 0)
    {
        mRotationRounds.erase(round);
    }
}

void SerialBusCore::EndRoundsNotReached(const std::bitset<256>& arReached, bool aRestarted)
{
    if (mRotationRounds.empty())
    {
        return; // nothing failed: the usual pass
    }
    // Passes that take every cyclic list round once, and one more.
    uint16_t passes = 1;
    for (const auto& entry : mProcessingMap)
    {
        if (IsCyclic(entry.first))
        {
            const uint16_t slots = std::max<uint16_t>(entry.second->GetAllowedSlot(), 1);
            const uint16_t pending = entry.second->GetPendingRequest();
            passes = std::max<uint16_t>(passes, static_cast<uint16_t>((pending + slots - 1) / slots + 1));
        }
    }
    for (auto round = mRotationRounds.begin(); round != mRotationRounds.end();)
    {
        Round& r = round->second;
        if (arReached.test(round->first))
        {
            r.mPassesUnreached = 0;
            r.mRestartsUnreached = 0;
        }
        else if (aRestarted)
        {
            // The lists went back to their start: the passes count from there.
            r.mPassesUnreached = 1;
            ++r.mRestartsUnreached;
        }
        else
        {
            ++r.mPassesUnreached;
        }
        const bool ends = r.mPassesUnreached >= passes || r.mRestartsUnreached >= passes;
        round = ends ? mRotationRounds.erase(round) : std::next(round);
    }
}

bool SerialBusCore::HasHeld(uint8_t aSlave) const
{
    return std::any_of(mHeldRequests.begin(), mHeldRequests.end(),
                       [aSlave](const ModbusBlockRequest& b) { return b.GetModbusIdentifier() == aSlave; });
}

size_t SerialBusCore::GetOwedTurns(uint8_t aSlave) const
{
    auto owed = mOwedTurns.find(aSlave);
    return owed == mOwedTurns.end() ? 0 : owed->second.size();
}

bool SerialBusCore::TakeTurn(ModbusBlockRequest& arBlock)
{
    const uint8_t slave = arBlock.GetModbusIdentifier();
    const bool mayAddress = mModbusLibrary.Line().MayAddress(slave);
    auto owed = mOwedTurns.find(slave);
    if (owed == mOwedTurns.end())
    {
        if (mayAddress)
        {
            return true;
        }
        owed = mOwedTurns.emplace(slave, std::deque<ModbusBlockRequest>()).first;
    }
    std::deque<ModbusBlockRequest>& blocks = owed->second;
    const uint64_t identifier = arBlock.GetMainIdentifier();
    if (std::none_of(blocks.begin(), blocks.end(),
                     [identifier](const ModbusBlockRequest& b) { return b.GetMainIdentifier() == identifier; }))
    {
        blocks.push_back(arBlock);
    }
    if (!mayAddress)
    {
        return false;
    }
    arBlock = blocks.front();
    blocks.pop_front();
    if (blocks.empty())
    {
        mOwedTurns.erase(owed);
    }
    return true;
}

void SerialBusCore::AddRequestOnCorrespondingList(ModbusBlockRequest& arRequest)
{
    if (arRequest.GetRequestType() == REQUEST_TYPE_INSTANTANEOUS)
    {
        mInstantanousList.AddRequest(arRequest);
        return;
    }
    auto it = mProcessingMap.find(arRequest.GetRequestType());
    if (it == mProcessingMap.end())
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "AddRequestOnCorrespondingList"),
                             "Frame type is unknown !");
        return;
    }
    it->second->AddRequest(arRequest);
    mModbusStatistics.AddStatisticActivity(arRequest.GetModbusIdentifier());
    if (IsCyclic(arRequest.GetRequestType()))
    {
        ++mCyclicBlocks[arRequest.GetModbusIdentifier()];
    }
}

void SerialBusCore::RemoveRequestOnCorrespondingList(uint64_t aIdentifier)
{
    int removed = 0;
    uint8_t slave = 0;
    for (auto& entry : mProcessingMap)
    {
        if (entry.second->RemoveRequest(aIdentifier, slave))
        {
            mModbusStatistics.RemoveStatisticActivity(slave);
            ++removed;
            if (IsCyclic(entry.first))
            {
                ForgetCyclicBlock(slave);
            }
        }
    }
    // One-shot blocks were never counted in, so they are not counted out.
    if (mInstantanousList.RemoveRequest(aIdentifier, slave))
    {
        ++removed;
    }
    // A held one-shot block is no longer in its list; a held long-period block is a
    // copy of one still in its list.
    for (auto held = mHeldRequests.begin(); held != mHeldRequests.end(); ++held)
    {
        if (held->GetMainIdentifier() == aIdentifier)
        {
            removed += held->GetRequestType() == REQUEST_TYPE_INSTANTANEOUS ? 1 : 0;
            mHeldRequests.erase(held);
            break;
        }
    }
    // A withdrawn block is owed no turn.
    for (auto owed = mOwedTurns.begin(); owed != mOwedTurns.end();)
    {
        std::deque<ModbusBlockRequest>& blocks = owed->second;
        blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                    [aIdentifier](const ModbusBlockRequest& b) {
                                        return b.GetMainIdentifier() == aIdentifier;
                                    }),
                     blocks.end());
        owed = blocks.empty() ? mOwedTurns.erase(owed) : std::next(owed);
    }
    const std::string where = LoggingModule::LogLabel(this, "RemoveRequestOnCorrespondingList");
    if (removed == 0)
    {
        Log::LogErrorMessage(gscModule, where, "request not exist : " + std::to_string(aIdentifier));
    }
    else if (removed >= 2)
    {
        Log::LogErrorMessage(gscModule, where,
                             "several requests with same identifier are removed "
                             "(statistics are not more accurate) ! : " +
                                 std::to_string(aIdentifier));
    }
}

void SerialBusCore::ForgetCyclicBlock(uint8_t aSlave)
{
    auto blocks = mCyclicBlocks.find(aSlave);
    if (blocks == mCyclicBlocks.end())
    {
        return;
    }
    --blocks->second;
    // A round is never longer than the blocks left.
    auto round = mRotationRounds.find(aSlave);
    if (round != mRotationRounds.end())
    {
        round->second.mTurns = std::min(round->second.mTurns, blocks->second);
        if (round->second.mTurns == 0)
        {
            mRotationRounds.erase(round);
        }
    }
    if (blocks->second == 0)
    {
        mCyclicBlocks.erase(blocks);
    }
}

void SerialBusCore::SendModbusRequest(ModbusBlockRequest& arRequest)
{
    ModbusBlockResponse answer;
    bool answered = true;
    bool ran = false;
    if (const Refusal* refusal = RefusalOf(arRequest))
    {
        // Answered at once with an error, as a request that failed: whoever waits for it
        // (a command step, a direct access) is answered.
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "SendModbusRequest"), refusal->mText);
        answer.SetModbusIdentification(arRequest.GetModbusFunctionCode(), arRequest.GetMainIdentifier(),
                                       arRequest.GetModbusIdentifier());
        answer.SetRequestType(arRequest.GetRequestType());
        answer.SetError(ERROR_SEVERITY_ERROR, refusal->mType);
    }
    else
    {
        ran = true;
        const uint16_t count = arRequest.GetLenObjId();
        switch (arRequest.GetModbusFunctionCode())
        {
        case TYPE_REGISTER_READ: answer = mModbusLibrary.ReadHoldingRegisters(arRequest); break;
        case TYPE_SINGLE_REGISTER_WRITE: answer = mModbusLibrary.WriteSingleRegister(arRequest); break;
        case TYPE_TIME_WRITE:
            arRequest.SetParameters(arRequest.GetAddrSubFctObjType(), count,
                                    ModbusLibrary::TimeWriteData(count, mClock()));
            answer = mModbusLibrary.WriteMultipleRegisters(arRequest);
            break;
        case TYPE_TIME_SYNC:
            // A broadcast: nobody answers it, and it is answered to nobody. It waits for every
            // slave's late answer, and carries the time at which it goes out.
            mModbusLibrary.BroadcastTimeSynchronisation(mClock);
            answered = false;
            break;
        case TYPE_MULTIPLE_REGISTER_WRITE: answer = mModbusLibrary.WriteMultipleRegisters(arRequest); break;
        default: break; // refused above
        }
    }
    if (ran && mModbusLibrary.WasCutShort())
    {
        // The stop cut it short (a broadcast too, while it waited for the late answers): no
        // outcome. A one-shot or long-period block runs first if the thread starts again (a
        // long-period one would otherwise wait its period); a cyclic one comes round anyway.
        answered = false;
        if (arRequest.GetRequestType() == REQUEST_TYPE_INSTANTANEOUS ||
            arRequest.GetRequestType() == REQUEST_TYPE_LONG_TIME)
        {
            Hold(arRequest, true);
        }
    }
    else
    {
        CountTurn(arRequest, ran && mModbusLibrary.HeldBackItsSlave());
    }
    if (answered)
    {
        mpResponseQ->SetData(std::move(answer));
    }
    if (mNotify)
    {
        mNotify();
    }
}

} // namespace ExtensionModule
