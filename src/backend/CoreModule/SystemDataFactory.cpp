/*
 * Creates SystemData and Setting objects with new and, when a watcher is set, registers each with
 * it before returning. DeleteSystemData unwatches before deleting, so the watcher drops pending
 * reports and queues the deletion while the object still exists. The watcher is a static pointer
 * shared by all calls.
 */
#include "CoreModule/SystemDataFactory.h"

#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataWatcher.h"

namespace CoreModule
{

SystemDataWatcher* SystemDataFactory::mspDataNotifier = nullptr;

void SystemDataFactory::SetDataNotifier(SystemDataWatcher* watcher) { mspDataNotifier = watcher; }

// Only clears the pointer. Data created earlier is no longer unwatched when it is deleted.
void SystemDataFactory::Reset() { mspDataNotifier = nullptr; }

namespace
{
// Hands a new measurement to the watcher, when one is set.
template <typename Data>
Data* Watched(Data* data, SystemDataWatcher* watcher)
{
    if (watcher != nullptr)
    {
        watcher->AddSystemDataToBeWatched(data);
    }
    return data;
}
} // namespace

SystemData* SystemDataFactory::CreateSystemData(int productId, int channelId, uint16_t id,
                                                ConfigurationModule::eValueFormatType format)
{
    return Watched(new SystemData(productId, channelId, id, format), mspDataNotifier);
}

Setting* SystemDataFactory::CreateSetting(int productId, int channelId, uint16_t id,
                                          ConfigurationModule::eValueFormatType format)
{
    return Watched(new Setting(productId, channelId, id, format), mspDataNotifier);
}

void SystemDataFactory::DeleteSystemData(SystemData** data)
{
    if (data == nullptr || *data == nullptr)
    {
        return;
    }
    if (mspDataNotifier != nullptr)
    {
        mspDataNotifier->RemoveSystemDataToBeWatched(*data);
    }
    delete *data;
    *data = nullptr;
}

} // namespace CoreModule
