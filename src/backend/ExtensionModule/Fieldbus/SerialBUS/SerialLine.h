#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALLINE_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_SERIALLINE_H

#include "ExtensionModule/Fieldbus/SerialBUS/LibmodbusWrapper.h"

#include <boost/chrono.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ExtensionModule
{

// The RS-485 line under the Modbus operations: its port, the waits on it, one
// bounded exchange, and the guard against late answers.
//
// The port: opened by its name with the context the operations made; one that hangs
// up is closed, logged once, and reopened by its name with a back-off; meanwhile it
// is not open, and every exchange fails at once.
// The waits: libmodbus frames the requests and checks the answers' framing and
// checksum; the waits are this class's: the first byte within the response time-out
// once the request is on the line, the bytes of an answer at most the byte time-out
// apart (four character times of the line, at least 50 ms), the whole exchange within
// the request's and the answer's time on the line, the response time-out and two byte
// time-outs. Each wait also ends on Interrupt, the stop.
// The line is kept in step with the requests: its input is flushed before each
// request, and after each exchange whatever arrives is discarded until the line has
// been silent for the inter-frame gap (WaitForSilence).
// The guard: a read answer names no register, so a slave whose answer may still be on
// its way gets no request until that answer has had its time (MayAddress),
// and whatever arrives before a request to it is discarded; a broadcast, which every
// slave hears, waits until no slave is held back.
//
// Threads: the owner calls Open, Close and ClearInterrupt while the bus thread is
// stopped; the bus thread does everything else but Interrupt, which any thread may call
// (an atomic flag and an eventfd, no lock).
class SerialLine
{
public:
    typedef boost::chrono::steady_clock SteadyClock;
    typedef std::function<SteadyClock::time_point()> SteadyClockFunction;

    explicit SerialLine(const sLibmodbusWrapperType& arLibmodbus);
    ~SerialLine();

    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // The port aDevice at these settings, through a context made for it (kept by the
    // caller, who closes and frees it after Close): the waits set, the port opened.
    // False, errno set, when the port cannot be used: it is then opened by its name
    // later, as a port that hung up.
    bool Open(modbus_t* apContext, const std::string& arDevice, int aBaudRate, char aParity, int aNbDataBits,
              int aNbStopBits, float aTimeout, int aGapMicros);
    // The context is about to go.
    void Close();
    // A context exists (it may still have failed to connect) and its port was not lost.
    bool IsOpen() const { return mpContext != nullptr && !mLost; }
    // The port hung up: it stays closed until ReopenIfDue opens it again.
    bool IsLost() const { return mLost; }
    // Opens a lost port again by its name when the back-off allows an attempt: the
    // first one second after the loss, each next one twice as long after the one
    // before, at most ten seconds. True when the port is open again.
    bool ReopenIfDue();
    // Seam for tests: the clock of the back-off.
    void SetSteadyClock(SteadyClockFunction aClock) { mSteadyClock = aClock; }

    // Any thread: the stop. Every wait on the line ends at once, and so does every
    // wait after it until ClearInterrupt.
    void Interrupt();
    // Before the bus thread starts again.
    void ClearInterrupt();

    // One exchange with a slave, its attempts back to back between BeginExchange and
    // EndExchange. Begin waits until the slave may be addressed (discarding what
    // arrives, then until the line is silent for the gap); false on the stop.
    bool BeginExchange(uint8_t aSlave);
    // An attempt: the request (slave, function, data: libmodbus adds the checksum) out
    // and the frame that answers it in, of aExpected bytes at most: its length, or -1
    // with errno set (ECANCELED on the stop).
    int Exchange(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer);
    // The frame that came is not the attempt's answer, nor the slave's own refusal of
    // it: the answer may still be on its way.
    void AnswerMayStillCome() { mAnswerMayCome = true; }
    // After the last attempt: once any attempt failed after its request went out, the
    // slave is held back (QuietTime), whatever the outcome: an earlier attempt's answer
    // may still be on its way. True when it held the slave back.
    bool EndExchange(uint8_t aSlave);
    // Before a frame to every slave, on an open line: waits until no slave is held back
    // (discarding what arrives, then until the line is silent for the gap); false on the
    // stop.
    bool BeginBroadcast();
    // A frame to every slave, once BeginBroadcast allowed it: out, and its time on the line
    // waited for. 0, or -1 (errno ECANCELED on the stop).
    int Broadcast(const uint8_t* apRequest, int aLength);
    // A slave answered through the port: a later hang-up starts the back-off anew.
    void Answered() { mJustReopened = false; }
    // After an exchange that failed with aErrno: a port that hung up is closed.
    void CheckLine(int aErrno);
    // The inter-frame gap: waits until the line has been silent that long, discarding
    // what arrives meanwhile (for at most the time of the longest frame, within the
    // response time-out).
    void WaitForSilence();

    // False while a slave held back waits for its late answer to have had its time
    // (the broadcast address never does).
    bool MayAddress(uint8_t aSlave) const;
    // When the first slave held back may be addressed again; max when none is.
    SteadyClock::time_point NextAddressable() const;
    // How long the bytes of one answer may pause.
    SteadyClock::duration GetByteTimeout() const { return mByteTimeout; }

private:
    enum eWait
    {
        WAIT_INPUT,
        WAIT_TIME,
        WAIT_STOP
    };

    // Opens the context's port; false (errno set) when it cannot be used.
    bool Connect();
    // Closes the port of a line that went away (logged once) and starts the back-off.
    void CloseLost(int aErrno);
    // Before each request: bytes already received belong to no request of ours.
    void FlushInput();
    // Until the port (when aFd is not -1) has input, the time point or the stop.
    eWait WaitOnLine(int aFd, SteadyClock::time_point aUntil);
    // After a request of aSent bytes: until its answer of aExpected bytes has come, or
    // what came of it is followed by the byte time-out's silence or the exchange's time
    // is up. False, errno ETIMEDOUT, when nothing came within the response time-out
    // after the request's time on the line; ECANCELED on the stop.
    bool AwaitAnswer(int aFd, int aSent, int aExpected);
    // Until aUntil (the end of a hold-back) has passed, discarding what arrives, then until
    // the line is silent for the gap: a late answer that came just before is not cut by
    // the next frame. False on the stop.
    bool WaitOutHoldBack(SteadyClock::time_point aUntil);
    // Reads what came on the readable port; false (the line closed) when it went away.
    bool Discard(int aFd, size_t& arDiscarded);
    SteadyClock::duration QuietTime() const;

    const sLibmodbusWrapperType& mrLibmodbus;
    modbus_t* mpContext;
    std::string mDevice;
    int mGapMicros;
    SteadyClock::duration mResponseTimeout;
    SteadyClock::duration mCharacterTime;
    SteadyClock::duration mByteTimeout;

    bool mLost;
    bool mJustReopened; // reopened, and no slave has answered through it since
    SteadyClock::duration mReopenDelay;
    SteadyClock::time_point mNextReopen;
    SteadyClockFunction mSteadyClock;
    int mGapPort = -1; // the port whose mode the gap last asked (-1: none since it was opened)
    bool mGapPortNonBlocking = false;

    // By slave: no request before; the clock's epoch once addressed after its hold-back.
    std::array<SteadyClock::time_point, 256> mQuietUntil;
    const int mWakeFd;              // eventfd: readable once interrupted
    std::atomic<bool> mInterrupted; // set by any thread, cleared before a start
    bool mAnswerMayCome;            // an attempt of this exchange failed after its request went out
};

} // namespace ExtensionModule

#endif
