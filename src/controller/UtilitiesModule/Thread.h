#ifndef UTILITIESMODULE_THREAD_H
#define UTILITIESMODULE_THREAD_H

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <memory>
#include <mutex>
#include <thread>

namespace UtilitiesModule
{

// Base of a worker thread: stop flag, interruptible sleep, join.
//
// Threads: the owner (Start, Stop, WaitEndOfEmbedeedThread) and the worker
// (Run, Sleep, IsStopRequested). mMutex guards the stop flag and is the mutex of
// mCondition; mThreadMutex guards mpThread; mJoinMutex lets one joiner at a time
// join (the others wait for it). Order: mJoinMutex, then mThreadMutex; mMutex is
// never held with another of them.
// A derived class stops its thread first thing in its destructor: the base's
// destructor runs after the derived Run is gone.
class Thread
{
public:
    // Whole milliseconds in 16 bits: 0 to 65535 ms.
    typedef boost::chrono::duration<unsigned short, boost::milli> Milliseconds;

    Thread();
    virtual ~Thread();

    virtual void Start();
    virtual void Stop();
    virtual bool IsRunning();
    virtual bool IsStopRequested();
    virtual void WaitEndOfEmbedeedThread();
    virtual void Sleep(const Milliseconds& duration);
    virtual void Sleep(unsigned short milliseconds);
    virtual void Run() = 0;

protected:
    bool mStopRequested;
    boost::mutex mMutex;
    boost::condition_variable mCondition;
    std::shared_ptr<std::thread> mpThread;

private:
    std::mutex mThreadMutex;
    std::mutex mJoinMutex;
};

} // namespace UtilitiesModule

#endif
