#ifndef COREMODULE_SYSTEMDATALISTENER_H
#define COREMODULE_SYSTEMDATALISTENER_H

#include "UtilitiesModule/IListener.h"

namespace CoreModule
{

class SystemData;

// Hears of measurement changes and of initial-value requests. Called on the thread
// that updates the system data, with the system data's notifier mutex held.
class SystemDataListener : public UtilitiesModule::IListener
{
public:
    virtual void SystemDataUpdated(SystemData* data) = 0;
    virtual void SystemDataWaitInitalValue(SystemData* data) = 0;
};

} // namespace CoreModule

#endif
