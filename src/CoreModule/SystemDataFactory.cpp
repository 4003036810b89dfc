/*
 * Creates SystemData and Setting objects on the heap and, when a watcher was set with
 * SetDataNotifier, registers each new one with it. DeleteSystemData unregisters the object,
 * deletes it and nulls the caller's pointer. The watcher is one static pointer shared by all
 * callers; after Reset, newly created objects are no longer registered.
 */
#include "CoreModule/SystemDataFactory.h"

#include "CoreModule/Setting.h"
#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataWatcher.h"

namespace CoreModule
{

SystemDataWatcher* SystemDataFactory::mspDataNotifier = nullptr;

void SystemDataFactory::SetDataNotifier(SystemDataWatcher* watcher)
{
    mspDataNotifier = watcher;
}

void SystemDataFactory::Reset()
{
    mspDataNotifier = nullptr;
}

SystemData* SystemDataFactory::CreateSystemData(int productId, int channelId, uint16_t id,
                                                ConfigurationModule::eValueFormatType format)
{
    SystemData* data = new SystemData(productId, channelId, id, format);
    if (mspDataNotifier != nullptr)
    {
        mspDataNotifier->AddSystemDataToBeWatched(data);
    }
    return data;
}

Setting* SystemDataFactory::CreateSetting(int productId, int channelId, uint16_t id,
                                          ConfigurationModule::eValueFormatType format)
{
    Setting* setting = new Setting(productId, channelId, id, format);
    if (mspDataNotifier != nullptr)
    {
        mspDataNotifier->AddSystemDataToBeWatched(setting);
    }
    return setting;
}

void SystemDataFactory::DeleteSystemData(SystemData** data)
{
    // A null handle or an already nulled pointer is a no-op, so deleting twice through the same
    // variable does nothing.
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
