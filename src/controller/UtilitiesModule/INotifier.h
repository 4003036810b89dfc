#ifndef UTILITIESMODULE_INOTIFIER_H
#define UTILITIESMODULE_INOTIFIER_H

#include "UtilitiesModule/IListener.h"

#include <set>

namespace UtilitiesModule
{

// Listener registry: a set of pointers, notified in ascending pointer order, not
// in the order of registration. It does not own its listeners: a listener leaves
// the set before it is destroyed.
//
// Threads: no lock. The set is touched by one thread at a time: the main thread
// before the timer starts, the timer thread afterwards. A listener may register or
// unregister listeners (itself included) from inside a pass: one inserted after the
// one being served is called in that pass, one removed is not called again.
class INotifier
{
public:
    virtual ~INotifier() {}

    virtual void NotifyListener(IListener* listener) = 0;

    void RegisterListener(IListener* listener);
    void UnregisterListener(IListener* listener);
    void NotifyListeners();
    int GetNumberOfListeners();

protected:
    std::set<IListener*> mListeners;
};

} // namespace UtilitiesModule

#endif
