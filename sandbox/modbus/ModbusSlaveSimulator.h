#ifndef SANDBOX_MODBUS_MODBUSSLAVESIMULATOR_H
#define SANDBOX_MODBUS_MODBUSSLAVESIMULATOR_H

// Simulated Modbus RTU slaves on a pseudo-terminal pair.
//
// The master (libmodbus) opens DevicePath(); the simulator owns the other end,
// reads it continuously, cuts the byte stream into RTU frames itself (checksum,
// functions 3, 4, 6, 16, the proprietary broadcast 0x41 and user-block frames),
// answers for the slave addresses it serves and records every frame with the
// time its first byte arrived. It has no dependency on the gateway's code.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ModbusSimulation
{

typedef std::chrono::steady_clock Clock;

// Modbus CRC-16 (polynomial 0xA001, start 0xFFFF); sent low byte first.
uint16_t Crc16(const uint8_t* apData, size_t aLength);
std::vector<uint8_t> WithCrc(std::vector<uint8_t> aFrame);
// "05 03 00 64 00 02 84 50"
std::string ToHex(const std::vector<uint8_t>& arBytes);

struct RecordedFrame
{
    std::vector<uint8_t> mBytes; // as received, checksum included
    Clock::time_point mArrival;  // read of its first byte
    Clock::time_point mComplete; // read of its last byte
    bool mChecksumValid = false;
    std::vector<uint8_t> mAnswer; // empty when nothing was sent back
    Clock::time_point mAnswered;  // answer about to be written to the line

    uint8_t Slave() const { return mBytes.empty() ? 0 : mBytes[0]; }
    uint8_t Function() const { return mBytes.size() < 2 ? 0 : mBytes[1]; }
    // Register address and count (functions 3, 4, 16) or value (6): bytes 2-3 and 4-5.
    uint16_t Word(size_t aIndex) const;
};

struct SlaveBehaviour
{
    bool mSilent = false;                // receive, record, never answer
    uint8_t mExceptionCode = 0;          // non-zero: answer every request with it
    std::chrono::microseconds mDelay{0}; // answer this long after the request
    bool mBadChecksum = false;           // answer with a corrupted checksum
    bool mAnswerTwice = false;           // send every answer twice, back to back
    bool mAnswerBroadcast = false;       // answer the time broadcast (0x41) under its own address
    // A delayed answer is sent even when the master sent other frames meanwhile (a
    // slow meter that still answers every request, late).
    bool mKeepLateAnswers = false;
    // Write echoes (functions 6 and 16): register or first register, and value or
    // count, put in the echo instead of the request's; -1: the request's.
    int32_t mEchoRegister = -1;
    int32_t mEchoValue = -1;
    // Register reads announce this many data bytes (the registers, then zeros); 0:
    // as many as were asked for.
    uint8_t mAnnouncedBytes = 0;
    // Non-zero: the answer goes out one byte at a time, this far apart; meanwhile the
    // slave answers nothing else.
    std::chrono::microseconds mDrip{0};
    // Non-zero: every answer is sent again this long after it, whatever the master sent
    // meanwhile (a meter or converter that repeats itself).
    std::chrono::microseconds mRepeat{0};
    // Register reads that cover one of these registers get no answer (a register the
    // meter does not have, which it ignores rather than refuses).
    std::set<uint16_t> mSilentRegisters;
};

// A register value that moves with time: seconds since Start() -> value.
// Values of more than one register are sent high word first.
typedef std::function<double(double aSecondsSinceStart)> ValueFunction;

class SimulatedSlave
{
public:
    SimulatedSlave();
    ~SimulatedSlave();

    SimulatedSlave(const SimulatedSlave&) = delete;
    SimulatedSlave& operator=(const SimulatedSlave&) = delete;

    // Opens the pseudo-terminal pair and starts reading.
    bool Start(std::string& arError);
    void Stop();
    const std::string& DevicePath() const { return mDevicePath; }

    void AddSlave(uint8_t aAddress);
    void SetHoldingRegisters(uint8_t aSlave, uint16_t aAddress, const std::vector<uint16_t>& arValues);
    void SetInputRegisters(uint8_t aSlave, uint16_t aAddress, const std::vector<uint16_t>& arValues);
    bool GetHoldingRegister(uint8_t aSlave, uint16_t aAddress, uint16_t& arValue);
    void SetBehaviour(uint8_t aSlave, const SlaveBehaviour& arBehaviour);
    SlaveBehaviour GetBehaviour(uint8_t aSlave);
    // Hook for values that change over time (meter readings, counters).
    void SetDynamicValue(uint8_t aSlave, uint16_t aAddress, uint16_t aWords, ValueFunction aFunction,
                         bool aInputRegister = false);

    // JSON fixture (see README.md); false with a reason on a malformed fixture.
    bool LoadFixture(const std::string& arJsonText, std::string& arError);

    std::vector<RecordedFrame> Frames();
    void ClearFrames();
    bool WaitForFrames(size_t aCount, std::chrono::milliseconds aTimeout);
    // Called on the simulator's thread for each frame: an answered one just before its
    // answer is written.
    void SetFrameListener(std::function<void(const RecordedFrame&)> aListener);

private:
    struct DynamicRegister
    {
        std::shared_ptr<ValueFunction> mpFunction;
        uint16_t mWords = 1;
        uint16_t mIndex = 0; // 0: most significant word
    };
    struct Slave
    {
        std::map<uint16_t, uint16_t> mHolding;
        std::map<uint16_t, uint16_t> mInput;
        std::map<uint16_t, DynamicRegister> mDynamicHolding;
        std::map<uint16_t, DynamicRegister> mDynamicInput;
        SlaveBehaviour mBehaviour;
    };

    void Run();
    // Bytes a frame needs given what is buffered; 0 when it cannot be told.
    static size_t ExpectedLength(const std::vector<uint8_t>& arBuffer);
    void HandleFrame(RecordedFrame& arFrame);
    // Writes what is due of the answers waiting, each frame recorded before its
    // answer's first byte; the earliest time something else falls due (max: none).
    Clock::time_point SendDueAnswers();
    std::vector<uint8_t> BuildAnswer(const std::vector<uint8_t>& arRequest, Slave& arSlave);
    bool ReadRegister(Slave& arSlave, bool aInput, uint16_t aAddress, double aSeconds, uint16_t& arValue);
    void Record(RecordedFrame& arFrame);

    std::string mDevicePath;
    int mMasterFd;
    int mSlaveFd;
    int mStopPipe[2];
    std::thread mThread;
    Clock::time_point mStartTime;

    std::mutex mMutex; // guards everything below
    std::condition_variable mFramesChanged;
    std::map<uint8_t, Slave> mSlaves;
    std::vector<RecordedFrame> mFrames;
    std::function<void(const RecordedFrame&)> mFrameListener;

    // An answer on its way: waiting for its delay, or dripping.
    struct Outgoing
    {
        RecordedFrame mFrame; // its request; the answer is filled in when it starts
        std::vector<uint8_t> mBytes;
        size_t mSent = 0;
        Clock::time_point mDue; // of its next byte (or of all of them)
        std::chrono::microseconds mDrip{0};
        bool mKept = false;     // not cancelled by a later frame
        bool mRepeated = false; // a copy of an answer already recorded
    };
    // Simulator thread only, in the order the requests came.
    std::vector<Outgoing> mOutgoing;
};

} // namespace ModbusSimulation

#endif
