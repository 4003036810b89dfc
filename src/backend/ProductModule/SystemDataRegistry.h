#ifndef PRODUCTMODULE_SYSTEMDATAREGISTRY_H
#define PRODUCTMODULE_SYSTEMDATAREGISTRY_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace CoreModule
{
class SystemData;
}

namespace ProductModule
{

// The measurements (or the settings) of one product, keyed (channel, identifier),
// and who is using them. The map itself belongs to the owner (a product's field);
// the registry owns the objects stored in it and releases them through the
// factory.
//
// Threads: entries are inserted and removed on the hub thread (the main thread
// while products are created at start-up); they are looked up and used on the
// fieldbus server thread (device answers), the timer thread and the hub thread.
// Locks: mMutex guards the owner's map and the use records. Once the registry is
// built, the owner changes the map only through it, and reads it outside the
// registry only on the hub thread. mMutex is held only to find, insert or erase,
// never across a call into a measurement or the factory, and no other lock is
// taken under it.
// Uses: a Use counts its measurement as in use by the calling thread while it
// lives, so the measurement may be read or updated outside the lock. Removing a
// measurement waits until the uses of the other threads have ended; when the
// removing thread is itself using it (a listener removing the measurement it is
// told about), the deletion is left to the end of that thread's last use.
class SystemDataRegistry
{
public:
    typedef std::tuple<int, uint16_t> KeyType;
    typedef std::map<KeyType, CoreModule::SystemData*> MapType;

    // One thread's use of one measurement; empty when nothing was found.
    class Use
    {
    public:
        Use();
        Use(Use&& other) noexcept;
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Use& operator=(Use&&) = delete;
        ~Use();

        CoreModule::SystemData* Get() const { return mpData; }
        CoreModule::SystemData* operator->() const { return mpData; }
        explicit operator bool() const { return mpData != nullptr; }

    private:
        friend class SystemDataRegistry;
        Use(SystemDataRegistry* registry, CoreModule::SystemData* data);

        SystemDataRegistry* mpRegistry;
        CoreModule::SystemData* mpData;
    };

    // Guards `map`, which must outlive the registry.
    explicit SystemDataRegistry(MapType& map);
    SystemDataRegistry(const SystemDataRegistry&) = delete;
    SystemDataRegistry& operator=(const SystemDataRegistry&) = delete;
    // Clear().
    ~SystemDataRegistry();

    bool Contains(int channel, uint16_t id) const;
    // The stored pointer, not counted as in use (found tells a missing entry from a
    // null one): valid only on the thread that removes entries.
    CoreModule::SystemData* Find(int channel, uint16_t id, bool& found) const;
    // The stored measurement, counted as in use until the Use ends.
    Use Acquire(int channel, uint16_t id, bool& found);
    // Stores a measurement and takes it over. False when the key is taken: the
    // entry in place stays and `data` is deleted.
    bool Insert(int channel, uint16_t id, CoreModule::SystemData* data);
    // Erases the entry and deletes its measurement once the other threads no
    // longer use it. False when there is no entry.
    bool Remove(int channel, uint16_t id);
    std::vector<KeyType> Keys() const;
    // A copy of the map (the pointers are shared, not the measurements).
    MapType Entries() const;
    // Empties the map, deletes every measurement and waits until no other thread
    // uses one any more.
    void Clear();

private:
    // One use in progress: the measurement and the thread using it.
    struct sUse
    {
        CoreModule::SystemData* mpData;
        std::thread::id mThread;
    };

    void Release(CoreModule::SystemData* data);
    // Called with mMutex held on an entry already taken out of the map: true when
    // the caller deletes it now, false when a use of this thread will.
    bool RetireLocked(std::unique_lock<std::mutex>& lock, CoreModule::SystemData* data);
    // Called with mMutex held.
    bool InUseLocked(const CoreModule::SystemData* data) const;
    bool UsedByThisThreadLocked(const CoreModule::SystemData* data) const;

    MapType& mMap;
    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    // Every use in progress, a thread once per use. A handful at most (one per
    // thread updating a measurement), kept in a vector that keeps its room, so
    // that a use allocates nothing.
    std::vector<sUse> mUses;
    // Measurements removed while in use by the removing thread: deleted at the end
    // of their last use.
    std::vector<CoreModule::SystemData*> mRemovedInUse;
};

} // namespace ProductModule

#endif
