#include "ExtensionModule/Fieldbus/SerialBUS/RequestLists.h"

#include <algorithm>

namespace ExtensionModule
{

void CyclicRequestList::GetNextRequest(ModbusBlockRequest& arData)
{
    if (mBuffer.empty())
    {
        return;
    }
    if (mIndex >= mBuffer.size())
    {
        mIndex = 0;
    }
    const size_t turn = mIndex;
    ++mIndex;
    if (mIndex >= mBuffer.size())
    {
        mIndex = 0;
    }
    const uint8_t slave = mBuffer[turn].GetModbusIdentifier();
    const auto kept = mKeptTurns.empty() ? mKeptTurns.end() : mKeptTurns.find(slave);
    if (kept == mKeptTurns.end())
    {
        arData = mBuffer[turn];
        return;
    }
    const uint64_t owed = kept->second;
    const auto block = std::find_if(mBuffer.begin(), mBuffer.end(), [owed](const ModbusBlockRequest& aBlock) {
        return aBlock.GetMainIdentifier() == owed;
    });
    if (block == mBuffer.end() || block == mBuffer.begin() + static_cast<long>(turn))
    {
        // The slave is in step with the rotation again (or its kept block was withdrawn).
        mKeptTurns.erase(kept);
        arData = mBuffer[turn];
        return;
    }
    arData = *block;
    // Its next turn runs the slave's block after this one, in rotation order.
    auto next = block;
    do
    {
        ++next;
        if (next == mBuffer.end())
        {
            next = mBuffer.begin();
        }
    } while (next->GetModbusIdentifier() != slave);
    kept->second = next->GetMainIdentifier();
}

void CyclicRequestList::KeepTurn(const ModbusBlockRequest& arPassedOver)
{
    mKeptTurns[arPassedOver.GetModbusIdentifier()] = arPassedOver.GetMainIdentifier();
}

bool CyclicRequestList::Holds(uint8_t aSlave) const
{
    return std::any_of(mBuffer.begin(), mBuffer.end(),
                       [aSlave](const ModbusBlockRequest& aBlock) { return aBlock.GetModbusIdentifier() == aSlave; });
}

void CyclicRequestList::AddRequest(ModbusBlockRequest& arData)
{
    // Insert between two consecutive blocks of other slaves, so that one slave's
    // blocks do not follow each other when others could come in between.
    int others = 0;
    for (auto it = mBuffer.begin(); it != mBuffer.end(); ++it)
    {
        if (it->GetModbusIdentifier() == arData.GetModbusIdentifier())
        {
            others = 0;
            continue;
        }
        if (++others == 2)
        {
            mBuffer.insert(it, arData);
            return;
        }
    }
    mBuffer.push_back(arData);
}

bool CyclicRequestList::RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber)
{
    const bool removed = BufferedRequestList::RemoveRequest(arIdentifier, arSlaveNumber);
    mIndex = 0;
    return removed;
}

void InstantaneousRequestList::GetNextRequest(ModbusBlockRequest& arData)
{
    if (mBuffer.empty())
    {
        return;
    }
    arData = mBuffer.front();
    mBuffer.pop_front();
}

bool LongPeriodRequestList::HasNextRequest()
{
    return !mBuffer.empty() && mBuffer.begin()->GetNextTimePoint() <= boost::chrono::steady_clock::now();
}

void LongPeriodRequestList::GetNextRequest(ModbusBlockRequest& arData)
{
    if (!HasNextRequest())
    {
        return;
    }
    auto first = mBuffer.begin();
    arData = *first;
    ModbusBlockRequest rearmed = *first;
    rearmed.NextTimePointCompute();
    mBuffer.erase(first);
    mBuffer.insert(rearmed);
}

} // namespace ExtensionModule
