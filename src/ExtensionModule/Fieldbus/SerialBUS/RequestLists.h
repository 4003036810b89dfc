/*
 * Three IRequestList queues of ModbusBlockRequest. Each holds an allowed slot count fixed at
 * construction and reports its buffer size as the pending count. The cyclic list keeps a deque and
 * a rotation index starting at 0, the instantaneous list appends copies to the back of a deque,
 * and the long-period list keeps a multiset ordered by ModbusBlockRequest's comparison.
 */
#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_REQUESTLISTS_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_REQUESTLISTS_H

#include "ExtensionModule/Fieldbus/SerialBUS/IRequestList.h"

#include <deque>
#include <set>

namespace ExtensionModule
{

// Cyclic blocks of one priority, spread by slave address and served in rotation.
class CyclicRequestList : public IRequestList
{
public:
    explicit CyclicRequestList(uint16_t aAllowedSlot) : mAllowedSlot(aAllowedSlot), mIndex(0) {}

    virtual bool HasNextRequest() override { return !mBuffer.empty(); }
    virtual void GetNextRequest(ModbusBlockRequest& arData) override;
    virtual void AddRequest(ModbusBlockRequest& arData) override;
    virtual bool RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber) override;
    virtual uint16_t GetAllowedSlot() override { return mAllowedSlot; }
    // The size is cast to 16 bits, so a buffer of 65536 blocks would report 0.
    virtual uint16_t GetPendingRequest() override { return static_cast<uint16_t>(mBuffer.size()); }

private:
    std::deque<ModbusBlockRequest> mBuffer;
    uint16_t mAllowedSlot;
    uint16_t mIndex;
};

// One-shot blocks, first in first out.
class InstantaneousRequestList : public IRequestList
{
public:
    explicit InstantaneousRequestList(uint16_t aAllowedSlot) : mAllowedSlot(aAllowedSlot) {}

    virtual bool HasNextRequest() override { return !mBuffer.empty(); }
    virtual void GetNextRequest(ModbusBlockRequest& arData) override;
    // A copy of the block is stored; the caller's object is left as it is.
    virtual void AddRequest(ModbusBlockRequest& arData) override { mBuffer.push_back(arData); }
    virtual bool RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber) override;
    virtual uint16_t GetAllowedSlot() override { return mAllowedSlot; }
    virtual uint16_t GetPendingRequest() override { return static_cast<uint16_t>(mBuffer.size()); }

private:
    std::deque<ModbusBlockRequest> mBuffer;
    uint16_t mAllowedSlot;
};

// Long-period blocks by next time point; a taken block is re-armed one period later.
class LongPeriodRequestList : public IRequestList
{
public:
    explicit LongPeriodRequestList(uint16_t aAllowedSlot) : mAllowedSlot(aAllowedSlot) {}

    virtual bool HasNextRequest() override;
    virtual void GetNextRequest(ModbusBlockRequest& arData) override;
    // Blocks that compare equal are all kept, side by side in insertion order.
    virtual void AddRequest(ModbusBlockRequest& arData) override { mBuffer.insert(arData); }
    virtual bool RemoveRequest(uint64_t& arIdentifier, uint8_t& arSlaveNumber) override;
    virtual uint16_t GetAllowedSlot() override { return mAllowedSlot; }
    virtual uint16_t GetPendingRequest() override { return static_cast<uint16_t>(mBuffer.size()); }

private:
    std::multiset<ModbusBlockRequest> mBuffer;
    uint16_t mAllowedSlot;
};

} // namespace ExtensionModule

#endif
