/*
 * Declares the notifier base that SystemData derives from. It keeps a pointer to its owner for use
 * when listeners are notified.
 */
#ifndef COREMODULE_SYSTEMDATANOTIFIER_H
#define COREMODULE_SYSTEMDATANOTIFIER_H

#include "UtilitiesModule/INotifier.h"

#include <string>

namespace CoreModule
{

class SystemData;

// Notifier part of a system data: only plain SystemDataListeners hear from it.
class SystemDataNotifier : public UtilitiesModule::INotifier
{
public:
    explicit SystemDataNotifier(SystemData* owner);
    virtual ~SystemDataNotifier();

    void RegisterListener(UtilitiesModule::IListener* listener) override;
    void RegisterListener(UtilitiesModule::IListener* listener, std::string key) override;
    void NotifyListener(UtilitiesModule::IListener* listener) override;
    void NotifyListener(UtilitiesModule::IListener* listener, std::string key) override;

protected:
    // The owning SystemData, set from its constructor. A null pointer makes NotifyListener do
    // nothing.
    SystemData* mpSystemData;
};

} // namespace CoreModule

#endif
