#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_REQUESTLISTS_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_REQUESTLISTS_H

#include "ExtensionModule/Fieldbus/SerialBUS/IRequestList.h"

#include <deque>
#include <set>

namespace ExtensionModule
{

// What the lists share: the blocks, kept in the list's own order, their number,
// the slots of the list and the withdrawal of a block.
template <typename Container>
class BufferedRequestList : public IRequestList
{
public:
    explicit BufferedRequestList(uint16_t aAllowedSlot) : mAllowedSlot(aAllowedSlot) {}

    virtual bool RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber) override
    {
        for (auto it = mBuffer.begin(); it != mBuffer.end(); ++it)
        {
            if (it->GetMainIdentifier() == arIdentifier)
            {
                arSlaveNumber = it->GetModbusIdentifier();
                mBuffer.erase(it);
                return true;
            }
        }
        return false;
    }
    virtual uint16_t GetAllowedSlot() override { return mAllowedSlot; }
    virtual uint16_t GetPendingRequest() override { return static_cast<uint16_t>(mBuffer.size()); }

protected:
    Container mBuffer;

private:
    uint16_t mAllowedSlot;
};

// Cyclic blocks of one priority, spread by slave address and served in rotation.
class CyclicRequestList : public BufferedRequestList<std::deque<ModbusBlockRequest>>
{
public:
    explicit CyclicRequestList(uint16_t aAllowedSlot) : BufferedRequestList(aAllowedSlot), mIndex(0) {}

    virtual bool HasNextRequest() override { return !mBuffer.empty(); }
    virtual void GetNextRequest(ModbusBlockRequest& arData) override;
    virtual void AddRequest(ModbusBlockRequest& arData) override;
    virtual bool RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber) override;

private:
    uint16_t mIndex;
};

// One-shot blocks, first in first out.
class InstantaneousRequestList : public BufferedRequestList<std::deque<ModbusBlockRequest>>
{
public:
    explicit InstantaneousRequestList(uint16_t aAllowedSlot) : BufferedRequestList(aAllowedSlot) {}

    virtual bool HasNextRequest() override { return !mBuffer.empty(); }
    virtual void GetNextRequest(ModbusBlockRequest& arData) override;
    virtual void AddRequest(ModbusBlockRequest& arData) override { mBuffer.push_back(arData); }
};

// Long-period blocks by next time point; a taken block is re-armed one period later.
class LongPeriodRequestList : public BufferedRequestList<std::multiset<ModbusBlockRequest>>
{
public:
    explicit LongPeriodRequestList(uint16_t aAllowedSlot) : BufferedRequestList(aAllowedSlot) {}

    virtual bool HasNextRequest() override;
    virtual void GetNextRequest(ModbusBlockRequest& arData) override;
    virtual void AddRequest(ModbusBlockRequest& arData) override { mBuffer.insert(arData); }
};

} // namespace ExtensionModule

#endif
