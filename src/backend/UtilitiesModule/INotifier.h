#ifndef UTILITIESMODULE_INOTIFIER_H
#define UTILITIESMODULE_INOTIFIER_H

#include "UtilitiesModule/IListener.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace UtilitiesModule
{

// Listener registry, plain then keyed, notified in registration order under the
// notifier's mutex. A listener must not (un)register with the same notifier from
// inside its own notification.
class INotifier
{
public:
    explicit INotifier(int notifierType);
    virtual ~INotifier();

    virtual void RegisterListener(IListener* listener);
    virtual void RegisterListener(IListener* listener, std::string key);
    virtual void NotifyListener(IListener* listener) = 0;
    virtual void NotifyListener(IListener* listener, std::string key) = 0;

    void UnregisterListener(IListener* listener);
    void NotifyListeners();
    bool IsListenerRegistered(IListener* listener);
    int GetNumberOfListeners();

protected:
    std::vector<IListener*> mListeners;
    std::vector<std::pair<IListener*, std::string>> mKeyedListeners;
    std::mutex mMutex;
    int mNotifierType;
};

} // namespace UtilitiesModule

#endif
