/*
 * Keeps two lists of listener pointers, plain and keyed, both guarded by one mutex.
 * NotifyListeners passes each non-null entry to the derived class's NotifyListener overload: plain
 * entries first, then keyed ones together with their key. Registration never checks for
 * duplicates, so a listener registered twice is notified twice and counted twice.
 * UnregisterListener drops every occurrence from both lists. The notifier does not own its
 * listeners, so clearing the lists deletes nothing.
 */
#include "UtilitiesModule/INotifier.h"

#include <algorithm>

namespace UtilitiesModule
{

// mNotifierType is only stored here; each derived class chooses the value it passes.
INotifier::INotifier(int notifierType) : mNotifierType(notifierType) {}

INotifier::~INotifier()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mListeners.clear();
    mKeyedListeners.clear();
}

void INotifier::RegisterListener(IListener* listener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mListeners.push_back(listener);
}

void INotifier::RegisterListener(IListener* listener, std::string key)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mKeyedListeners.emplace_back(listener, std::move(key));
}

void INotifier::UnregisterListener(IListener* listener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mListeners.erase(std::remove(mListeners.begin(), mListeners.end(), listener), mListeners.end());
    mKeyedListeners.erase(
        std::remove_if(mKeyedListeners.begin(), mKeyedListeners.end(),
                       [listener](const std::pair<IListener*, std::string>& entry) { return entry.first == listener; }),
        mKeyedListeners.end());
}

void INotifier::NotifyListeners()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (IListener* listener : mListeners)
    {
        // A null pointer can be registered: it is counted and reported as registered, but it is
        // never notified.
        if (listener != nullptr)
        {
            NotifyListener(listener);
        }
    }
    for (const std::pair<IListener*, std::string>& entry : mKeyedListeners)
    {
        if (entry.first != nullptr)
        {
            NotifyListener(entry.first, entry.second);
        }
    }
}

bool INotifier::IsListenerRegistered(IListener* listener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mListeners.begin(), mListeners.end(), listener) != mListeners.end())
    {
        return true;
    }
    return std::any_of(mKeyedListeners.begin(), mKeyedListeners.end(),
                       [listener](const std::pair<IListener*, std::string>& entry) { return entry.first == listener; });
}

int INotifier::GetNumberOfListeners()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mListeners.size() + mKeyedListeners.size());
}

} // namespace UtilitiesModule
