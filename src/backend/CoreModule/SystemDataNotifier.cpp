/*
 * Routes each notification of a system data to a SystemDataListener, choosing the call from the
 * owner's state at notify time. The wait state leads to SystemDataWaitInitalValue, and any other
 * state leads to SystemDataUpdated.
 */
#include "CoreModule/SystemDataNotifier.h"

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataListener.h"

namespace CoreModule
{

SystemDataNotifier::SystemDataNotifier(SystemData* owner) : UtilitiesModule::INotifier(1), mpSystemData(owner) {}

SystemDataNotifier::~SystemDataNotifier() {}

void SystemDataNotifier::RegisterListener(UtilitiesModule::IListener* listener)
{
    UtilitiesModule::INotifier::RegisterListener(listener);
}

void SystemDataNotifier::RegisterListener(UtilitiesModule::IListener* listener, std::string key)
{
    UtilitiesModule::INotifier::RegisterListener(listener, std::move(key));
}

void SystemDataNotifier::NotifyListener(UtilitiesModule::IListener* listener)
{
    // Listeners of any other type are skipped silently.
    SystemDataListener* dataListener = dynamic_cast<SystemDataListener*>(listener);
    if (dataListener == nullptr || mpSystemData == nullptr)
    {
        return;
    }
    // GetState takes the owner's value mutex, so this must not run while that mutex is held.
    if (mpSystemData->GetState() == SYSTEMDATA_STATE_WAIT_INITIAL_VALUE)
    {
        dataListener->SystemDataWaitInitalValue(mpSystemData);
    }
    else
    {
        dataListener->SystemDataUpdated(mpSystemData);
    }
}

void SystemDataNotifier::NotifyListener(UtilitiesModule::IListener*, std::string)
{
    // Keyed listeners never hear from a system data.
}

} // namespace CoreModule
