#ifndef TESTS_EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALBUSTESTSUPPORT_H
#define TESTS_EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALBUSTESTSUPPORT_H

#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialLine.h"
#include "ExtensionModule/FieldbusSettings.h"
#include "modbus/ModbusSlaveSimulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace SerialBusTests
{

using ModbusSimulation::RecordedFrame;
using ModbusSimulation::ToHex;

// A started simulated line; fails the test when the pseudo-terminal cannot be made.
class Line
{
public:
    Line()
    {
        std::string error;
        mStarted = mSlave.Start(error);
        EXPECT_TRUE(mStarted) << error;
    }
    ModbusSimulation::SimulatedSlave& operator*() { return mSlave; }
    ModbusSimulation::SimulatedSlave* operator->() { return &mSlave; }
    const std::string& Device() const { return mSlave.DevicePath(); }

    // Hex of every recorded frame, in arrival order.
    std::vector<std::string> Hex()
    {
        std::vector<std::string> frames;
        for (const RecordedFrame& frame : mSlave.Frames())
        {
            frames.push_back(ToHex(frame.mBytes));
        }
        return frames;
    }

private:
    ModbusSimulation::SimulatedSlave mSlave;
    bool mStarted = false;
};

// Runs a function on the simulator's thread just before each answer is written to
// the line, for as long as the hook lives: a test sees what the gateway did before
// an answer left, however slowly the machine runs. Once the destructor returned,
// the function is not running and never runs again.
class AnswerHook
{
public:
    AnswerHook(ModbusSimulation::SimulatedSlave& line, std::function<void(const RecordedFrame&)> function)
        : mLine(line), mpState(std::make_shared<State>())
    {
        mpState->mFunction = std::move(function);
        const std::shared_ptr<State> state = mpState;
        mLine.SetFrameListener([state](const RecordedFrame& frame) {
            std::lock_guard<std::mutex> lock(state->mMutex);
            if (state->mFunction && !frame.mAnswer.empty())
            {
                state->mFunction(frame);
            }
        });
    }
    ~AnswerHook()
    {
        mLine.SetFrameListener(nullptr);
        std::lock_guard<std::mutex> lock(mpState->mMutex);
        mpState->mFunction = nullptr;
    }
    AnswerHook(const AnswerHook&) = delete;
    AnswerHook& operator=(const AnswerHook&) = delete;

private:
    struct State
    {
        std::mutex mMutex; // held while the function runs
        std::function<void(const RecordedFrame&)> mFunction;
    };
    ModbusSimulation::SimulatedSlave& mLine;
    std::shared_ptr<State> mpState;
};

// Holds every answer back until Open() (or its end): what the test looks at before
// opening surely comes before the answer. The master may give up waiting meanwhile,
// as it would with a slow slave.
class AnswerGate
{
public:
    explicit AnswerGate(ModbusSimulation::SimulatedSlave& line)
        : mHook(line, [this](const RecordedFrame&) {
              std::unique_lock<std::mutex> lock(mMutex);
              mChanged.wait_for(lock, std::chrono::seconds(60), [this]() { return mOpen; });
          })
    {
    }
    ~AnswerGate() { Open(); }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    AnswerHook mHook; // last: gone before what its function uses
};

// A port name that is a symbolic link: removed and pointed at a new pseudo-terminal,
// it stands for a serial port that went away and came back under the same name.
// Remove it as soon as its pseudo-terminal is gone: the number of a closed
// pseudo-terminal is soon given to another process of the machine.
class PortName
{
public:
    explicit PortName(const std::string& arTarget)
        : mPath(::testing::TempDir() + "serialbus-port-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)))
    {
        PointAt(arTarget);
    }
    ~PortName() { Remove(); }
    PortName(const PortName&) = delete;
    PortName& operator=(const PortName&) = delete;

    void PointAt(const std::string& arTarget)
    {
        Remove();
        EXPECT_EQ(::symlink(arTarget.c_str(), mPath.c_str()), 0) << mPath;
    }
    void Remove() { ::unlink(mPath.c_str()); }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

inline ExtensionModule::FieldbusSettings Settings(const std::string& device, const std::string& baudRate = "38400",
                                                  const std::string& timeout = "0.25", const std::string& nbRetry = "0",
                                                  int identifier = 3)
{
    ExtensionModule::FieldbusSettings settings(identifier, "SERIALBUS");
    settings.AddSetting("serialPort", device);
    settings.AddSetting("baudRate", baudRate);
    settings.AddSetting("dataLength", "8");
    settings.AddSetting("stopBits", "1");
    settings.AddSetting("parity", "N");
    settings.AddSetting("timeout", timeout);
    settings.AddSetting("nbRetry", nbRetry);
    return settings;
}

// Records every result callback of the containers it made.
class Answers
{
public:
    struct Answer
    {
        ExtensionModule::ModbusContainer* mpContainer;
        ExtensionModule::eFieldbusErrorType mError;
        std::vector<unsigned char> mBytes;
    };

    std::unique_ptr<ExtensionModule::ModbusContainer> Make(
        ExtensionModule::eModbusContainerRequestType type,
        std::map<ExtensionModule::eModbusRequestParameterType, std::string> parameters)
    {
        auto container = std::make_unique<ExtensionModule::ModbusContainer>(
            type, [this](ExtensionModule::ModbusContainer* c) { Record(c); });
        for (const auto& parameter : parameters)
        {
            container->AddRequestParameter(parameter.first, parameter.second);
        }
        return container;
    }

    std::unique_ptr<ExtensionModule::ModbusContainer> Read(ExtensionModule::eModbusContainerRequestType type, int slave,
                                                           int address, int count)
    {
        return Make(type, {{ExtensionModule::MODBUS_REQ_PARAM_SLAVE_ADDRESS, std::to_string(slave)},
                           {ExtensionModule::MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(address)},
                           {ExtensionModule::MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(count)}});
    }

    void Record(ExtensionModule::ModbusContainer* container)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers.push_back(Answer{container, container->GetRequestError(), container->GetResults()});
        mChanged.notify_all();
    }

    bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&]() { return mAnswers.size() >= count; });
    }

    std::vector<Answer> All()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAnswers;
    }

    size_t CountFor(const ExtensionModule::ModbusContainer* container)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const Answer& answer : mAnswers)
        {
            count += answer.mpContainer == container ? 1 : 0;
        }
        return count;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Answer> mAnswers;
};

// Puts the process into a fixed time zone for the lifetime of the object; made
// before any thread of the test starts.
class FixedTimeZone
{
public:
    explicit FixedTimeZone(const char* zone)
    {
        const char* previous = std::getenv("TZ");
        mHadPrevious = previous != nullptr;
        if (mHadPrevious)
        {
            mPrevious = previous;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~FixedTimeZone()
    {
        if (mHadPrevious)
        {
            setenv("TZ", mPrevious.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool mHadPrevious = false;
    std::string mPrevious;
};

// 2026-03-01 11:00:00 UTC, i.e. 12:00:00 one hour ahead of UTC.
inline std::time_t MarchFirstElevenUtc() { return static_cast<std::time_t>(1772362800); }

inline double Micros(ModbusSimulation::Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// A time point of the line on the simulator's clock: both read the monotonic clock.
inline ModbusSimulation::Clock::time_point OnSimulatorClock(ExtensionModule::SerialLine::SteadyClock::time_point point)
{
    const long long nanos = boost::chrono::duration_cast<boost::chrono::nanoseconds>(point.time_since_epoch()).count();
    return ModbusSimulation::Clock::time_point(
        std::chrono::duration_cast<ModbusSimulation::Clock::duration>(std::chrono::nanoseconds(nanos)));
}

} // namespace SerialBusTests

#endif
