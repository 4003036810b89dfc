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

SystemDataRegistry::Use::Use(Use&& other) noexcept : mpRegistry(other.mpRegistry), mpData(other.mpData)
{
    other.mpData = nullptr;
}

SystemDataRegistry::Use::~Use()
{
    if (mpData != nullptr)
    {
        mpRegistry->Release(mpData);
    }
}

SystemDataRegistry::SystemDataRegistry(MapType& map) : mMap(map), mMutex(), mReleased(), mUses() {}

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
    return found ? entry->second : nullptr;
}

SystemDataRegistry::Use SystemDataRegistry::Acquire(int channel, uint16_t id, bool& found)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const MapType::const_iterator entry = mMap.find(KeyType(channel, id));
    found = entry != mMap.end();
    if (!found || entry->second == nullptr)
    {
        return Use();
    }
    mUses[entry->second].mThreads.push_back(std::this_thread::get_id());
    return Use(this, entry->second);
}

bool SystemDataRegistry::Insert(int channel, uint16_t id, CoreModule::SystemData* data)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mMap.emplace(KeyType(channel, id), data).second)
        {
            return true;
        }
    }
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
        mMap.erase(entry);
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
        held.swap(mMap);
    }
    for (const auto& entry : held)
    {
        CoreModule::SystemData* data = entry.second;
        {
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
    mReleased.wait(lock, [this]() {
        return std::all_of(mUses.begin(), mUses.end(),
                           [](const std::pair<CoreModule::SystemData* const, sUseRecord>& use) {
                               return UsedByThisThread(use.second);
                           });
    });
}

bool SystemDataRegistry::RetireLocked(std::unique_lock<std::mutex>& lock, CoreModule::SystemData* data)
{
    if (data == nullptr)
    {
        return false;
    }
    const auto use = mUses.find(data);
    if (use == mUses.end())
    {
        return true;
    }
    if (UsedByThisThread(use->second))
    {
        // Deleted when this thread's use ends.
        use->second.mRemoved = true;
        return false;
    }
    mReleased.wait(lock, [this, data]() { return mUses.count(data) == 0; });
    return true;
}

void SystemDataRegistry::Release(CoreModule::SystemData* data)
{
    CoreModule::SystemData* removed = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto use = mUses.find(data);
        if (use == mUses.end())
        {
            return;
        }
        std::vector<std::thread::id>& threads = use->second.mThreads;
        const auto mine = std::find(threads.begin(), threads.end(), std::this_thread::get_id());
        // A use ended on another thread than its own still ends.
        threads.erase(mine != threads.end() ? mine : threads.begin());
        if (!threads.empty())
        {
            return;
        }
        if (use->second.mRemoved)
        {
            removed = data;
        }
        mUses.erase(use);
        // Under the lock: a waiting Clear may let the owner go once it is released.
        mReleased.notify_all();
    }
    CoreModule::SystemDataFactory::DeleteSystemData(&removed);
}

bool SystemDataRegistry::UsedByThisThread(const sUseRecord& record)
{
    return std::find(record.mThreads.begin(), record.mThreads.end(), std::this_thread::get_id()) !=
           record.mThreads.end();
}

} // namespace ProductModule
