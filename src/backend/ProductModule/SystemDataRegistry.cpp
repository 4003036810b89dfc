/*
 * Keeps a product's (channel, identifier) map of measurements under one mutex and records which
 * thread is using which measurement through Use handles. Acquire adds a use record and returns a
 * Use whose destructor calls Release. Remove and Clear first take entries out of the map, then
 * hand each one to RetireLocked. RetireLocked decides whether the caller deletes the object now,
 * waits on mReleased until other threads' uses end, or parks it in mRemovedInUse so that this
 * thread's own Release deletes it. Every deletion goes through the factory after the mutex has
 * been let go.
 */
#include "ProductModule/SystemDataRegistry.h"

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataFactory.h"

#include <algorithm>
#include <utility>

namespace ProductModule
{

SystemDataRegistry::Use::Use() : mpRegistry(nullptr), mpData(nullptr) {}

SystemDataRegistry::Use::Use(SystemDataRegistry* registry, CoreModule::SystemData* data)
    : mpRegistry(registry), mpData(data)
{
}

// The moved-from Use is emptied, so only one of the two ends up calling Release for the record.
SystemDataRegistry::Use::Use(Use&& other) noexcept : mpRegistry(other.mpRegistry), mpData(other.mpData)
{
    other.mpData = nullptr;
}

SystemDataRegistry::Use::~Use()
{
    // Only a Use made by Acquire holds data; empty and moved-from ones skip Release.
    if (mpData != nullptr)
    {
        mpRegistry->Release(mpData);
    }
}

SystemDataRegistry::SystemDataRegistry(MapType& map) : mMap(map), mMutex(), mReleased(), mUses(), mRemovedInUse() {}

SystemDataRegistry::~SystemDataRegistry() { Clear(); }

bool SystemDataRegistry::Contains(int channel, uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap.count(KeyType(channel, id)) != 0;
}

CoreModule::SystemData* SystemDataRegistry::Find(int channel, uint16_t id, bool& found) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const MapType::const_iterator entry = mMap.find(KeyType(channel, id));
    found = entry != mMap.end();
    // A key stored with a null pointer gives found true and a null result, so callers can tell it
    // apart from a missing key.
    return found ? entry->second : nullptr;
}

SystemDataRegistry::Use SystemDataRegistry::Acquire(int channel, uint16_t id, bool& found)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const MapType::const_iterator entry = mMap.find(KeyType(channel, id));
    found = entry != mMap.end();
    // Nothing is recorded for a missing or null entry, so the empty Use returned never calls
    // Release.
    if (!found || entry->second == nullptr)
    {
        return Use();
    }
    // The record is pushed while the lock is held, so a Remove that runs after this sees the
    // measurement as in use.
    mUses.push_back(sUse{entry->second, std::this_thread::get_id()});
    return Use(this, entry->second);
}

bool SystemDataRegistry::Insert(int channel, uint16_t id, CoreModule::SystemData* data)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // emplace does not overwrite: when the key exists, .second is false and the entry already
        // in place stays.
        if (mMap.emplace(KeyType(channel, id), data).second)
        {
            return true;
        }
    }
    // The rejected object is deleted outside the lock, so the registry has disposed of what it was
    // given in either case.
    CoreModule::SystemDataFactory::DeleteSystemData(&data);
    return false;
}

bool SystemDataRegistry::Remove(int channel, uint16_t id)
{
    CoreModule::SystemData* data = nullptr;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const MapType::iterator entry = mMap.find(KeyType(channel, id));
        if (entry == mMap.end())
        {
            return false;
        }
        data = entry->second;
        // The entry is erased before retiring, so no new Acquire can find the measurement while
        // RetireLocked waits.
        mMap.erase(entry);
        // RetireLocked may block on mReleased, letting mMutex go while it waits. False means a
        // null entry or one left to this thread's last use, so nothing is deleted here.
        if (!RetireLocked(lock, data))
        {
            return true;
        }
    }
    CoreModule::SystemDataFactory::DeleteSystemData(&data);
    return true;
}

std::vector<SystemDataRegistry::KeyType> SystemDataRegistry::Keys() const
{
    std::vector<KeyType> keys;
    std::lock_guard<std::mutex> lock(mMutex);
    keys.reserve(mMap.size());
    for (const auto& entry : mMap)
    {
        keys.push_back(entry.first);
    }
    return keys;
}

SystemDataRegistry::MapType SystemDataRegistry::Entries() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap;
}

void SystemDataRegistry::Clear()
{
    MapType held;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapping empties the owner's map in one step, so lookups made during the deletions below
        // find nothing.
        held.swap(mMap);
    }
    for (const auto& entry : held)
    {
        CoreModule::SystemData* data = entry.second;
        {
            // Each entry is retired under its own lock, so other threads' Release calls can run
            // between entries.
            std::unique_lock<std::mutex> lock(mMutex);
            if (!RetireLocked(lock, data))
            {
                continue;
            }
        }
        CoreModule::SystemDataFactory::DeleteSystemData(&data);
    }
    // A measurement removed earlier may still be in use on another thread: wait
    // for it. This thread's own uses cannot end while it waits here.
    std::unique_lock<std::mutex> lock(mMutex);
    // With no uses left, all_of is true at once and Clear returns without blocking.
    mReleased.wait(lock, [this]() {
        return std::all_of(mUses.begin(), mUses.end(),
                           [this](const sUse& use) { return UsedByThisThreadLocked(use.mpData); });
    });
}

bool SystemDataRegistry::RetireLocked(std::unique_lock<std::mutex>& lock, CoreModule::SystemData* data)
{
    if (data == nullptr)
    {
        return false;
    }
    if (!InUseLocked(data))
    {
        return true;
    }
    // Waiting here could not end, because this thread's own use cannot be released while it
    // blocks.
    if (UsedByThisThreadLocked(data))
    {
        // Deleted when its last use ends.
        mRemovedInUse.push_back(data);
        return false;
    }
    // Release notifies after each last use of a measurement, which wakes this wait.
    mReleased.wait(lock, [this, data]() { return !InUseLocked(data); });
    return true;
}

void SystemDataRegistry::Release(CoreModule::SystemData* data)
{
    CoreModule::SystemData* removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::thread::id self = std::this_thread::get_id();
        std::vector<sUse>::iterator use = mUses.end();
        // A record of the calling thread is preferred; otherwise the first record of this
        // measurement is taken. Example: uses [(d, T1), (d, T2)] released on T2 pick the second.
        for (std::vector<sUse>::iterator it = mUses.begin(); it != mUses.end(); ++it)
        {
            if (it->mpData != data)
            {
                continue;
            }
            // A use ended on another thread than its own still ends.
            if (use == mUses.end() || it->mThread == self)
            {
                use = it;
            }
            if (it->mThread == self)
            {
                break;
            }
        }
        // A pointer with no record, such as a second release, is ignored.
        if (use == mUses.end())
        {
            return;
        }
        *use = mUses.back();
        mUses.pop_back();
        // Another use of the same measurement remains, so neither a deletion nor a wake-up is due
        // yet.
        if (InUseLocked(data))
        {
            return;
        }
        const std::vector<CoreModule::SystemData*>::iterator retired =
            std::find(mRemovedInUse.begin(), mRemovedInUse.end(), data);
        if (retired != mRemovedInUse.end())
        {
            removed = data;
            mRemovedInUse.erase(retired);
        }
        // Under the lock: a waiting Clear may let the owner go once it is released.
        mReleased.notify_all();
    }
    // removed is non-null only when the last use of a parked measurement has just ended.
    CoreModule::SystemDataFactory::DeleteSystemData(&removed);
}

bool SystemDataRegistry::InUseLocked(const CoreModule::SystemData* data) const
{
    return std::any_of(mUses.begin(), mUses.end(), [data](const sUse& use) { return use.mpData == data; });
}

bool SystemDataRegistry::UsedByThisThreadLocked(const CoreModule::SystemData* data) const
{
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(mUses.begin(), mUses.end(),
                       [data, self](const sUse& use) { return use.mpData == data && use.mThread == self; });
}

} // namespace ProductModule
