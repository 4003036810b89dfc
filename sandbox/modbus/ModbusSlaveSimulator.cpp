/*
 * Simulates one or more Modbus RTU slaves behind a pseudo-terminal, so a driver under test can
 * open mDevicePath and talk to it as it would to a serial line. Start opens the pty pair and a
 * stop pipe, then runs Run on its own thread. Run gathers bytes and cuts them into frames, by
 * expected length or by silence, and passes each frame to HandleFrame. HandleFrame picks the
 * addressed slave and queues an answer from BuildAnswer, which SendDueAnswers writes once it is
 * due, whole or byte by byte. Register tables, behaviours and recorded frames are shared with the
 * test thread under mMutex, while mOutgoing is used here only from Run's thread.
 */
#include "modbus/ModbusSlaveSimulator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace ModbusSimulation
{

namespace
{
// A frame whose length cannot be told from its header ends with this much silence.
const std::chrono::microseconds gscSilenceUnknownFrame(3000);
// An incomplete frame is given up after this much silence.
const std::chrono::microseconds gscSilenceIncompleteFrame(100000);
// Function codes beyond the standard reads and writes whose frame length ExpectedLength knows.
// BuildAnswer has no case for them, so an addressed slave answers them with exception 1. Only the
// time broadcast is echoed, and only by a slave with mAnswerBroadcast.
const uint8_t gscTimeSynchroFunction = 0x41;
const uint8_t gscUserBlockSetupFunction = 0x43;
const uint8_t gscUserBlockReadFunction = 0x44;
const uint8_t gscUserBlockWriteFunction = 0x45;
const uint8_t gscDeviceIdentificationFunction = 0x2B;

// Slave, function with its high bit set, then the code and the CRC: for example, slave 5, function
// 3 and code 2 give 05 83 02 followed by two CRC bytes.
std::vector<uint8_t> ExceptionAnswer(uint8_t aSlave, uint8_t aFunction, uint8_t aCode)
{
    return WithCrc({aSlave, static_cast<uint8_t>(aFunction | 0x80), aCode});
}

// The echo of a write (functions 6 and 16): its first six bytes, with the faults asked for.
std::vector<uint8_t> Echo(const std::vector<uint8_t>& arRequest, const SlaveBehaviour& arBehaviour)
{
    // Slave, function, register word and value or count word of the request; the caller appends
    // the CRC.
    std::vector<uint8_t> echo(arRequest.begin(), arRequest.begin() + 6);
    // A negative setting keeps the request's bytes. A value of 0-65535 overwrites the register
    // word (bytes 2-3) or the value/count word (bytes 4-5), high byte first: for example,
    // mEchoValue 0x1234 puts 0x12 and 0x34 into bytes 4 and 5.
    const int32_t words[2] = {arBehaviour.mEchoRegister, arBehaviour.mEchoValue};
    for (size_t i = 0; i < 2; ++i)
    {
        if (words[i] >= 0)
        {
            echo[2 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
            echo[3 + 2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        }
    }
    return echo;
}

// A register read (functions 3 and 4) that covers one of the slave's silent registers.
bool ReadsSilentRegister(const std::vector<uint8_t>& arFrame, const SlaveBehaviour& arBehaviour)
{
    // Only functions 3 and 4 with at least the address and count bytes are checked; no silent
    // registers means never silent.
    if (arBehaviour.mSilentRegisters.empty() || arFrame.size() < 6 || (arFrame[1] != 3 && arFrame[1] != 4))
    {
        return false;
    }
    const uint32_t first = static_cast<uint32_t>((arFrame[2] << 8) | arFrame[3]);
    const uint32_t count = static_cast<uint32_t>((arFrame[4] << 8) | arFrame[5]);
    // lower_bound gives the smallest silent register at or above first, and the read covers it if
    // it lies below first + count. With silent {10}, a read from 8 of 3 registers covers 8-10 and
    // hits it (10 < 11), while a count of 2 does not. The sum is done in 32 bits, so it does not
    // wrap at 0xFFFF.
    const auto silent = arBehaviour.mSilentRegisters.lower_bound(static_cast<uint16_t>(first));
    return silent != arBehaviour.mSilentRegisters.end() && *silent < first + count;
}

// Resets the descriptor to -1, so a second Stop, or the destructor after Stop, closes nothing
// twice.
void CloseFd(int& arFd)
{
    if (arFd >= 0)
    {
        ::close(arFd);
        arFd = -1;
    }
}

// Fixture keys are decimal register numbers. std::stoul throws on text without digits, and any
// trailing characters or a value above 65535 are rejected here. LoadFixture turns each of these
// into arError.
uint16_t ParseAddress(const std::string& arText)
{
    size_t used = 0;
    unsigned long value = std::stoul(arText, &used, 10);
    if (used != arText.size() || value > 0xFFFF)
    {
        throw std::runtime_error("bad register address '" + arText + "'");
    }
    return static_cast<uint16_t>(value);
}

// Accepts one integer or an array of integers; the array fills consecutive registers from the
// key's address. An empty array writes nothing, and non-integers such as 1.5 are rejected.
std::vector<uint16_t> ParseValues(const nlohmann::json& arValue)
{
    std::vector<uint16_t> values;
    auto one = [](const nlohmann::json& v) {
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 0xFFFF)
        {
            throw std::runtime_error("register values are integers 0-65535");
        }
        return static_cast<uint16_t>(v.get<long long>());
    };
    if (arValue.is_array())
    {
        for (const auto& v : arValue)
        {
            values.push_back(one(v));
        }
    }
    else
    {
        values.push_back(one(arValue));
    }
    return values;
}

// A missing key gives aDefault; a key that is present must be numeric, either an integer or a
// floating-point number.
double Number(const nlohmann::json& arObject, const char* apKey, double aDefault)
{
    auto it = arObject.find(apKey);
    if (it == arObject.end())
    {
        return aDefault;
    }
    if (!it->is_number())
    {
        throw std::runtime_error(std::string("'") + apKey + "' must be a number");
    }
    return it->get<double>();
}

// The returned function takes seconds since Start (see BuildAnswer). A missing kind means
// constant. A sine is base + amplitude·sin(2πt/period): with base 100, amplitude 10 and a 60 s
// period it gives 110 at t = 15. A counter is base + rate·t.
ValueFunction MakeFunction(const nlohmann::json& arSpec)
{
    const std::string kind = arSpec.value("kind", std::string("constant"));
    const double base = Number(arSpec, "base", 0.0);
    if (kind == "constant")
    {
        return [base](double) { return base; };
    }
    if (kind == "sine")
    {
        const double amplitude = Number(arSpec, "amplitude", 0.0);
        const double period = Number(arSpec, "periodSec", 60.0);
        // Written as a negation so that zero and negative periods both fail, which keeps the sine
        // free of a division by zero.
        if (!(period > 0.0))
        {
            throw std::runtime_error("'periodSec' must be positive");
        }
        return [base, amplitude, period](double t) { return base + amplitude * std::sin(2.0 * M_PI * t / period); };
    }
    if (kind == "counter")
    {
        const double rate = Number(arSpec, "ratePerSec", 1.0);
        return [base, rate](double t) { return base + rate * t; };
    }
    throw std::runtime_error("unknown kind '" + kind + "'");
}
} // namespace

// The Modbus RTU CRC-16, computed bit by bit from 0xFFFF with the reflected polynomial 0xA001. Run
// over a whole frame including its own CRC bytes, it yields 0, which is how HandleFrame and Run
// test validity.
uint16_t Crc16(const uint8_t* apData, size_t aLength)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < aLength; ++i)
    {
        crc ^= apData[i];
        for (int bit = 0; bit < 8; ++bit)
        {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Low byte first, as Modbus RTU sends it. The frame is taken by value so a caller's temporary is
// extended in place.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> aFrame)
{
    const uint16_t crc = Crc16(aFrame.data(), aFrame.size());
    aFrame.push_back(static_cast<uint8_t>(crc & 0xFF));
    aFrame.push_back(static_cast<uint8_t>(crc >> 8));
    return aFrame;
}

// Uppercase bytes separated by single spaces, for example {0x01, 0x03, 0x0A} becomes "01 03 0A".
// Empty input gives an empty string. The four-char buffer holds two digits and the terminator.
std::string ToHex(const std::vector<uint8_t>& arBytes)
{
    std::string text;
    char byte[4];
    for (size_t i = 0; i < arBytes.size(); ++i)
    {
        std::snprintf(byte, sizeof(byte), "%02X", arBytes[i]);
        if (i != 0)
        {
            text += ' ';
        }
        text += byte;
    }
    return text;
}

// Big-endian word at aIndex, or 0 when the frame is too short; in 01 03 00 0A, index 2 gives
// 0x000A.
uint16_t RecordedFrame::Word(size_t aIndex) const
{
    if (mBytes.size() < aIndex + 2)
    {
        return 0;
    }
    return static_cast<uint16_t>((mBytes[aIndex] << 8) | mBytes[aIndex + 1]);
}

// -1 marks each descriptor closed for CloseFd.
SimulatedSlave::SimulatedSlave() : mMasterFd(-1), mSlaveFd(-1), mStopPipe{-1, -1} {}

// Stopping here joins the thread before the members it uses are destroyed.
SimulatedSlave::~SimulatedSlave() { Stop(); }

bool SimulatedSlave::Start(std::string& arError)
{
    // While the thread runs, a second Start changes nothing. After Stop the thread is no longer
    // joinable, so a fresh pty is opened.
    if (mThread.joinable())
    {
        return true;
    }
    struct termios raw;
    std::memset(&raw, 0, sizeof(raw));
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    // openpty writes the slave device's path here, and it becomes mDevicePath.
    char name[128] = {0};
    // Raw from the start: an echoing line discipline would send our answers back to us.
    if (::openpty(&mMasterFd, &mSlaveFd, name, &raw, nullptr) != 0)
    {
        arError = std::string("openpty failed: ") + std::strerror(errno);
        return false;
    }
    // The slave end stays open here too, so the master end never sees a hang-up
    // while the driver closes and reopens the device.
    ::fcntl(mMasterFd, F_SETFL, ::fcntl(mMasterFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(mMasterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(mSlaveFd, F_SETFD, FD_CLOEXEC);
    // The read end wakes Run's ppoll. Non-blocking keeps Stop's single-byte write from ever
    // blocking.
    if (::pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        arError = std::string("pipe failed: ") + std::strerror(errno);
        // The pty is closed again, so a failed Start leaves every descriptor at -1 for a retry.
        CloseFd(mMasterFd);
        CloseFd(mSlaveFd);
        return false;
    }
    mDevicePath = name;
    // Time zero for dynamic register values; it is set before the thread exists, so Run sees it.
    mStartTime = Clock::now();
    mThread = std::thread([this]() { Run(); });
    return true;
}

// The byte makes the stop pipe readable, which Run checks before anything else and then returns.
// Descriptors are closed only after the join, so Run never polls a closed descriptor.
void SimulatedSlave::Stop()
{
    if (mThread.joinable())
    {
        const char stop = 's';
        ssize_t written = ::write(mStopPipe[1], &stop, 1);
        (void)written;
        mThread.join();
    }
    CloseFd(mStopPipe[0]);
    CloseFd(mStopPipe[1]);
    CloseFd(mMasterFd);
    CloseFd(mSlaveFd);
}

// operator[] creates an empty slave with a default behaviour only when the address is new; an
// existing slave is left as it is.
void SimulatedSlave::AddSlave(uint8_t aAddress)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSlaves[aAddress];
}

// Creates the slave if needed and overwrites existing values. Addresses wrap through the uint16_t
// cast, so two values from 65535 land on 65535 and 0.
void SimulatedSlave::SetHoldingRegisters(uint8_t aSlave, uint16_t aAddress, const std::vector<uint16_t>& arValues)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Slave& slave = mSlaves[aSlave];
    for (size_t i = 0; i < arValues.size(); ++i)
    {
        slave.mHolding[static_cast<uint16_t>(aAddress + i)] = arValues[i];
    }
}

void SimulatedSlave::SetInputRegisters(uint8_t aSlave, uint16_t aAddress, const std::vector<uint16_t>& arValues)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Slave& slave = mSlaves[aSlave];
    for (size_t i = 0; i < arValues.size(); ++i)
    {
        slave.mInput[static_cast<uint16_t>(aAddress + i)] = arValues[i];
    }
}

// Looks only at the static holding table: dynamic registers and slaves or registers that don't
// exist give false.
bool SimulatedSlave::GetHoldingRegister(uint8_t aSlave, uint16_t aAddress, uint16_t& arValue)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto slave = mSlaves.find(aSlave);
    if (slave == mSlaves.end())
    {
        return false;
    }
    auto it = slave->second.mHolding.find(aAddress);
    if (it == slave->second.mHolding.end())
    {
        return false;
    }
    arValue = it->second;
    return true;
}

// Replaces the whole behaviour and creates the slave if it is new.
void SimulatedSlave::SetBehaviour(uint8_t aSlave, const SlaveBehaviour& arBehaviour)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSlaves[aSlave].mBehaviour = arBehaviour;
}

// An unknown slave gets a default-constructed behaviour; the result is a copy taken under the
// lock.
SlaveBehaviour SimulatedSlave::GetBehaviour(uint8_t aSlave)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto slave = mSlaves.find(aSlave);
    return slave == mSlaves.end() ? SlaveBehaviour() : slave->second.mBehaviour;
}

void SimulatedSlave::SetDynamicValue(uint8_t aSlave, uint16_t aAddress, uint16_t aWords, ValueFunction aFunction,
                                     bool aInputRegister)
{
    // Word counts outside 1-4 and empty functions are ignored without error.
    if (aWords == 0 || aWords > 4 || !aFunction)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    Slave& slave = mSlaves[aSlave];
    auto& registers = aInputRegister ? slave.mDynamicInput : slave.mDynamicHolding;
    // One shared function serves every word. Each entry keeps its index, so ReadRegister can take
    // its 16-bit slice, most significant word at aAddress.
    auto function = std::make_shared<ValueFunction>(std::move(aFunction));
    for (uint16_t i = 0; i < aWords; ++i)
    {
        DynamicRegister entry;
        entry.mpFunction = function;
        entry.mWords = aWords;
        entry.mIndex = i;
        registers[static_cast<uint16_t>(aAddress + i)] = entry;
    }
}

// Slaves are applied one by one as they are read, so those before a failing entry stay applied.
// Parse errors, missing keys, wrong JSON types and range checks all reach the catch and return
// false with arError.
bool SimulatedSlave::LoadFixture(const std::string& arJsonText, std::string& arError)
{
    try
    {
        const nlohmann::json fixture = nlohmann::json::parse(arJsonText);
        const nlohmann::json& slaves = fixture.at("slaves");
        if (!slaves.is_array())
        {
            throw std::runtime_error("'slaves' must be an array");
        }
        for (const auto& entry : slaves)
        {
            const long long address = entry.at("address").get<long long>();
            // Addresses 1-247 are the unit addresses Modbus allows; 0 is the broadcast address,
            // which HandleFrame treats apart.
            if (address < 1 || address > 247)
            {
                throw std::runtime_error("slave address must be 1-247");
            }
            const uint8_t slave = static_cast<uint8_t>(address);
            AddSlave(slave);
            // Each table is an object mapping a decimal start address to a value or an array of
            // values.
            for (const char* table : {"holding", "input"})
            {
                auto it = entry.find(table);
                if (it == entry.end())
                {
                    continue;
                }
                for (auto reg = it->begin(); reg != it->end(); ++reg)
                {
                    const uint16_t start = ParseAddress(reg.key());
                    const std::vector<uint16_t> values = ParseValues(reg.value());
                    if (std::string(table) == "holding")
                    {
                        SetHoldingRegisters(slave, start, values);
                    }
                    else
                    {
                        SetInputRegisters(slave, start, values);
                    }
                }
            }
            // An array of specs, each with register, optional words (default 1), optional input
            // flag and the function fields read by MakeFunction.
            auto dynamic = entry.find("dynamic");
            if (dynamic != entry.end())
            {
                for (const auto& spec : *dynamic)
                {
                    const long long reg = spec.at("register").get<long long>();
                    const long long words = spec.value("words", 1LL);
                    if (reg < 0 || reg > 0xFFFF || words < 1 || words > 4)
                    {
                        throw std::runtime_error("dynamic register out of range");
                    }
                    SetDynamicValue(slave, static_cast<uint16_t>(reg), static_cast<uint16_t>(words), MakeFunction(spec),
                                    spec.value("input", false));
                }
            }
            // Built fresh, so any key that is left out takes its default and replaces a behaviour
            // set earlier for this slave.
            SlaveBehaviour behaviour;
            behaviour.mSilent = entry.value("silent", false);
            const long long exception = entry.value("exception", 0LL);
            if (exception < 0 || exception > 255)
            {
                throw std::runtime_error("exception code must be 0-255");
            }
            behaviour.mExceptionCode = static_cast<uint8_t>(exception);
            const long long delay = entry.value("delayMs", 0LL);
            if (delay < 0)
            {
                throw std::runtime_error("delayMs must not be negative");
            }
            behaviour.mDelay = std::chrono::milliseconds(delay);
            behaviour.mBadChecksum = entry.value("badChecksum", false);
            behaviour.mAnswerTwice = entry.value("answerTwice", false);
            behaviour.mAnswerBroadcast = entry.value("answerBroadcast", false);
            behaviour.mKeepLateAnswers = entry.value("keepLateAnswers", false);
            // -1 leaves the echoed words as they came in the request.
            const long long echoRegister = entry.value("echoRegister", -1LL);
            const long long echoValue = entry.value("echoValue", -1LL);
            if (echoRegister < -1 || echoRegister > 0xFFFF || echoValue < -1 || echoValue > 0xFFFF)
            {
                throw std::runtime_error("echoRegister and echoValue must be -1 (none) or 0-65535");
            }
            behaviour.mEchoRegister = static_cast<int32_t>(echoRegister);
            behaviour.mEchoValue = static_cast<int32_t>(echoValue);
            // Overrides the byte count of read answers; BuildAnswer pads or cuts the data to
            // match.
            const long long announced = entry.value("announceBytes", 0LL);
            if (announced < 0 || announced > 250)
            {
                throw std::runtime_error("announceBytes must be 0-250");
            }
            behaviour.mAnnouncedBytes = static_cast<uint8_t>(announced);
            const long long drip = entry.value("dripMs", 0LL);
            if (drip < 0)
            {
                throw std::runtime_error("dripMs must not be negative");
            }
            behaviour.mDrip = std::chrono::milliseconds(drip);
            const long long repeat = entry.value("repeatMs", 0LL);
            if (repeat < 0)
            {
                throw std::runtime_error("repeatMs must not be negative");
            }
            behaviour.mRepeat = std::chrono::milliseconds(repeat);
            // Takes a single register number or an array, parsed like register values.
            if (const auto silent = entry.find("silentRegisters"); silent != entry.end())
            {
                for (const uint16_t reg : ParseValues(*silent))
                {
                    behaviour.mSilentRegisters.insert(reg);
                }
            }
            SetBehaviour(slave, behaviour);
        }
        return true;
    }
    catch (const std::exception& e)
    {
        arError = e.what();
        return false;
    }
}

// Copy under the lock, so the caller gets a consistent snapshot while the simulator keeps
// recording.
std::vector<RecordedFrame> SimulatedSlave::Frames()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
}

void SimulatedSlave::ClearFrames()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrames.clear();
}

bool SimulatedSlave::WaitForFrames(size_t aCount, std::chrono::milliseconds aTimeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts every recorded frame, including those from before the call, so callers wanting only
    // new frames clear first. The predicate form covers frames already there and spurious wakeups;
    // the result is false on timeout.
    return mFramesChanged.wait_for(lock, aTimeout, [&]() { return mFrames.size() >= aCount; });
}

void SimulatedSlave::SetFrameListener(std::function<void(const RecordedFrame&)> aListener)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Record calls it on the simulator thread outside the lock, so it may call Frames or
    // ClearFrames without deadlock.
    mFrameListener = std::move(aListener);
}

// Total frame length including the CRC, or 0 when the function is unknown or the header giving the
// length hasn't arrived. For function 16 with byte count 4 in byte 6, the length is 9 + 4 = 13:
// slave, function, two address bytes, two count bytes, the byte count, four data bytes and two CRC
// bytes.
size_t SimulatedSlave::ExpectedLength(const std::vector<uint8_t>& arBuffer)
{
    if (arBuffer.size() < 2)
    {
        return 0;
    }
    switch (arBuffer[1])
    {
    case 3:
    case 4:
    case 6:
    case gscUserBlockReadFunction: return 8;
    case 16: return arBuffer.size() < 7 ? 0 : 9 + static_cast<size_t>(arBuffer[6]);
    case gscTimeSynchroFunction: return 10;
    case gscUserBlockSetupFunction:
    // Byte 5 holds a word count, so the data takes twice that many bytes after the 6-byte header
    // and before the CRC.
    case gscUserBlockWriteFunction: return arBuffer.size() < 6 ? 0 : 8 + 2 * static_cast<size_t>(arBuffer[5]);
    case gscDeviceIdentificationFunction: return 7;
    default: return 0;
    }
}

// A dynamic entry wins over the static table. Its value is rounded to nearest, negative or NaN
// becomes 0, and anything at or above 2^(16·words) becomes the largest value. The word for mIndex
// is then taken: 70000 over two words is 0x00011170, so index 0 (shift 16) gives 0x0001 and index
// 1 gives 0x1170.
bool SimulatedSlave::ReadRegister(Slave& arSlave, bool aInput, uint16_t aAddress, double aSeconds, uint16_t& arValue)
{
    auto& dynamic = aInput ? arSlave.mDynamicInput : arSlave.mDynamicHolding;
    auto d = dynamic.find(aAddress);
    if (d != dynamic.end())
    {
        double value = std::floor((*d->second.mpFunction)(aSeconds) + 0.5);
        if (!(value >= 0.0))
        {
            value = 0.0;
        }
        const double limit = std::ldexp(1.0, 16 * d->second.mWords);
        const uint64_t whole = value >= limit ? static_cast<uint64_t>(limit - 1) : static_cast<uint64_t>(value);
        const unsigned shift = 16u * (d->second.mWords - 1u - d->second.mIndex);
        arValue = static_cast<uint16_t>(whole >> shift);
        return true;
    }
    auto& table = aInput ? arSlave.mInput : arSlave.mHolding;
    auto it = table.find(aAddress);
    if (it == table.end())
    {
        return false;
    }
    arValue = it->second;
    return true;
}

// arRequest has its CRC already stripped. A configured exception code overrides every function,
// even valid requests.
std::vector<uint8_t> SimulatedSlave::BuildAnswer(const std::vector<uint8_t>& arRequest, Slave& arSlave)
{
    const uint8_t slave = arRequest[0];
    const uint8_t function = arRequest[1];
    if (arSlave.mBehaviour.mExceptionCode != 0)
    {
        return ExceptionAnswer(slave, function, arSlave.mBehaviour.mExceptionCode);
    }
    auto word = [&](size_t index) { return static_cast<uint16_t>((arRequest[index] << 8) | arRequest[index + 1]); };
    // Seconds since Start, fed to the dynamic register functions.
    const double seconds = std::chrono::duration<double>(Clock::now() - mStartTime).count();
    switch (function)
    {
    case 3:
    case 4:
    {
        const uint16_t address = word(2);
        const uint16_t count = word(4);
        // 125 is the Modbus limit for one register read; 3 is illegal data value.
        if (count < 1 || count > 125)
        {
            return ExceptionAnswer(slave, function, 3);
        }
        std::vector<uint8_t> answer{slave, function, static_cast<uint8_t>(2 * count)};
        for (uint16_t i = 0; i < count; ++i)
        {
            uint16_t value = 0;
            if (!ReadRegister(arSlave, function == 4, static_cast<uint16_t>(address + i), seconds, value))
            {
                // An unknown register anywhere in the range fails the whole read with illegal data
                // address (2).
                return ExceptionAnswer(slave, function, 2);
            }
            answer.push_back(static_cast<uint8_t>(value >> 8));
            answer.push_back(static_cast<uint8_t>(value & 0xFF));
        }
        // The announced count replaces the real one and the data is resized to it. Reading 2
        // registers (4 bytes) with announceBytes 6 sends count 6 and appends two zero bytes; with
        // 2 it cuts off the second register.
        if (arSlave.mBehaviour.mAnnouncedBytes != 0)
        {
            answer[2] = arSlave.mBehaviour.mAnnouncedBytes;
            answer.resize(3 + static_cast<size_t>(answer[2]), 0);
        }
        return WithCrc(answer);
    }
    case 6:
    {
        const uint16_t address = word(2);
        // Only existing static holding registers are writable; dynamic entries are neither written
        // nor consulted here.
        auto it = arSlave.mHolding.find(address);
        if (it == arSlave.mHolding.end())
        {
            return ExceptionAnswer(slave, function, 2);
        }
        it->second = word(4);
        return WithCrc(Echo(arRequest, arSlave.mBehaviour));
    }
    case 16:
    {
        const uint16_t address = word(2);
        const uint16_t count = word(4);
        // 123 is the Modbus limit for one multiple write, and the byte count must equal twice the
        // register count.
        if (count < 1 || count > 123 || arRequest[6] != 2 * count)
        {
            return ExceptionAnswer(slave, function, 3);
        }
        // Every address is checked before any is written, so a rejected write leaves the table
        // unchanged.
        for (uint16_t i = 0; i < count; ++i)
        {
            if (arSlave.mHolding.count(static_cast<uint16_t>(address + i)) == 0)
            {
                return ExceptionAnswer(slave, function, 2);
            }
        }
        for (uint16_t i = 0; i < count; ++i)
        {
            arSlave.mHolding[static_cast<uint16_t>(address + i)] = word(7 + 2 * i);
        }
        return WithCrc(Echo(arRequest, arSlave.mBehaviour));
    }
    // Any other function, including the extra codes ExpectedLength sizes, gets illegal function
    // (1).
    default: return ExceptionAnswer(slave, function, 1);
    }
}

// The frame is stored and waiters are woken under the lock; the listener runs after it is
// released, on a copy of its function.
void SimulatedSlave::Record(RecordedFrame& arFrame)
{
    std::function<void(const RecordedFrame&)> listener;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mFrames.push_back(arFrame);
        listener = mFrameListener;
        mFramesChanged.notify_all();
    }
    if (listener)
    {
        listener(arFrame);
    }
}

void SimulatedSlave::HandleFrame(RecordedFrame& arFrame)
{
    // An answer already due when the next frame is read (both read at once by a late
    // simulator thread) had been sent by the slave; one still waiting for its delay is
    // dropped, the master having given up on it, unless the slave keeps late answers.
    SendDueAnswers();
    // Answers still waiting on a delay are recorded without mAnswer and then dropped. Kept
    // answers, which include every repeat, stay queued and go out later.
    for (auto waiting = mOutgoing.begin(); waiting != mOutgoing.end();)
    {
        if (waiting->mSent == 0 && !waiting->mKept)
        {
            Record(waiting->mFrame);
            waiting = mOutgoing.erase(waiting);
        }
        else
        {
            ++waiting;
        }
    }
    const std::vector<uint8_t>& bytes = arFrame.mBytes;
    // A valid frame's CRC over all its bytes is 0; fewer than four bytes can't hold an address, a
    // function and a CRC.
    arFrame.mChecksumValid = bytes.size() >= 4 && Crc16(bytes.data(), bytes.size()) == 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto slave = mSlaves.end();
        // Of the broadcasts (address 0), only a valid time synchronisation can get an answer. All
        // others find no slave and are only recorded.
        const bool timeBroadcast = arFrame.mChecksumValid && bytes[0] == 0 && bytes[1] == gscTimeSynchroFunction;
        if (arFrame.mChecksumValid && bytes[0] != 0)
        {
            slave = mSlaves.find(bytes[0]);
        }
        else if (timeBroadcast)
        {
            // A faulty slave that answers the broadcast (the first one that does).
            slave = std::find_if(mSlaves.begin(), mSlaves.end(), [](const std::pair<const uint8_t, Slave>& s) {
                return s.second.mBehaviour.mAnswerBroadcast;
            });
        }
        // A slave still dripping an answer hears nothing else.
        const bool busy =
            slave != mSlaves.end() && std::any_of(mOutgoing.begin(), mOutgoing.end(), [&slave](const Outgoing& o) {
                return o.mSent != 0 && o.mFrame.Slave() == slave->first;
            });
        // Silent slaves, busy slaves, unknown addresses, bad checksums and reads of silent
        // registers all fall through to Record with no answer.
        if (slave != mSlaves.end() && !slave->second.mBehaviour.mSilent && !busy &&
            !ReadsSilentRegister(bytes, slave->second.mBehaviour))
        {
            const SlaveBehaviour& behaviour = slave->second.mBehaviour;
            // The request without its two CRC bytes.
            std::vector<uint8_t> request(bytes.begin(), bytes.end() - 2);
            Outgoing answer;
            if (timeBroadcast)
            {
                // Its own address in front of the broadcast it heard.
                request[0] = slave->first;
                answer.mBytes = WithCrc(request);
            }
            else
            {
                answer.mBytes = BuildAnswer(request, slave->second);
            }
            if (behaviour.mBadChecksum && !answer.mBytes.empty())
            {
                // Flips the CRC's high byte. Because doubling follows, both copies of a doubled
                // answer carry the bad CRC.
                answer.mBytes.back() ^= 0xFF;
            }
            if (behaviour.mAnswerTwice)
            {
                // One write: the second copy is on the line as soon as the first.
                const std::vector<uint8_t> once = answer.mBytes;
                answer.mBytes.insert(answer.mBytes.end(), once.begin(), once.end());
            }
            // The answer carries the request frame and records it once it starts going out, so the
            // request is recorded once, with its answer.
            answer.mFrame = arFrame;
            answer.mDue = Clock::now() + behaviour.mDelay;
            answer.mDrip = behaviour.mDrip;
            answer.mKept = behaviour.mKeepLateAnswers;
            // A repeat is a second copy mRepeat after the first, kept even if the master moves on
            // and marked mRepeated so its frame is not recorded again. With delayMs 50 and
            // repeatMs 200, copies go out about 50 ms and 250 ms after the request.
            if (behaviour.mRepeat.count() != 0)
            {
                Outgoing again = answer;
                again.mDue += behaviour.mRepeat;
                again.mKept = true;
                again.mRepeated = true;
                mOutgoing.push_back(std::move(answer));
                mOutgoing.push_back(std::move(again));
                return;
            }
            mOutgoing.push_back(std::move(answer));
            return;
        }
    }
    Record(arFrame);
}

// Writes every answer whose time has come and returns the earliest due time of those left, or
// time_point::max when none are.
Clock::time_point SimulatedSlave::SendDueAnswers()
{
    Clock::time_point next = Clock::time_point::max();
    for (auto answer = mOutgoing.begin(); answer != mOutgoing.end();)
    {
        if (Clock::now() < answer->mDue)
        {
            next = std::min(next, answer->mDue);
            ++answer;
            continue;
        }
        // Only on the first write of a non-repeat answer; a dripped answer has mSent non-zero
        // afterwards, so it is recorded once.
        if (answer->mSent == 0 && !answer->mRepeated)
        {
            // Stamped and recorded before writing: the master cannot have the answer any
            // earlier, and whoever got the answer finds its frame recorded.
            answer->mFrame.mAnswered = Clock::now();
            answer->mFrame.mAnswer = answer->mBytes;
            Record(answer->mFrame);
        }
        // Without drip the whole answer goes in one write; with drip one byte goes per round. A
        // 7-byte answer with dripMs 10 then leaves at 0, 10, …, 60 ms after it falls due.
        const size_t end = answer->mDrip.count() == 0 ? answer->mBytes.size() : answer->mSent + 1;
        while (answer->mSent < end)
        {
            // mMasterFd is non-blocking: a full pty gives EAGAIN, so this thread sleeps briefly
            // and retries. Any other error counts the answer as sent, and it is dropped.
            const ssize_t n = ::write(mMasterFd, answer->mBytes.data() + answer->mSent, end - answer->mSent);
            if (n > 0)
            {
                answer->mSent += static_cast<size_t>(n);
            }
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
            {
                answer->mSent = answer->mBytes.size();
                break;
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        if (answer->mSent >= answer->mBytes.size())
        {
            answer = mOutgoing.erase(answer);
            continue;
        }
        // The next byte of a dripped answer falls due one drip interval later.
        answer->mDue += answer->mDrip;
        next = std::min(next, answer->mDue);
        ++answer;
    }
    return next;
}

void SimulatedSlave::Run()
{
    std::vector<uint8_t> buffer;
    Clock::time_point bufferArrival;
    Clock::time_point lastByte;
    uint8_t chunk[512];

    for (;;)
    {
        // Wait for bytes, the stop pipe, an answer falling due or the silence that ends
        // a frame.
        Clock::time_point wakeAt = SendDueAnswers();
        if (!buffer.empty())
        {
            const size_t expected = ExpectedLength(buffer);
            // A buffer waiting on silence wakes 3 ms after its last byte when its length is
            // unknown, and 100 ms after when its length is known but not all of it has arrived.
            wakeAt = std::min(wakeAt, lastByte + (expected == 0 ? gscSilenceUnknownFrame : gscSilenceIncompleteFrame));
        }
        struct timespec timeout;
        struct timespec* pTimeout = nullptr;
        if (wakeAt != Clock::time_point::max())
        {
            // ppoll needs a relative timeout; a deadline already past becomes zero, so ppoll
            // returns at once.
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - Clock::now());
            if (left.count() < 0)
            {
                left = std::chrono::nanoseconds(0);
            }
            timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
            pTimeout = &timeout;
        }
        struct pollfd fds[2] = {{mMasterFd, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, pTimeout, nullptr);
        if (ready < 0 && errno != EINTR)
        {
            return;
        }
        // The stop pipe is checked before any read, so Stop ends the loop even while bytes keep
        // coming.
        if (fds[1].revents != 0)
        {
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN))
        {
            const ssize_t n = ::read(mMasterFd, chunk, sizeof(chunk));
            const Clock::time_point now = Clock::now();
            if (n > 0)
            {
                // bufferArrival is the first byte of a buffer that was empty; lastByte moves with
                // every chunk and drives the silence checks.
                if (buffer.empty())
                {
                    bufferArrival = now;
                }
                buffer.insert(buffer.end(), chunk, chunk + n);
                lastByte = now;
            }
        }
        else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR)))
        {
            // Nobody holds the device right now; do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        // Cut complete frames off the buffer.
        for (;;)
        {
            if (buffer.empty())
            {
                break;
            }
            const size_t expected = ExpectedLength(buffer);
            const auto silence = Clock::now() - lastByte;
            size_t take = 0;
            // A known length is cut as soon as it is there, leaving extra bytes for the next
            // frame: eleven bytes starting with a function 3 request give an 8-byte frame and keep
            // 3. Otherwise the whole buffer goes once the silence for its case has passed.
            if (expected != 0 && buffer.size() >= expected)
            {
                take = expected;
            }
            else if ((expected == 0 && silence >= gscSilenceUnknownFrame) ||
                     (expected != 0 && silence >= gscSilenceIncompleteFrame))
            {
                take = buffer.size();
            }
            if (take == 0)
            {
                break;
            }
            RecordedFrame frame;
            frame.mBytes.assign(buffer.begin(), buffer.begin() + static_cast<long>(take));
            frame.mArrival = bufferArrival;
            frame.mComplete = lastByte;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(take));
            const bool valid = frame.mBytes.size() >= 4 && Crc16(frame.mBytes.data(), frame.mBytes.size()) == 0;
            // A frame that fails the CRC takes the rest of the buffer with it, so cutting resumes
            // at a fresh frame start.
            if (!valid)
            {
                // Out of step with the master: drop what follows as well.
                frame.mBytes.insert(frame.mBytes.end(), buffer.begin(), buffer.end());
                buffer.clear();
            }
            // HandleFrame checks the CRC again itself and decides whether an answer is queued.
            HandleFrame(frame);
        }
    }
}

} // namespace ModbusSimulation
