/*
 * Implements the order in which each list gives out its blocks. Cyclic blocks rotate through an
 * index and are inserted so that one slave's blocks are spread among other slaves' blocks.
 * One-shot blocks leave first in, first out. Long-period blocks leave only once the first block's
 * time point has passed, and are then put back with a recomputed time point.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/RequestLists.h"

namespace ExtensionModule
{

// Returns mBuffer[mIndex] and advances, wrapping to 0; with three blocks the calls give 0, 1, 2,
// 0. The first check catches an index left past the end by a smaller buffer. An empty list leaves
// arData as it was.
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
    arData = mBuffer[mIndex];
    ++mIndex;
    if (mIndex >= mBuffer.size())
    {
        mIndex = 0;
    }
}

// For example, [1, 1, 2, 3] plus a block of slave 1 counts 2 and then 3 others, so the block goes
// before the 3, giving [1, 1, 2, 1, 3]. With [1, 2], two others never come in a row, so the block
// is appended.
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

// Erasing shifts the later blocks, so the rotation starts again from the front.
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

// A set element cannot be changed in place, so the block is copied, given its next time point and
// reinserted. Erasing by iterator removes only this element, even if equal blocks exist.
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
