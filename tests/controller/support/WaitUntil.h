#ifndef CONTROLLER_TESTS_SUPPORT_WAITUNTIL_H
#define CONTROLLER_TESTS_SUPPORT_WAITUNTIL_H

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport
{

// Polls the condition until it holds; false when the time-out ran out first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace TestSupport

#endif
