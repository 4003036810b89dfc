// Polls N slaves x M registers on a simulated RTU line, once through the real
// Modbus driver (bus thread, request lists, fieldbus server thread) and once with a
// bare libmodbus loop on the same kind of link, and prints throughput, latency and
// CPU time per request for both.
//
//   serialbus_bench [--slaves N] [--registers M] [--seconds S] [--baud B]
//
// The simulated slaves run in a child process, so that the CPU time measured here
// is the master's alone. Figures:
// - requests/s: answered register reads per second;
// - latency: bare loop, from the read call to the end of the inter-frame gap that
//   follows it (the driver hands an answer on only after that gap), or the call
//   alone without gap; driver, from Request() of a one-shot read to its result
//   callback on the fieldbus server thread, on an idle line (compared with the bare
//   loop) and while the cyclic polling runs (it then also waits for the exchange in
//   progress and the scheduling of the pass);
// - CPU per request: CPU time of this process divided by the answered reads.
// The bare loop keeps the same RTU inter-frame gap as the driver ("gap"), and is
// also shown without it for reference.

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
#include <mutex>
#include <numeric>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

typedef std::chrono::steady_clock Clock;

struct Options
{
    int mSlaves = 4;
    int mRegisters = 10;
    double mSeconds = 5.0;
    int mBaud = 38400;
};

struct Figures
{
    std::string mName;
    double mRequestsPerSecond = 0;
    double mMeanLatencyUs = 0;
    double mP99LatencyUs = 0;
    double mCpuPerRequestUs = 0;
    size_t mRequests = 0;
    size_t mErrors = 0;
};

double CpuSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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

// Child process: the simulated slaves until the parent closes the pipe.
pid_t StartSlaves(const Options& arOptions, std::string& arDevice)
{
    int toParent[2];
    int fromParent[2];
    if (pipe(toParent) != 0 || pipe(fromParent) != 0)
    {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0)
    {
        close(toParent[0]);
        close(fromParent[1]);
        ModbusSimulation::SimulatedSlave line;
        for (int slave = 1; slave <= arOptions.mSlaves; ++slave)
        {
            std::vector<uint16_t> values(static_cast<size_t>(arOptions.mRegisters));
            std::iota(values.begin(), values.end(), static_cast<uint16_t>(slave * 100));
            line.SetHoldingRegisters(static_cast<uint8_t>(slave), 0, values);
        }
        std::string error;
        std::string answer = line.Start(error) ? line.DevicePath() : std::string();
        answer += "\n";
        ssize_t written = write(toParent[1], answer.data(), answer.size());
        (void)written;
        char byte;
        while (read(fromParent[0], &byte, 1) > 0)
        {
        }
        line.Stop();
        _exit(0);
    }
    close(toParent[1]);
    close(fromParent[0]);
    char buffer[256] = {0};
    ssize_t n = read(toParent[0], buffer, sizeof(buffer) - 1);
    close(toParent[0]);
    arDevice = n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string();
    // The write end stays open in this process: closing it (at exit) stops the child.
    return child;
}

Figures BareLoop(const Options& arOptions, const std::string& arDevice, bool aGap)
{
    Figures figures;
    figures.mName = aGap ? "bare libmodbus loop, gap" : "bare libmodbus loop, no gap";
    modbus_t* context = modbus_new_rtu(arDevice.c_str(), arOptions.mBaud, 'N', 8, 1);
    if (context == nullptr || modbus_connect(context) != 0)
    {
        std::fprintf(stderr, "cannot open %s\n", arDevice.c_str());
        return figures;
    }
    modbus_set_response_timeout(context, 0, 500000);
    std::vector<uint16_t> registers(static_cast<size_t>(arOptions.mRegisters));
    std::vector<double> latencies;
    const int gap = ExtensionModule::ModbusLibrary::GetInterframeValueInMicros(arOptions.mBaud);
    const double cpuStart = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(arOptions.mSeconds));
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
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            ++figures.mRequests;
            figures.mErrors += read == arOptions.mRegisters ? 0 : 1;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    figures.mCpuPerRequestUs = (CpuSeconds() - cpuStart) * 1e6 / figures.mRequests;
    figures.mRequestsPerSecond = figures.mRequests / elapsed;
    Latencies(latencies, figures);
    modbus_close(context);
    modbus_free(context);
    return figures;
}

class DriverRun
{
public:
    DriverRun(const Options& arOptions, const std::string& arDevice) : mOptions(arOptions), mDevice(arDevice) {}

    Figures Run()
    {
        Figures figures;
        figures.mName = "driver, polling (+ one-shot probes)";
        ExtensionModule::FieldbusServer server(nullptr, std::weak_ptr<ConfigurationModule::IConfigurationService>());
        std::shared_ptr<ExtensionModule::ModbusDriver> driver = std::make_shared<ExtensionModule::ModbusDriver>();
        server.RegisterNewFieldbus(driver, 1);
        server.Start();
        ExtensionModule::FieldbusSettings settings(1, "SERIALBUS");
        settings.AddSetting("serialPort", mDevice);
        settings.AddSetting("baudRate", std::to_string(mOptions.mBaud));
        settings.AddSetting("dataLength", "8");
        settings.AddSetting("stopBits", "1");
        settings.AddSetting("parity", "N");
        settings.AddSetting("timeout", "0.5");
        settings.AddSetting("nbRetry", "0");
        if (driver->Initialize(settings) != ExtensionModule::NO_ERROR ||
            driver->Activate() != ExtensionModule::NO_ERROR)
        {
            std::fprintf(stderr, "driver refused the line %s\n", mDevice.c_str());
            return figures;
        }

        // One-shot reads on an idle line first.
        mIdleLatencies = Probe(*driver, 20, std::chrono::milliseconds(0));

        std::vector<std::unique_ptr<ExtensionModule::ModbusContainer>> cyclic;
        for (int slave = 1; slave <= mOptions.mSlaves; ++slave)
        {
            cyclic.push_back(Container(ExtensionModule::MODBUS_REQ_DATA_CYCLIC_READ, slave,
                                       [this](ExtensionModule::ModbusContainer* c) { Cyclic(c); }));
            cyclic.back()->AddRequestParameter(ExtensionModule::MODBUS_REQ_PARAM_DATA_PRIORITY, "1");
        }
        for (auto& container : cyclic)
        {
            driver->Request(container.get());
        }
        // Measured from the first complete round on.
        size_t warmUp = 0;
        for (int i = 0; i < 500 && warmUp < cyclic.size(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard<std::mutex> lock(mMutex);
            warmUp = mCyclicAnswers;
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            warmUp = mCyclicAnswers;
        }
        const double cpuStart = CpuSeconds();
        const Clock::time_point start = Clock::now();
        // Probes while polling: a one-shot read every 20 ms or so.
        const Clock::time_point end =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mOptions.mSeconds));
        std::vector<double> latencies;
        while (Clock::now() < end)
        {
            std::vector<double> one = Probe(*driver, 1, std::chrono::milliseconds(20));
            latencies.insert(latencies.end(), one.begin(), one.end());
        }
        for (auto& container : cyclic)
        {
            container->SetContainerRequestType(ExtensionModule::MODBUS_REQ_REMOVE);
            driver->Request(container.get());
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds() - cpuStart;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            figures.mRequests = mCyclicAnswers - warmUp + latencies.size();
            figures.mErrors = mErrors;
        }
        figures.mRequestsPerSecond = figures.mRequests / elapsed;
        figures.mCpuPerRequestUs = cpu * 1e6 / figures.mRequests;
        Latencies(latencies, figures);

        server.RemoveFieldbusDriver(1);
        driver.reset();
        server.Stop();
        return figures;
    }

    std::vector<double> mIdleLatencies;

private:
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
            const Clock::time_point sent = Clock::now();
            if (arDriver.Request(probe.get()) != ExtensionModule::NO_ERROR)
            {
                continue;
            }
            std::unique_lock<std::mutex> lock(mMutex);
            const bool answeredInTime = mProbeAnswered.wait_for(lock, std::chrono::seconds(5), [&]() { return done; });
            if (answeredInTime)
            {
                latencies.push_back(std::chrono::duration<double, std::micro>(answered - sent).count());
            }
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
    size_t mCyclicAnswers = 0;
    size_t mErrors = 0;
};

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

bool ParseOptions(int argc, char** argv, Options& arOptions)
{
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
            else
                return false;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }
    return argc % 2 == 1 && arOptions.mSlaves >= 1 && arOptions.mSlaves <= 247 && arOptions.mRegisters >= 1 &&
           arOptions.mRegisters <= 125 && arOptions.mSeconds > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: serialbus_bench [--slaves N] [--registers M] [--seconds S] [--baud B]\n");
        return 2;
    }
    std::string device;
    const pid_t child = StartSlaves(options, device);
    if (child < 0 || device.empty())
    {
        std::fprintf(stderr, "cannot start the simulated slaves\n");
        return 1;
    }
    // The driver's log lines (one per request) are not what is measured.
    LoggingModule::Logger::SetLineSink([](int, const std::string&) {});

    std::printf("serialbus_bench: %d slaves x %d registers, %.1f s per run, %d baud (pseudo-terminal, not paced)\n",
                options.mSlaves, options.mRegisters, options.mSeconds, options.mBaud);
    const Figures bare = BareLoop(options, device, true);
    const Figures bareNoGap = BareLoop(options, device, false);
    DriverRun run(options, device);
    Figures driver = run.Run();
    Figures idle;
    idle.mName = "driver, one-shot on an idle line";
    Latencies(run.mIdleLatencies, idle);
    Figures polling = driver;
    polling.mName = "driver, one-shot while polling";

    Print(bare);
    Print(bareNoGap);
    driver.mMeanLatencyUs = 0;
    Print(driver);
    Print(idle, false);
    Print(polling, false);
    std::printf("driver / bare loop with gap: requests/s %.3f, latency mean %.2f, p99 %.2f (one-shot on an idle line), "
                "CPU per request %.2f\n",
                driver.mRequestsPerSecond / bare.mRequestsPerSecond, idle.mMeanLatencyUs / bare.mMeanLatencyUs,
                idle.mP99LatencyUs / bare.mP99LatencyUs, driver.mCpuPerRequestUs / bare.mCpuPerRequestUs);
    std::fflush(stdout);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
