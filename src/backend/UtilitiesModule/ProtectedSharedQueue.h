#ifndef UTILITIESMODULE_PROTECTEDSHAREDQUEUE_H
#define UTILITIESMODULE_PROTECTEDSHAREDQUEUE_H

#include <cstdint>
#include <mutex>
#include <queue>
#include <utility>

namespace UtilitiesModule
{

// FIFO handed between threads; every operation holds the queue's own mutex for
// its whole duration and no other lock is taken inside.
template <typename T>
class ProtectedSharedQueue
{
public:
    ProtectedSharedQueue() : mSize(0) {}
    virtual ~ProtectedSharedQueue() {}

    ProtectedSharedQueue(const ProtectedSharedQueue&) = delete;
    ProtectedSharedQueue& operator=(const ProtectedSharedQueue&) = delete;

    // 0: unbounded.
    void SetSize(uint16_t aSize)
    {
        std::lock_guard<std::mutex> lock(mIwillProtectYou);
        mSize = aSize;
    }

    // Appends a copy; false (nothing appended) when the queue is full.
    bool SetData(T& arData)
    {
        std::lock_guard<std::mutex> lock(mIwillProtectYou);
        if (mSize != 0 && mDataQueueToProtect.size() >= mSize)
        {
            return false;
        }
        mDataQueueToProtect.push(arData);
        return true;
    }

    // Appends the element itself (moved in); false (nothing appended) when full.
    bool SetData(T&& arData)
    {
        std::lock_guard<std::mutex> lock(mIwillProtectYou);
        if (mSize != 0 && mDataQueueToProtect.size() >= mSize)
        {
            return false;
        }
        mDataQueueToProtect.push(std::move(arData));
        return true;
    }

    // Moves the oldest element into arData; false (arData untouched) when empty.
    bool GetData(T& arData)
    {
        std::lock_guard<std::mutex> lock(mIwillProtectYou);
        if (mDataQueueToProtect.empty())
        {
            return false;
        }
        arData = std::move(mDataQueueToProtect.front());
        mDataQueueToProtect.pop();
        return true;
    }

    bool IsRemainingData()
    {
        std::lock_guard<std::mutex> lock(mIwillProtectYou);
        return !mDataQueueToProtect.empty();
    }

private:
    uint16_t mSize;
    std::queue<T> mDataQueueToProtect;
    std::mutex mIwillProtectYou;
};

} // namespace UtilitiesModule

#endif
