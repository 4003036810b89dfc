#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusCore.h"

#include "LoggingModule/LoggerManager.h"

#include <algorithm>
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
    Start();
    return true;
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
        if (mModbusLibrary.IsLineLost())
        {
            mModbusLibrary.ReopenIfDue();
        }
        TakeNewRequests(true);
        uint64_t identifier = 0;
        while (mpRemoveRequestQ->GetData(identifier))
        {
            RemoveRequestOnCorrespondingList(identifier);
        }

        bool ranListBlock = false;
        ModbusBlockRequest block;
        for (auto& entry : mProcessingMap)
        {
            IRequestList* list = entry.second;
            const uint8_t slots = static_cast<uint8_t>(std::min(list->GetAllowedSlot(), list->GetPendingRequest()));
            // A stop is honoured between exchanges: a pass of time-outs can last long.
            for (uint8_t k = 0; k < slots && list->HasNextRequest() && !IsStopRequested(); ++k)
            {
                list->GetNextRequest(block);
                SendModbusRequest(block);
                ProcessInstantaneousList();
                ranListBlock = true;
            }
        }
        if (!ranListBlock && ProcessInstantaneousList())
        {
            IdleWait(mIdleSleepSeconds);
        }
        else if (!mModbusLibrary.IsOpen())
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
    while (ran < gscInstantaneousPerCall && mInstantanousList.HasNextRequest() && !IsStopRequested())
    {
        mInstantanousList.GetNextRequest(block);
        SendModbusRequest(block);
        ++ran;
    }
    return ran == 0;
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
        }
    }
    // One-shot blocks were never counted in, so they are not counted out.
    if (mInstantanousList.RemoveRequest(aIdentifier, slave))
    {
        ++removed;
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

void SerialBusCore::SendModbusRequest(ModbusBlockRequest& arRequest)
{
    const uint16_t count = arRequest.GetLenObjId();
    bool answered = false;
    ModbusBlockResponse answer;
    // A write whose register count does not suit its function never reaches the line.
    auto countSuits = [&](bool aSuits) {
        if (!aSuits)
        {
            Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "SendModbusRequest"),
                                 "Len of write data doesn't match with fuction code !");
        }
        return aSuits;
    };
    switch (arRequest.GetModbusFunctionCode())
    {
    case TYPE_REGISTER_READ:
        answer = mModbusLibrary.ReadHoldingRegisters(arRequest);
        answered = true;
        break;
    case TYPE_SINGLE_REGISTER_WRITE:
        if (countSuits(count == 1))
        {
            answer = mModbusLibrary.WriteSingleRegister(arRequest);
            answered = true;
        }
        break;
    case TYPE_MULTIPLE_REGISTER_WRITE:
        if (countSuits(count >= 2))
        {
            answer = mModbusLibrary.WriteMultipleRegisters(arRequest);
            answered = true;
        }
        break;
    case TYPE_TIME_SYNC: mModbusLibrary.BroadcastTimeSynchronisation(ModbusLibrary::TimeSynchroValue(mClock())); break;
    case TYPE_TIME_WRITE:
        arRequest.SetParameters(arRequest.GetAddrSubFctObjType(), count, ModbusLibrary::TimeWriteData(count, mClock()));
        if (countSuits(count >= 2))
        {
            answer = mModbusLibrary.WriteMultipleRegisters(arRequest);
            answered = true;
        }
        break;
    default:
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "SendModbusRequest"),
                             "Unknown type of modbus function !");
        break;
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
