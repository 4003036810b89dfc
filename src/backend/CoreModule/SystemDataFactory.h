#ifndef COREMODULE_SYSTEMDATAFACTORY_H
#define COREMODULE_SYSTEMDATAFACTORY_H

#include "ConfigurationModule/ConfigurationTypes.h"

#include <cstdint>

namespace CoreModule
{

class Setting;
class SystemData;
class SystemDataWatcher;

// The only way measurements and settings are made and released, so that the change
// watcher knows each of them. Used on the thread that creates and deletes virtual
// products (start-up, then the hub).
class SystemDataFactory
{
public:
    static SystemDataWatcher* mspDataNotifier;

    static void SetDataNotifier(SystemDataWatcher* watcher);
    static void Reset();

    static SystemData* CreateSystemData(int productId, int channelId, uint16_t id,
                                        ConfigurationModule::eValueFormatType format);
    static Setting* CreateSetting(int productId, int channelId, uint16_t id,
                                  ConfigurationModule::eValueFormatType format);
    // Unwatches, deletes and clears *data; nothing when data or *data is null.
    static void DeleteSystemData(SystemData** data);
};

} // namespace CoreModule

#endif
