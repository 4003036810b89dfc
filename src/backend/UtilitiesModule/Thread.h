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

// Base of every worker thread: stop flag, interruptible sleep, join.
// Run() must loop while !IsStopRequested() and wait only with Sleep or another
// bounded wait. A derived class stops its thread first thing in its destructor.
class Thread
{
public:
    Thread();
    virtual ~Thread();

    virtual void Start();
    virtual void Stop();
    virtual bool IsRunning();
    virtual bool IsStopRequested();
    // May be called from several threads at once: the thread is joined once and
    // every caller returns after its end.
    virtual void WaitEndOfEmbedeedThread();
    virtual void Sleep(const boost::chrono::duration<double>& duration);
    virtual void Sleep(double seconds);
    virtual void Run() = 0;

protected:
    bool mStopRequested;
    boost::mutex mMutex;
    boost::condition_variable mCondition;
    std::shared_ptr<std::thread> mpThread;

private:
    bool IsCurrentThread();

    std::mutex mThreadMutex; // guards mpThread
    std::mutex mJoinMutex;   // one joiner at a time; the others wait for it
};

} // namespace UtilitiesModule

#endif
