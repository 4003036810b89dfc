/*
 * Runs the derived class's Run on one std::thread and lets other threads stop it. A stop flag and
 * a condition variable under mMutex make Sleep wake early. mThreadMutex guards the thread handle,
 * and mJoinMutex lets only one caller at a time join it. Start does nothing while a handle is
 * held. Stop raises the flag, wakes any sleeper and joins, then the handle is reset so Start can
 * launch a new thread.
 */
#include "UtilitiesModule/Thread.h"

namespace UtilitiesModule
{

namespace
{
// Longer waits are capped so the deadline arithmetic cannot overflow.
const double gscMaxSleepSeconds = 10.0 * 365 * 24 * 3600;
} // namespace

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
    if (mpThread)
    {
        return;
    }
    {
        boost::lock_guard<boost::mutex> stopLock(mMutex);
        // Cleared before the new thread exists, so a new Run does not see the flag left by an
        // earlier Stop.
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

bool Thread::IsCurrentThread()
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    return mpThread && mpThread->get_id() == std::this_thread::get_id();
}

void Thread::WaitEndOfEmbedeedThread()
{
    // A thread never waits for itself.
    if (IsCurrentThread())
    {
        return;
    }
    std::lock_guard<std::mutex> joinLock(mJoinMutex);
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        thread = mpThread;
    }
    // A joiner that waited on mJoinMutex while another caller joined and reset the handle returns
    // here.
    if (!thread)
    {
        return;
    }
    try
    {
        thread->join();
    }
    catch (...)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mpThread == thread)
    {
        mpThread.reset();
    }
}

void Thread::Sleep(const boost::chrono::duration<double>& duration)
{
    boost::unique_lock<boost::mutex> lock(mMutex);
    double seconds = duration.count();
    // The negated test also turns away NaN, zero and negative waits without reading the clock.
    if (mStopRequested || !(seconds > 0.0))
    {
        return;
    }
    if (seconds > gscMaxSleepSeconds)
    {
        seconds = gscMaxSleepSeconds;
    }
    const boost::chrono::steady_clock::time_point deadline =
        boost::chrono::steady_clock::now() +
        boost::chrono::duration_cast<boost::chrono::steady_clock::duration>(boost::chrono::duration<double>(seconds));
    // Loops over spurious wakeups. A Stop between the flag test and the wait cannot be missed,
    // since both happen under mMutex.
    while (!mStopRequested)
    {
        if (mCondition.wait_until(lock, deadline) == boost::cv_status::timeout)
        {
            break;
        }
    }
}

void Thread::Sleep(double seconds) { Sleep(boost::chrono::duration<double>(seconds)); }

} // namespace UtilitiesModule
