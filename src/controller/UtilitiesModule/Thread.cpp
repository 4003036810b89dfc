/*
 * Runs a derived Run on a std::thread of its own and lets the owner end it. Stop raises the stop
 * flag under mMutex and notifies mCondition, which cuts short a Sleep in progress, then joins.
 * Called from inside Run, Stop only raises the flag, because the worker never joins itself, so
 * mpThread stays set.
 */
#include "UtilitiesModule/Thread.h"

#include <system_error>

namespace UtilitiesModule
{

Thread::Thread() : mStopRequested(false) {}

Thread::~Thread()
{
    if (IsRunning())
    {
        Thread::Stop();
    }
}

void Thread::Start()
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    // A second Start while the thread object exists is ignored, even when its Run has already
    // returned but nobody has joined it yet.
    if (mpThread)
    {
        return;
    }
    {
        boost::lock_guard<boost::mutex> stopLock(mMutex);
        // Cleared before the new thread exists, so a stop left over from an earlier run cannot end
        // the new Run at once.
        mStopRequested = false;
    }
    mpThread = std::make_shared<std::thread>([this]() { Run(); });
}

void Thread::Stop()
{
    if (!IsRunning())
    {
        return;
    }
    {
        boost::lock_guard<boost::mutex> lock(mMutex);
        mStopRequested = true;
        mCondition.notify_all();
    }
    WaitEndOfEmbedeedThread();
}

bool Thread::IsRunning()
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    return static_cast<bool>(mpThread);
}

bool Thread::IsStopRequested()
{
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mStopRequested;
}

void Thread::WaitEndOfEmbedeedThread()
{
    {
        // A thread never waits for itself.
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (!mpThread || mpThread->get_id() == std::this_thread::get_id())
        {
            return;
        }
    }
    std::lock_guard<std::mutex> joinLock(mJoinMutex);
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        thread = mpThread;
    }
    if (!thread)
    {
        return; // another joiner was first
    }
    try
    {
        thread->join();
    }
    catch (const std::system_error&)
    {
        // A failed join leaves mpThread set, so IsRunning stays true.
        return;
    }
    std::lock_guard<std::mutex> lock(mThreadMutex);
    mpThread.reset();
}

void Thread::Sleep(const Milliseconds& duration)
{
    // The stop flag is read under its mutex here too: a stop requested just before
    // the wait is never missed, and never raced.
    boost::unique_lock<boost::mutex> lock(mMutex);
    if (mStopRequested || duration.count() == 0)
    {
        return;
    }
    const boost::chrono::steady_clock::time_point deadline = boost::chrono::steady_clock::now() + duration;
    // Looped because a wakeup may come without a stop; the fixed deadline keeps the whole wait at
    // duration however often it wakes.
    while (!mStopRequested)
    {
        if (mCondition.wait_until(lock, deadline) == boost::cv_status::timeout)
        {
            return;
        }
    }
}

void Thread::Sleep(unsigned short milliseconds) { Sleep(Milliseconds(milliseconds)); }

} // namespace UtilitiesModule
