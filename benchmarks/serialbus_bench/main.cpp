// Polls N slaves x M registers on a simulated RTU line, once through the real
// Modbus driver (bus thread, request lists, fieldbus server thread) and once with a
// bare libmodbus loop on the same kind of link, and prints throughput, latency and
// CPU time per request for both.
//
//   serialbus_bench [--slaves N] [--registers M] [--seconds S] [--baud B] [--rounds R]
//                   [--compare OTHER_BUILD]
//
// The simulated slaves run in a child process, so that the CPU time measured here
// is the master's alone. Each round runs the bare loop with the gap, then the
// driver, back to back; the figures are the medians of the rounds. Figures:
// - requests/s: answered register reads per second;
// - latency: bare loop, from the read call to the end of the inter-frame gap that
//   follows it (the driver hands an answer on only after that gap), or the call
//   alone without gap; driver, from Request() of a one-shot read to its result
//   callback on the fieldbus server thread, on an idle line (compared with the bare
//   loop) and while the cyclic polling runs (it then also waits for the exchange in
//   progress and the scheduling of the pass);
// - CPU per request: CPU time of this process divided by the answered reads. For the
//   driver it includes this program's own thread sending a one-shot probe every
//   20 ms; the split by thread (with the context switches per read, which dominate
//   on a machine where a wake-up is dear) shows the driver's threads alone.
// The bare loop keeps the same RTU inter-frame gap as the driver ("gap"), and is
// also shown without it for reference.
//
// --compare OTHER_BUILD also runs OTHER_BUILD's serialbus_bench (same options, one
// round each, alternated with this build's rounds) and prints both builds' figures
// and their ratios side by side.

#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusDriver.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusLibrary.h"
#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"
#include "modbus/ModbusSlaveSimulator.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

typedef std::chrono::steady_clock Clock;

// Command-line settings with their defaults. ParseOptions overwrites them and then checks the
// bounds: 1 to 247 slaves, 1 to 125 registers, more than 0 seconds and at least one round. An
// empty mCompare means no second build is run.
struct Options
{
    int mSlaves = 32;
    int mRegisters = 20;
    double mSeconds = 5.0;
    int mBaud = 19200;
    int mRounds = 3;
    std::string mCompare;
};

// Results of one measured run. mName is printed first on the line, and ParseOtherOutput recognises
// another build's lines by that prefix. A mean latency of 0 means no latency was measured, and
// Print then leaves the latency line out.
struct Figures
{
    std::string mName;
    double mRequestsPerSecond = 0;
    double mMeanLatencyUs = 0;
    double mP99LatencyUs = 0;
    double mCpuPerRequestUs = 0;
    // BareLoop counts every read here, failed or not, and counts failures again in mErrors. The
    // driver run counts cyclic answers after warm-up plus the answered probes.
    size_t mRequests = 0;
    size_t mErrors = 0;
};

// CPU time and context switches of one thread of this process.
struct ThreadUse
{
    double mCpuSeconds = 0;
    long mVoluntary = 0;
    long mInvoluntary = 0;
};

// Keyed by the kernel thread id, which is also the folder name under /proc/self/task.
typedef std::map<pid_t, ThreadUse> ThreadUses;

// Per read: CPU microseconds, voluntary and involuntary context switches.
struct ThreadFigures
{
    double mCpuUs = 0;
    double mVoluntary = 0;
    double mInvoluntary = 0;
};

// CPU time of the whole process, summed over all its threads. For the driver this covers the bus
// thread, the fieldbus server thread and the probing thread together.
double CpuSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Kernel thread id through gettid. It matches the /proc/self/task folder names, which
// std::this_thread::get_id does not.
pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Searches for "\n" + key + ":". The leading newline stops "voluntary_ctxt_switches" from matching
// inside "nonvoluntary_ctxt_switches". atol skips the tab after the colon, so
// "\nvoluntary_ctxt_switches:\t42" gives 42. A missing key gives 0.
long StatusField(const std::string& arStatus, const char* apKey)
{
    const std::string key = std::string("\n") + apKey + ":";
    const size_t at = arStatus.find(key);
    return at == std::string::npos ? 0 : std::atol(arStatus.c_str() + at + key.size());
}

// Takes a snapshot of every thread of this process. If the task directory cannot be opened, the
// map is empty and PerRead then returns zeros. A thread whose files cannot be read, for example
// one that exits during the scan, is left out.
ThreadUses ReadThreadUses()
{
    ThreadUses uses;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
    {
        return uses;
    }
    while (struct dirent* entry = readdir(tasks))
    {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream schedstat(folder + "/schedstat");
        std::ifstream status(folder + "/status");
        unsigned long long runNs = 0;
        // The first field of schedstat is the time the thread has spent running, in nanoseconds.
        if (!(schedstat >> runNs) || !status)
        {
            continue;
        }
        std::stringstream text;
        text << status.rdbuf();
        ThreadUse use;
        use.mCpuSeconds = static_cast<double>(runNs) / 1e9;
        use.mVoluntary = StatusField(text.str(), "voluntary_ctxt_switches");
        use.mInvoluntary = StatusField(text.str(), "nonvoluntary_ctxt_switches");
        uses[static_cast<pid_t>(std::atol(entry->d_name))] = use;
    }
    closedir(tasks);
    return uses;
}

// Divides the difference between two snapshots of one thread by the number of reads. If the thread
// is missing from the later snapshot, or there are no reads, all figures are 0. A thread missing
// only from the earlier snapshot is counted from zero. Example: 0.5 s more CPU over 10000 reads
// gives 50 us per read.
ThreadFigures PerRead(const ThreadUses& arBefore, const ThreadUses& arAfter, pid_t aThread, size_t aReads)
{
    ThreadFigures figures;
    const auto before = arBefore.find(aThread);
    const auto after = arAfter.find(aThread);
    if (after == arAfter.end() || aReads == 0)
    {
        return figures;
    }
    const ThreadUse start = before == arBefore.end() ? ThreadUse() : before->second;
    const double reads = static_cast<double>(aReads);
    figures.mCpuUs = (after->second.mCpuSeconds - start.mCpuSeconds) * 1e6 / reads;
    figures.mVoluntary = static_cast<double>(after->second.mVoluntary - start.mVoluntary) / reads;
    figures.mInvoluntary = static_cast<double>(after->second.mInvoluntary - start.mInvoluntary) / reads;
    return figures;
}

// Sorts the caller's vector in place. An empty vector leaves both figures at 0. The p99 index is
// floor(n * 0.99), capped at n - 1: for n = 1000 it is element 990, and for n = 20 it is element
// 19, the maximum.
void Latencies(std::vector<double>& arMicros, Figures& arFigures)
{
    if (arMicros.empty())
    {
        return;
    }
    std::sort(arMicros.begin(), arMicros.end());
    arFigures.mMeanLatencyUs = std::accumulate(arMicros.begin(), arMicros.end(), 0.0) / arMicros.size();
    arFigures.mP99LatencyUs = arMicros[std::min(arMicros.size() - 1, static_cast<size_t>(arMicros.size() * 0.99))];
}

// Takes the values by value, so the caller's order is kept. An even count averages the two middle
// values, so {1, 3, 5, 7} gives 4. An empty vector gives 0.
double Median(std::vector<double> aValues)
{
    if (aValues.empty())
    {
        return 0;
    }
    std::sort(aValues.begin(), aValues.end());
    const size_t middle = aValues.size() / 2;
    return aValues.size() % 2 == 1 ? aValues[middle] : (aValues[middle - 1] + aValues[middle]) / 2;
}

// Child process: the simulated slaves until the parent closes the pipe.
pid_t StartSlaves(const Options& arOptions, std::string& arDevice)
{
    // toParent carries the device path, as one line, from child to parent. fromParent carries no
    // data: the parent closing its end is the signal for the child to stop.
    int toParent[2];
    int fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0)
    {
        return -1;
    }
    // A failed fork returns -1, the same as a failed pipe, and main reports that it cannot start
    // the slaves.
    const pid_t child = fork();
    if (child == 0)
    {
        close(toParent[0]);
        // The child must close its copy of the write end. Otherwise its own read below could never
        // see end of file, and the child would never stop.
        close(fromParent[1]);
        ModbusSimulation::SimulatedSlave line;
        for (int slave = 1; slave <= arOptions.mSlaves; ++slave)
        {
            std::vector<uint16_t> values(static_cast<size_t>(arOptions.mRegisters));
            // Slave s gets the values s*100, s*100+1 and so on. With 20 registers, slave 3 holds
            // 300 to 319 from address 0.
            std::iota(values.begin(), values.end(), static_cast<uint16_t>(slave * 100));
            line.SetHoldingRegisters(static_cast<uint8_t>(slave), 0, values);
        }
        std::string error;
        // If the line cannot start, only "\n" is sent. The parent then gets an empty device and
        // main gives up.
        std::string answer = line.Start(error) ? line.DevicePath() : std::string();
        answer += "\n";
        ssize_t written = write(toParent[1], answer.data(), answer.size());
        (void)written;
        char byte;
        // Blocks until every write end is closed, that is, until the parent closes its end or
        // exits.
        while (read(fromParent[0], &byte, 1) > 0)
        {
        }
        line.Stop();
        // _exit leaves out the atexit handlers, the static destructors and the flushing of stdio
        // buffers that were copied from the parent.
        _exit(0);
    }
    // The parent closes the ends it does not use. If the child dies before writing, the read below
    // then returns instead of blocking.
    close(toParent[1]);
    close(fromParent[0]);
    char buffer[256] = {0};
    // A single read of at most 255 bytes. n - 1 drops the newline the child appended.
    ssize_t n = read(toParent[0], buffer, sizeof(buffer) - 1);
    close(toParent[0]);
    arDevice = n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string();
    // The write end stays open in this process: closing it (at exit) stops the child.
    return child;
}

// Reference run: one libmodbus RTU context reads every slave in turn until mSeconds have passed.
// If the device cannot be opened, it returns the named figures with zero requests.
Figures BareLoop(const Options& arOptions, const std::string& arDevice, bool aGap, ThreadFigures* apThread = nullptr)
{
    Figures figures;
    figures.mName = aGap ? "bare libmodbus loop, gap" : "bare libmodbus loop, no gap";
    modbus_t* context = modbus_new_rtu(arDevice.c_str(), arOptions.mBaud, 'N', 8, 1);
    if (context == nullptr || modbus_connect(context) != 0)
    {
        std::fprintf(stderr, "cannot open %s\n", arDevice.c_str());
        return figures;
    }
    // The response timeout is 500 ms, the same as the driver's "timeout" setting of 0.5 in
    // DriverRun.
    modbus_set_response_timeout(context, 0, 500000);
    std::vector<uint16_t> registers(static_cast<size_t>(arOptions.mRegisters));
    std::vector<double> latencies;
    // The gap comes from the driver's own library helper for this baud rate, so both sides wait
    // the same time after each exchange.
    const int gap = ExtensionModule::ModbusLibrary::GetInterframeValueInMicros(arOptions.mBaud);
    const ThreadUses usesStart = ReadThreadUses();
    const double cpuStart = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(arOptions.mSeconds));
    // The time is checked only after a full pass over all slaves, so a run can go past mSeconds by
    // up to one pass. elapsed is measured afterwards, which keeps the rate right.
    while (Clock::now() < end)
    {
        for (int slave = 1; slave <= arOptions.mSlaves; ++slave)
        {
            modbus_set_slave(context, slave);
            const Clock::time_point before = Clock::now();
            const int read = modbus_read_registers(context, 0, arOptions.mRegisters, registers.data());
            if (aGap)
            {
                std::this_thread::sleep_for(std::chrono::microseconds(gap));
            }
            // With aGap, the latency includes the sleep.
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            ++figures.mRequests;
            // A read is good only if exactly mRegisters registers come back. Anything else,
            // including -1, counts as an error.
            figures.mErrors += read == arOptions.mRegisters ? 0 : 1;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    figures.mCpuPerRequestUs = (CpuSeconds() - cpuStart) * 1e6 / figures.mRequests;
    if (apThread != nullptr)
    {
        *apThread = PerRead(usesStart, ReadThreadUses(), ThisThread(), figures.mRequests);
    }
    figures.mRequestsPerSecond = figures.mRequests / elapsed;
    Latencies(latencies, figures);
    modbus_close(context);
    modbus_free(context);
    return figures;
}

// Run fills mPolling and mIdle. All three thread figures are divided by the read count of
// mPolling.
struct DriverFigures
{
    Figures mPolling; // throughput, CPU, and the one-shot latency while polling
    Figures mIdle;    // one-shot latency on an idle line
    ThreadFigures mBusThread;
    ThreadFigures mServerThread;
    ThreadFigures mProbeThread;
};

// A fresh instance is made for each round, so the counters start at zero. mMutex guards
// mCyclicAnswers, mErrors and each probe's done flag. The result callbacks write them and Run and
// Probe read them.
class DriverRun
{
public:
    DriverRun(const Options& arOptions, const std::string& arDevice) : mOptions(arOptions), mDevice(arDevice) {}

    DriverFigures Run()
    {
        DriverFigures result;
        Figures& figures = result.mPolling;
        figures.mName = "driver, polling (+ one-shot probes)";
        result.mIdle.mName = "driver, one-shot on an idle line";
        ExtensionModule::FieldbusServer server(nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>());
        std::shared_ptr<ExtensionModule::ModbusDriver> driver = std::make_shared<ExtensionModule::ModbusDriver>();
        // The driver is registered under fieldbus id 1. The settings below use the same id, and
        // the driver is removed under it at the end.
        server.RegisterNewFieldbus(driver, 1);
        server.Start();
        ExtensionModule::FieldbusSettings settings(1, "SERIALBUS");
        settings.AddSetting("serialPort", mDevice);
        settings.AddSetting("baudRate", std::to_string(mOptions.mBaud));
        settings.AddSetting("dataLength", "8");
        settings.AddSetting("stopBits", "1");
        settings.AddSetting("parity", "N");
        settings.AddSetting("timeout", "0.5");
        // With no retries, a failed read is counted once instead of being tried again.
        settings.AddSetting("nbRetry", "0");
        if (driver->Initialize(settings) != ExtensionModule::NO_ERROR ||
            driver->Activate() != ExtensionModule::NO_ERROR)
        {
            std::fprintf(stderr, "driver refused the line %s\n", mDevice.c_str());
            return result;
        }

        // One-shot reads on an idle line first.
        std::vector<double> idle = Probe(*driver, 20, std::chrono::milliseconds(0));
        Latencies(idle, result.mIdle);

        std::vector<std::unique_ptr<ExtensionModule::ModbusContainer>> cyclic;
        for (int slave = 1; slave <= mOptions.mSlaves; ++slave)
        {
            // One cyclic container per slave. Every answer, good or bad, goes through Cyclic.
            cyclic.push_back(Container(ExtensionModule::MODBUS_REQ_DATA_CYCLIC_READ, slave,
                                       [this](ExtensionModule::ModbusContainer* c) { Cyclic(c); }));
            cyclic.back()->AddRequestParameter(ExtensionModule::MODBUS_REQ_PARAM_DATA_PRIORITY, "1");
        }
        for (auto& container : cyclic)
        {
            // The containers stay owned by cyclic. They are withdrawn with MODBUS_REQ_REMOVE
            // before Run returns and the vector is destroyed.
            driver->Request(container.get());
        }
        // Measured from the first complete round on.
        size_t warmUp = 0;
        // Waits in 2 ms steps, at most 500 of them (about 1 s), until there are as many answers as
        // containers.
        for (int i = 0; i < 500 && warmUp < cyclic.size(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(mMutex);
            warmUp = mCyclicAnswers;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Read again under the lock so that the baseline is the count at the moment the window
            // opens, even if the wait above gave up.
            warmUp = mCyclicAnswers;
        }
        const ThreadUses usesStart = ReadThreadUses();
        const double cpuStart = CpuSeconds();
        const Clock::time_point start = Clock::now();
        // Probes while polling: a one-shot read every 20 ms or so.
        const Clock::time_point end =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mOptions.mSeconds));
        std::vector<double> latencies;
        // Each Probe call sends one read of slave 1 and then sleeps 20 ms. The end is checked only
        // between probes.
        while (Clock::now() < end)
        {
            std::vector<double> one = Probe(*driver, 1, std::chrono::milliseconds(20));
            latencies.insert(latencies.end(), one.begin(), one.end());
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuStart;
        // The snapshot is taken before the cyclic reads are withdrawn, so the teardown stays
        // outside the window.
        const ThreadUses usesEnd = ReadThreadUses();
        for (auto& container : cyclic)
        {
            // Each container is withdrawn by sending it again with its type changed to
            // MODBUS_REQ_REMOVE.
            container->SetContainerRequestType(ExtensionModule::MODBUS_REQ_REMOVE);
            driver->Request(container.get());
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Counted after the removals, so cyclic answers that arrive between the end of the
            // window and this point are included. latencies holds only the answered probes.
            // mErrors has counted since construction, so it also covers the idle probes and the
            // warm-up.
            figures.mRequests = mCyclicAnswers - warmUp + latencies.size();
            figures.mErrors = mErrors;
        }
        figures.mRequestsPerSecond = figures.mRequests / elapsed;
        figures.mCpuPerRequestUs = cpu * 1e6 / figures.mRequests;
        Latencies(latencies, figures);

        // The threads of the window: this one (probes), the fieldbus server's (it
        // runs the result callbacks) and the bus thread (the one left).
        const pid_t self = ThisThread();
        result.mProbeThread = PerRead(usesStart, usesEnd, self, figures.mRequests);
        // mServerThread is the thread that last ran Cyclic. If no cyclic answer came, it is 0, and
        // PerRead returns zeros.
        result.mServerThread = PerRead(usesStart, usesEnd, mServerThread.load(), figures.mRequests);
        // A thread qualifies if it is in both snapshots and is neither this one nor the server's.
        // If several qualify, the last in the map's ascending id order is kept.
        for (const auto& entry : usesEnd)
        {
            if (entry.first != self && entry.first != mServerThread.load() && usesStart.count(entry.first) != 0)
            {
                result.mBusThread = PerRead(usesStart, usesEnd, entry.first, figures.mRequests);
            }
        }

        // Order of teardown: the driver leaves the server, this reference to it is dropped, and
        // only then is the server stopped.
        server.RemoveFieldbusDriver(1);
        driver.reset();
        server.Stop();
        return result;
    }

private:
    // Builds a read of mRegisters registers from address 0 of aSlave. The type decides whether it
    // is cyclic or one-shot, and the callback receives the result.
    std::unique_ptr<ExtensionModule::ModbusContainer> Container(
        ExtensionModule::eModbusContainerRequestType aType, int aSlave,
        ExtensionModule::ModbusContainer::ResultProcessingCallback aCallback)
    {
        auto container = std::make_unique<ExtensionModule::ModbusContainer>(aType, aCallback);
        container->AddRequestParameter(ExtensionModule::MODBUS_REQ_PARAM_SLAVE_ADDRESS, std::to_string(aSlave));
        container->AddRequestParameter(ExtensionModule::MODBUS_REQ_PARAM_DATA_ADDRESS, "0");
        container->AddRequestParameter(ExtensionModule::MODBUS_REQ_PARAM_DATA_LENGTH,
                                       std::to_string(mOptions.mRegisters));
        return container;
    }

    void Cyclic(ExtensionModule::ModbusContainer* apContainer)
    {
        // Written on every answer without the mutex. It is atomic because Run reads it from
        // another thread.
        mServerThread = ThisThread();
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCyclicAnswers;
        mErrors += apContainer->GetRequestError() == ExtensionModule::NO_ERROR ? 0 : 1;
    }

    // aCount one-shot reads, one after the other, each followed by aPause.
    std::vector<double> Probe(ExtensionModule::ModbusDriver& arDriver, int aCount, std::chrono::milliseconds aPause)
    {
        std::vector<double> latencies;
        for (int i = 0; i < aCount; ++i)
        {
            // done and answered live in this frame and the callback captures them by reference.
            // Both are written under mMutex, and the wait below reads them under mMutex.
            bool done = false;
            Clock::time_point answered;
            std::unique_ptr<ExtensionModule::ModbusContainer> probe =
                Container(ExtensionModule::MODBUS_REQ_DATA_INSTANTANEOUS_READ, 1 + i % mOptions.mSlaves,
                          [&](ExtensionModule::ModbusContainer* c) {
                              std::lock_guard<std::mutex> lock(mMutex);
                              answered = Clock::now();
                              done = true;
                              mErrors += c->GetRequestError() == ExtensionModule::NO_ERROR ? 0 : 1;
                              mProbeAnswered.notify_all();
                          });
            // The clock starts before Request, so the latency includes the driver's queueing and
            // the wait for the line.
            const Clock::time_point sent = Clock::now();
            if (arDriver.Request(probe.get()) != ExtensionModule::NO_ERROR)
            {
                // A refused request records nothing and also leaves out the pause.
                continue;
            }
            std::unique_lock<std::mutex> lock(mMutex);
            // Waits at most 5 s. The predicate covers a callback that has already run before the
            // wait begins, and it also covers spurious wake-ups.
            const bool answeredInTime = mProbeAnswered.wait_for(lock, std::chrono::seconds(5), [&]() { return done; });
            if (answeredInTime)
            {
                latencies.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
            }
            // The lock is released before calling the driver again and sleeping, so other
            // callbacks can take the mutex in the meantime.
            lock.unlock();
            if (!answeredInTime || probe->GetRequestError() != ExtensionModule::NO_ERROR)
            {
                // Still pending: withdraw it before it goes.
                probe->SetContainerRequestType(ExtensionModule::MODBUS_REQ_REMOVE);
                arDriver.Request(probe.get());
            }
            std::this_thread::sleep_for(aPause);
        }
        return latencies;
    }

    Options mOptions;
    std::string mDevice;
    std::mutex mMutex;
    std::condition_variable mProbeAnswered;
    // Total cyclic answers since construction. Run subtracts the warm-up count from it.
    size_t mCyclicAnswers = 0;
    // Failed results of both cyclic reads and probes.
    size_t mErrors = 0;
    std::atomic<pid_t> mServerThread{0};
};

// One round's figures, of this build or of another build's program.
struct Round
{
    Figures mBare;
    Figures mDriver;
    Figures mIdle;
    // The bare loop's own thread, the one that runs BareLoop.
    ThreadFigures mBareThread;
    ThreadFigures mBusThread;
    ThreadFigures mServerThread;
    ThreadFigures mProbeThread;
};

// Medians of the rounds, field by field.
Round MedianRound(const std::vector<Round>& arRounds)
{
    Round median;
    if (arRounds.empty())
    {
        return median;
    }
    // Median of one double field over all rounds.
    auto of = [&](std::function<double(const Round&)> aField) {
        std::vector<double> values;
        for (const Round& round : arRounds)
        {
            values.push_back(aField(round));
        }
        return Median(values);
    };
    // The name is copied from the first round. The four rates and latencies become medians, but
    // requests and errors are summed, so the printed counts are totals over all rounds.
    auto figures = [&](Figures Round::*aMember) {
        Figures result = arRounds.front().*aMember;
        result.mRequestsPerSecond = of([&](const Round& r) { return (r.*aMember).mRequestsPerSecond; });
        result.mMeanLatencyUs = of([&](const Round& r) { return (r.*aMember).mMeanLatencyUs; });
        result.mP99LatencyUs = of([&](const Round& r) { return (r.*aMember).mP99LatencyUs; });
        result.mCpuPerRequestUs = of([&](const Round& r) { return (r.*aMember).mCpuPerRequestUs; });
        result.mRequests = 0;
        result.mErrors = 0;
        for (const Round& round : arRounds)
        {
            result.mRequests += (round.*aMember).mRequests;
            result.mErrors += (round.*aMember).mErrors;
        }
        return result;
    };
    auto threads = [&](ThreadFigures Round::*aMember) {
        ThreadFigures result;
        result.mCpuUs = of([&](const Round& r) { return (r.*aMember).mCpuUs; });
        result.mVoluntary = of([&](const Round& r) { return (r.*aMember).mVoluntary; });
        result.mInvoluntary = of([&](const Round& r) { return (r.*aMember).mInvoluntary; });
        return result;
    };
    median.mBare = figures(&Round::mBare);
    median.mDriver = figures(&Round::mDriver);
    median.mIdle = figures(&Round::mIdle);
    median.mBareThread = threads(&Round::mBareThread);
    median.mBusThread = threads(&Round::mBusThread);
    median.mServerThread = threads(&Round::mServerThread);
    median.mProbeThread = threads(&Round::mProbeThread);
    return median;
}

// The two ratios the driver is judged by, of one round.
double CpuRatio(const Round& arRound)
{
    // Gives 0 instead of dividing when the bare figure is 0.
    return arRound.mBare.mCpuPerRequestUs > 0 ? arRound.mDriver.mCpuPerRequestUs / arRound.mBare.mCpuPerRequestUs : 0;
}

double RateRatio(const Round& arRound)
{
    return arRound.mBare.mRequestsPerSecond > 0 ? arRound.mDriver.mRequestsPerSecond / arRound.mBare.mRequestsPerSecond
                                                : 0;
}

// Median of the per-round ratios, which can differ from the ratio of medians. Driver 10 over bare
// 5 and driver 30 over bare 10 give ratios 2 and 3, so the median is 2.5. The medians, 20 and 7.5,
// would give 2.67.
double MedianOf(const std::vector<Round>& arRounds, double (*aRatio)(const Round&))
{
    std::vector<double> values;
    for (const Round& round : arRounds)
    {
        values.push_back(aRatio(round));
    }
    return Median(values);
}

// The figures another build's serialbus_bench printed (the lines this program prints too).
bool ParseOtherOutput(const std::string& arText, Round& arRound)
{
    // Lines are recognised by the names Print writes. The latency line that follows the "gap"
    // throughput line goes to mBare through last. The driver's latency comes from the "while
    // polling" line. The "no gap" line and its latency are skipped.
    std::istringstream lines(arText);
    std::string line;
    bool bare = false;
    bool driver = false;
    Figures* last = nullptr;
    while (std::getline(lines, line))
    {
        double rate = 0;
        double cpu = 0;
        double mean = 0;
        double p99 = 0;
        Figures* target = nullptr;
        // rfind with position 0 is a starts-with test.
        if (line.rfind("bare libmodbus loop, gap", 0) == 0)
        {
            target = &arRound.mBare;
            bare = true;
        }
        else if (line.rfind("bare libmodbus loop, no gap", 0) == 0)
        {
            last = nullptr;
            continue;
        }
        else if (line.rfind("driver, polling", 0) == 0)
        {
            target = &arRound.mDriver;
            driver = true;
        }
        else if (line.rfind("driver, one-shot on an idle line", 0) == 0)
        {
            // The whitespace in the sscanf format matches any run of spaces, so the two spaces
            // Print puts before "p99" still match.
            if (std::sscanf(line.c_str() + line.find("latency"), "latency mean %lf us p99 %lf us", &mean, &p99) == 2)
            {
                arRound.mIdle.mMeanLatencyUs = mean;
                arRound.mIdle.mP99LatencyUs = p99;
            }
            continue;
        }
        else if (line.rfind("driver, one-shot while polling", 0) == 0)
        {
            if (std::sscanf(line.c_str() + line.find("latency"), "latency mean %lf us p99 %lf us", &mean, &p99) == 2)
            {
                arRound.mDriver.mMeanLatencyUs = mean;
                arRound.mDriver.mP99LatencyUs = p99;
            }
            continue;
        }
        else if (last != nullptr && line.find("latency mean") != std::string::npos)
        {
            if (std::sscanf(line.c_str() + line.find("latency"), "latency mean %lf us p99 %lf us", &mean, &p99) == 2)
            {
                last->mMeanLatencyUs = mean;
                last->mP99LatencyUs = p99;
            }
            last = nullptr;
            continue;
        }
        if (target == nullptr)
        {
            continue;
        }
        // Digits are searched for from column 40 on, past the name that Print pads with %-40s, so
        // a digit inside a name is not taken. Example: "bare libmodbus loop, gap", padding, then
        // "1234.5 req/s  CPU   56.7 us/req".
        const size_t numbers = line.find_first_of("0123456789", 40);
        if (numbers == std::string::npos ||
            std::sscanf(line.c_str() + numbers, "%lf req/s CPU %lf us/req", &rate, &cpu) != 2)
        {
            // A known throughput line without the expected figures fails the whole parse.
            return false;
        }
        target->mRequestsPerSecond = rate;
        target->mCpuPerRequestUs = cpu;
        last = target == &arRound.mBare ? target : nullptr;
    }
    return bare && driver;
}

bool RunOtherBuild(const Options& arOptions, Round& arRound)
{
    // The path is built the same way main checks it with access before any round starts.
    const std::string program = arOptions.mCompare + "/benchmarks/serialbus_bench/serialbus_bench";
    std::ostringstream command;
    // --rounds and --compare are not passed on. The other program uses its own default rounds and
    // runs no comparison of its own.
    command << "'" << program << "' --slaves " << arOptions.mSlaves << " --registers " << arOptions.mRegisters
            << " --seconds " << arOptions.mSeconds << " --baud " << arOptions.mBaud;
    FILE* pipe = popen(command.str().c_str(), "r");
    if (pipe == nullptr)
    {
        return false;
    }
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
    {
        text += buffer;
    }
    const int status = pclose(pipe);
    // The other build counts only if it exits with status 0 and its output has both a bare line
    // with the gap and a driver polling line.
    return status == 0 && ParseOtherOutput(text, arRound);
}

// Prints up to two lines: throughput, then latency if the mean is above 0. Without throughput, the
// name moves to the latency line. This is why main zeroes the driver copy's mean, so that only its
// throughput line is printed.
void Print(const Figures& arFigures, bool aWithThroughput = true)
{
    if (aWithThroughput)
    {
        std::printf("%-40s %8.1f req/s  CPU %6.1f us/req  (%zu reads, %zu errors)\n", arFigures.mName.c_str(),
                    arFigures.mRequestsPerSecond, arFigures.mCpuPerRequestUs, arFigures.mRequests, arFigures.mErrors);
    }
    if (arFigures.mMeanLatencyUs > 0)
    {
        std::printf("%-40s latency mean %8.1f us  p99 %8.1f us\n", aWithThroughput ? "" : arFigures.mName.c_str(),
                    arFigures.mMeanLatencyUs, arFigures.mP99LatencyUs);
    }
}

void PrintThread(const char* apName, const ThreadFigures& arFigures)
{
    std::printf("    %-36s %6.1f us  %5.2f voluntary  %5.2f involuntary\n", apName, arFigures.mCpuUs,
                arFigures.mVoluntary, arFigures.mInvoluntary);
}

void PrintComparison(const std::string& arOther, const std::vector<Round>& arThis, const std::vector<Round>& arOthers)
{
    const Round mine = MedianRound(arThis);
    const Round other = MedianRound(arOthers);
    // Gives 0 when the other build's figure is 0.
    auto ratio = [](double aMine, double aOther) { return aOther > 0 ? aMine / aOther : 0.0; };
    std::printf("\nside by side with %s (%zu rounds each, alternated; medians):\n", arOther.c_str(), arOthers.size());
    std::printf("  %-44s %12s %12s %10s\n", "", "this build", "other build", "this/other");
    auto row = [&](const char* apName, double aMine, double aOther, const char* apUnit) {
        std::printf("  %-44s %9.1f %-2s %9.1f %-2s %10.2f\n", apName, aMine, apUnit, aOther, apUnit,
                    ratio(aMine, aOther));
    };
    row("driver, CPU per read", mine.mDriver.mCpuPerRequestUs, other.mDriver.mCpuPerRequestUs, "us");
    row("driver, reads per second", mine.mDriver.mRequestsPerSecond, other.mDriver.mRequestsPerSecond, "/s");
    row("bare loop with gap, CPU per read", mine.mBare.mCpuPerRequestUs, other.mBare.mCpuPerRequestUs, "us");
    row("bare loop with gap, reads per second", mine.mBare.mRequestsPerSecond, other.mBare.mRequestsPerSecond, "/s");
    row("one-shot on an idle line, mean latency", mine.mIdle.mMeanLatencyUs, other.mIdle.mMeanLatencyUs, "us");
    row("one-shot while polling, mean latency", mine.mDriver.mMeanLatencyUs, other.mDriver.mMeanLatencyUs, "us");
    // The last two rows are medians of the per-round ratios, taken for each build separately, as
    // in MedianOf.
    std::printf("  %-44s %12.2f %12.2f\n", "driver / bare loop, CPU per read", MedianOf(arThis, CpuRatio),
                MedianOf(arOthers, CpuRatio));
    std::printf("  %-44s %12.3f %12.3f\n", "driver / bare loop, reads per second", MedianOf(arThis, RateRatio),
                MedianOf(arOthers, RateRatio));
}

bool ParseOptions(int argc, char** argv, Options& arOptions)
{
    // Options come in key and value pairs. A key without a value ends the loop, and the argc % 2
    // check below then rejects it.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        try
        {
            if (key == "--slaves")
                arOptions.mSlaves = std::stoi(value);
            else if (key == "--registers")
                arOptions.mRegisters = std::stoi(value);
            else if (key == "--seconds")
                arOptions.mSeconds = std::stod(value);
            else if (key == "--baud")
                arOptions.mBaud = std::stoi(value);
            else if (key == "--rounds")
                arOptions.mRounds = std::stoi(value);
            else if (key == "--compare")
                arOptions.mCompare = value;
            else
                return false;
        }
        catch (const std::exception&)
        {
            // std::stoi and std::stod throw when the text does not start with a number. The option
            // line is then rejected.
            return false;
        }
    }
    // 1 to 247 is the range of Modbus unicast slave addresses, and 125 is the most registers one
    // Modbus read can return. The baud rate is not checked.
    return argc % 2 == 1 && arOptions.mSlaves >= 1 && arOptions.mSlaves <= 247 && arOptions.mRegisters >= 1 &&
           arOptions.mRegisters <= 125 && arOptions.mSeconds > 0 && arOptions.mRounds >= 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: serialbus_bench [--slaves N] [--registers M] [--seconds S] [--baud B] "
                             "[--rounds R] [--compare OTHER_BUILD]\n");
        return 2;
    }
    // The other build's program is checked before the slaves start, so a wrong path fails at once.
    if (!options.mCompare.empty() &&
        access((options.mCompare + "/benchmarks/serialbus_bench/serialbus_bench").c_str(), X_OK) != 0)
    {
        std::fprintf(stderr, "no benchmarks/serialbus_bench/serialbus_bench in %s: build it first\n",
                     options.mCompare.c_str());
        return 2;
    }
    std::string device;
    // One child process with one simulated line serves every round of both measurements.
    const pid_t child = StartSlaves(options, device);
    if (child < 0 || device.empty())
    {
        std::fprintf(stderr, "cannot start the simulated slaves\n");
        return 1;
    }
    // The driver's log lines (one per request) are not what is measured.
    LoggingModule::Logger::SetLineSink([](int, const std::string&) {});

    std::printf("serialbus_bench: %d slaves x %d registers, %.1f s per run, %d baud (pseudo-terminal, not paced), "
                "medians of %d rounds\n",
                options.mSlaves, options.mRegisters, options.mSeconds, options.mBaud, options.mRounds);
    // Flushed so the header comes out first, even when stdout is a pipe, for example when this
    // program runs as the other build under --compare.
    std::fflush(stdout);
    // Run only once, outside the rounds. It is printed for reference and takes no part in the
    // ratios.
    const Figures bareNoGap = BareLoop(options, device, false);
    std::vector<Round> rounds;
    std::vector<Round> others;
    for (int round = 0; round < options.mRounds; ++round)
    {
        Round figures;
        figures.mBare = BareLoop(options, device, true, &figures.mBareThread);
        DriverRun run(options, device);
        DriverFigures driver = run.Run();
        figures.mDriver = driver.mPolling;
        figures.mIdle = driver.mIdle;
        figures.mBusThread = driver.mBusThread;
        figures.mServerThread = driver.mServerThread;
        figures.mProbeThread = driver.mProbeThread;
        rounds.push_back(figures);
        // The other build runs right after each of this build's rounds, so the two alternate under
        // the same conditions.
        if (!options.mCompare.empty())
        {
            Round other;
            if (!RunOtherBuild(options, other))
            {
                std::fprintf(stderr, "the serialbus_bench of %s failed or printed no figures\n",
                             options.mCompare.c_str());
                return 1;
            }
            others.push_back(other);
        }
    }
    const Round median = MedianRound(rounds);
    // A copy renamed so that the driver's one-shot latency while polling prints under its own
    // name.
    Figures polling = median.mDriver;
    polling.mName = "driver, one-shot while polling";
    Figures driver = median.mDriver;
    // With the mean zeroed, Print shows only this copy's throughput line. The latency goes with
    // the renamed copy above.
    driver.mMeanLatencyUs = 0;

    Print(median.mBare);
    Print(bareNoGap);
    Print(driver);
    Print(median.mIdle, false);
    Print(polling, false);
    // The latency ratios compare the one-shot read on an idle line with the bare loop with gap.
    // The rate and CPU ratios are medians of the per-round ratios.
    std::printf("driver / bare loop with gap: requests/s %.3f, latency mean %.2f, p99 %.2f (one-shot on an idle line), "
                "CPU per request %.2f\n",
                MedianOf(rounds, RateRatio), median.mIdle.mMeanLatencyUs / median.mBare.mMeanLatencyUs,
                median.mIdle.mP99LatencyUs / median.mBare.mP99LatencyUs, MedianOf(rounds, CpuRatio));
    std::printf("  CPU per read by thread, with context switches per read:\n");
    PrintThread("bare loop with gap", median.mBareThread);
    PrintThread("driver: bus thread", median.mBusThread);
    PrintThread("driver: fieldbus server thread", median.mServerThread);
    PrintThread("this program's probes (one every 20 ms)", median.mProbeThread);
    if (!options.mCompare.empty())
    {
        PrintComparison(options.mCompare, rounds, others);
    }
    std::fflush(stdout);
    // Stops the child and reaps it. The parent's write end of the pipe would also close when the
    // process exits.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
