#include "UtilitiesModule/INotifier.h"

namespace UtilitiesModule
{

void INotifier::RegisterListener(IListener* listener) { mListeners.insert(listener); }

void INotifier::UnregisterListener(IListener* listener) { mListeners.erase(listener); }

void INotifier::NotifyListeners()
{
    // The walk goes by value, not by iterator: a listener may change the set while
    // it is served (even remove itself), and the next one is found afresh.
    std::set<IListener*>::iterator next = mListeners.begin();
    while (next != mListeners.end())
    {
        IListener* const listener = *next;
        if (listener != nullptr)
        {
            NotifyListener(listener);
        }
        next = mListeners.upper_bound(listener);
    }
}

int INotifier::GetNumberOfListeners() { return static_cast<int>(mListeners.size()); }

} // namespace UtilitiesModule
