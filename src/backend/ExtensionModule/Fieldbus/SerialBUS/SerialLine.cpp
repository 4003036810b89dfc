#include "ExtensionModule/Fieldbus/SerialBUS/SerialLine.h"

#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_EXTENSION_MODULE;
const int gscDiscardBufferLength = 256;
// Back-off of the attempts to reopen a port that went away.
const boost::chrono::seconds gscFirstReopenDelay(1);
const boost::chrono::seconds gscLongestReopenDelay(10);
// The bytes of one answer may pause this many character times, but never less than
// the floor: USB adapters hand bytes over in chunks (every 16 ms by default) and a
// pseudo-terminal's reader may be scheduled late.
const int gscByteTimeoutCharacters = 4;
const boost::chrono::milliseconds gscByteTimeoutFloor(50);
// The least wait for the rest of an answer on its way, however fast the line.
const boost::chrono::milliseconds gscShortestAnswerWait(1);
// Without an eventfd a stop is seen between waits of at most this long.
const boost::chrono::milliseconds gscLongestBlindWait(100);
// Within what the conversion of the response time-out holds (a day is far beyond any
// line's need).
const float gscLongestTimeout = 86400.0f;

struct timespec ToTimespec(SerialLine::SteadyClock::duration aDuration)
{
    const long long nanos =
        std::max<long long>(0, boost::chrono::duration_cast<boost::chrono::nanoseconds>(aDuration).count());
    struct timespec result;
    result.tv_sec = static_cast<time_t>(nanos / 1000000000LL);
    result.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    return result;
}

// What a read or write of a serial port fails with once the port is gone (the
// device unplugged, the other end of a pseudo-terminal closed, never opened).
bool IsHangUp(int aErrno)
{
    return aErrno == EIO || aErrno == ENXIO || aErrno == ENODEV || aErrno == EBADF || aErrno == ECONNRESET ||
           aErrno == EPIPE;
}
} // namespace

SerialLine::SerialLine(const sLibmodbusWrapperType& arLibmodbus)
    : mrLibmodbus(arLibmodbus), mpContext(nullptr), mDevice(), mGapMicros(0),
      mResponseTimeout(SteadyClock::duration::zero()), mCharacterTime(SteadyClock::duration::zero()),
      mByteTimeout(gscByteTimeoutFloor), mLost(false), mJustReopened(false), mReopenDelay(gscFirstReopenDelay),
      mNextReopen(), mSteadyClock([]() { return SteadyClock::now(); }), mQuietUntil(),
      mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), mInterrupted(false), mAnswerMayCome(false)
{
}

SerialLine::~SerialLine()
{
    if (mWakeFd >= 0)
    {
        ::close(mWakeFd);
    }
}

bool SerialLine::Open(modbus_t* apContext, const std::string& arDevice, int aBaudRate, char aParity, int aNbDataBits,
                      int aNbStopBits, float aTimeout, int aGapMicros)
{
    mpContext = apContext;
    mDevice = arDevice;
    mGapMicros = aGapMicros;
    mGapPort = -1;
    mLost = false;
    mJustReopened = false;
    const float timeout = aTimeout > 0.0f ? std::min(aTimeout, gscLongestTimeout) : 0.0f;
    const uint32_t seconds = static_cast<uint32_t>(timeout);
    const uint32_t micros = static_cast<uint32_t>((timeout - static_cast<float>(seconds)) * 1000000.0f);
    mResponseTimeout = boost::chrono::seconds(seconds) + boost::chrono::microseconds(micros);
    // Start bit, data bits, parity bit, stop bits.
    const int bits = 1 + aNbDataBits + (aParity == 'N' ? 0 : 1) + aNbStopBits;
    mCharacterTime = boost::chrono::duration_cast<SteadyClock::duration>(
        boost::chrono::duration<double>(static_cast<double>(bits) / (aBaudRate > 0 ? aBaudRate : 9600)));
    mByteTimeout = std::max<SteadyClock::duration>(gscByteTimeoutCharacters * mCharacterTime, gscByteTimeoutFloor);
    // The slaves' quiet times are kept (a late answer may still come after new
    // settings), within what the new settings make them.
    const SteadyClock::time_point quietAtMost = SteadyClock::now() + QuietTime();
    for (SteadyClock::time_point& until : mQuietUntil)
    {
        until = std::min(until, quietAtMost);
    }
    // The response time-out is waited for here, before libmodbus reads an answer that
    // has come: libmodbus then only takes what is there, the whole frame within the byte
    // time-out (without a byte time-out of its own, which a slow drip of bytes would
    // keep going).
    const long long tail = boost::chrono::duration_cast<boost::chrono::microseconds>(mByteTimeout).count();
    mrLibmodbus.modbus_set_response_timeout(mpContext, static_cast<uint32_t>(tail / 1000000),
                                            static_cast<uint32_t>(tail % 1000000));
    mrLibmodbus.modbus_set_byte_timeout(mpContext, 0, 0);
    if (!Connect())
    {
        // The port may come later (an adapter plugged after the start, a descriptor
        // select() can take): it is opened by its name as a port that hung up.
        const int error = errno;
        mLost = true;
        mReopenDelay = gscFirstReopenDelay;
        mNextReopen = mSteadyClock() + mReopenDelay;
        errno = error;
        return false;
    }
    return true;
}

void SerialLine::Close()
{
    mpContext = nullptr;
    mGapPort = -1;
    mLost = false;
    mJustReopened = false;
}

void SerialLine::Interrupt()
{
    mInterrupted.store(true);
    if (mWakeFd >= 0)
    {
        const uint64_t one = 1;
        ssize_t written = ::write(mWakeFd, &one, sizeof(one));
        (void)written;
    }
}

void SerialLine::ClearInterrupt()
{
    mInterrupted.store(false);
    if (mWakeFd >= 0)
    {
        uint64_t count = 0;
        ssize_t read = ::read(mWakeFd, &count, sizeof(count));
        (void)read;
    }
}

bool SerialLine::MayAddress(uint8_t aSlave) const { return SteadyClock::now() >= mQuietUntil[aSlave]; }

SerialLine::SteadyClock::time_point SerialLine::NextAddressable() const
{
    const SteadyClock::time_point now = SteadyClock::now();
    SteadyClock::time_point next = SteadyClock::time_point::max();
    for (const SteadyClock::time_point& until : mQuietUntil)
    {
        if (until > now && until < next)
        {
            next = until;
        }
    }
    return next;
}

// libmodbus waits for answers with select(), which takes only descriptors below
// FD_SETSIZE (a larger one overruns its set and the process aborts). The backend
// raises its open-file limit, so a port opened while a storm of connections holds
// the low descriptors can get one above: it is refused, and tried again later.
bool SerialLine::Connect()
{
    if (mrLibmodbus.modbus_connect(mpContext) != 0)
    {
        return false;
    }
    if (mrLibmodbus.modbus_get_socket(mpContext) < FD_SETSIZE)
    {
        return true;
    }
    mrLibmodbus.modbus_close(mpContext);
    errno = EMFILE;
    return false;
}

bool SerialLine::ReopenIfDue()
{
    if (!mLost)
    {
        return IsOpen();
    }
    const SteadyClock::time_point now = mSteadyClock();
    if (now < mNextReopen)
    {
        return false;
    }
    // The context keeps the port's name and settings.
    if (!Connect())
    {
        mReopenDelay = std::min<SteadyClock::duration>(2 * mReopenDelay, gscLongestReopenDelay);
        mNextReopen = now + mReopenDelay;
        return false;
    }
    mLost = false;
    mJustReopened = true;
    Log::LogInformationMessage(gscModule, LoggingModule::LogLabel(this, "ReopenIfDue"),
                               "Serial line " + PrintableText(mDevice) + " reopened");
    return true;
}

void SerialLine::CheckLine(int aErrno)
{
    if (IsHangUp(aErrno))
    {
        CloseLost(aErrno);
    }
}

void SerialLine::CloseLost(int aErrno)
{
    if (mpContext == nullptr || mLost)
    {
        return;
    }
    // A port that hangs up again before a slave answered through it waits longer each
    // time, so a flapping adapter cannot fill the log.
    mReopenDelay = mJustReopened ? std::min<SteadyClock::duration>(2 * mReopenDelay, gscLongestReopenDelay)
                                 : SteadyClock::duration(gscFirstReopenDelay);
    mNextReopen = mSteadyClock() + mReopenDelay;
    mLost = true;
    mJustReopened = false;
    mGapPort = -1;
    mrLibmodbus.modbus_close(mpContext);
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "CloseLost"),
                         "Serial line " + PrintableText(mDevice) + " lost (" + std::strerror(aErrno) +
                             "): closed, reopened by its name after 1 to 10 s");
}

void SerialLine::FlushInput()
{
    // Only what came in is stale. A frame of ours may still be on its way out (a
    // broadcast has no answer to wait for): flushing the output too would cut it.
    // A failure shows in the exchange that follows.
    const int fd = IsOpen() ? mrLibmodbus.modbus_get_socket(mpContext) : -1;
    if (fd >= 0)
    {
        mrLibmodbus.tcflush(fd, TCIFLUSH);
    }
}

void SerialLine::WaitForSilence()
{
    const SteadyClock::duration gap = boost::chrono::microseconds(mGapMicros);
    const int fd = IsOpen() ? mrLibmodbus.modbus_get_socket(mpContext) : -1;
    if (fd < 0)
    {
        WaitOnLine(-1, SteadyClock::now() + gap);
        return;
    }
    // libmodbus opens its port non-blocking: a look at it is a read, which costs
    // far less than a poll of a terminal. A blocking port is polled first. Its mode
    // is asked once per opened port, not per gap.
    if (fd != mGapPort)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        mGapPortNonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
        mGapPort = fd;
    }
    const bool nonBlocking = mGapPortNonBlocking;
    SteadyClock::time_point now = SteadyClock::now();
    // A line that never falls silent is given up on after the time of the longest frame
    // (at most the response time-out): the next exchange fails and waits again.
    const SteadyClock::time_point discardUntil =
        now + std::min(mResponseTimeout, MODBUS_RTU_MAX_ADU_LENGTH * mCharacterTime + mByteTimeout);
    SteadyClock::time_point silentUntil = now + gap;
    uint8_t bytes[gscDiscardBufferLength];
    size_t discarded = 0;
    for (;;)
    {
        // The gap is slept out, then the line is looked at: bytes that came meanwhile
        // are discarded and the silence starts again. Sleeping costs far less than
        // waiting on the port, and on a sound line nothing ever comes. The sleep waits
        // on the stop alone (one call, as a plain sleep), so a stop cuts it short.
        if (WaitOnLine(-1, silentUntil) == WAIT_STOP)
        {
            return;
        }
        bool gone = false;
        if (!nonBlocking)
        {
            struct pollfd line = {fd, POLLIN, 0};
            struct timespec noWait = {0, 0};
            if (::ppoll(&line, 1, &noWait, nullptr) <= 0)
            {
                break;
            }
            gone = (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
        ssize_t count = 0;
        int readError = 0;
        size_t came = 0;
        do
        {
            count = ::read(fd, bytes, sizeof(bytes));
            readError = errno;
            came += count > 0 ? static_cast<size_t>(count) : 0;
        } while (nonBlocking && count == static_cast<ssize_t>(sizeof(bytes)));
        now = SteadyClock::now();
        discarded += came;
        // A terminal read without data gives 0 bytes (libmodbus sets no minimum); a
        // terminal that hung up gives 0 too but is a terminal no more, and any other
        // file gives 0 only at its end.
        if ((count == 0 && (gone || ::isatty(fd) != 1)) ||
            (count < 0 && (gone || (readError != EAGAIN && readError != EWOULDBLOCK && readError != EINTR))))
        {
            // End of file or an error: the port went away.
            CloseLost(count == 0 || readError == EAGAIN || readError == EWOULDBLOCK ? EIO : readError);
            return;
        }
        if (came == 0 || now >= discardUntil)
        {
            break;
        }
        silentUntil = now + gap;
    }
    if (discarded != 0)
    {
        Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "WaitForSilence"),
                             "Discarded " + std::to_string(discarded) + " bytes that answer no request");
    }
}

SerialLine::eWait SerialLine::WaitOnLine(int aFd, SteadyClock::time_point aUntil)
{
    for (;;)
    {
        if (mInterrupted.load())
        {
            return WAIT_STOP;
        }
        SteadyClock::duration left = aUntil - SteadyClock::now();
        if (mWakeFd < 0)
        {
            left = std::min<SteadyClock::duration>(left, gscLongestBlindWait);
        }
        const struct timespec timeout = ToTimespec(left);
        struct pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {aFd, POLLIN, 0}};
        const int ready = ::ppoll(fds, 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
        {
            return WAIT_TIME;
        }
        if (fds[0].revents != 0 || mInterrupted.load())
        {
            return WAIT_STOP;
        }
        if (ready > 0 && fds[1].revents != 0)
        {
            return WAIT_INPUT;
        }
        if (SteadyClock::now() >= aUntil)
        {
            return WAIT_TIME;
        }
    }
}

bool SerialLine::AwaitAnswer(int aFd, int aSent, int aExpected)
{
    // The request may still be on its way out: the slave hears it whole only then.
    const SteadyClock::time_point sent = SteadyClock::now() + aSent * mCharacterTime;
    const SteadyClock::time_point firstByteBy = sent + mResponseTimeout;
    // The whole answer: the response time-out, then its time on the line.
    const SteadyClock::time_point deadline = firstByteBy + aExpected * mCharacterTime + mByteTimeout;
    switch (WaitOnLine(aFd, firstByteBy))
    {
    case WAIT_STOP: errno = ECANCELED; return false;
    case WAIT_TIME: errno = ETIMEDOUT; return false;
    case WAIT_INPUT: break;
    }
    int seen = -1;
    SteadyClock::time_point lastChange = SteadyClock::now();
    for (;;)
    {
        // What came is counted, not read: libmodbus reads it. A port that hung up has
        // nothing to count, and libmodbus's read reports it.
        int queued = 0;
        if (::ioctl(aFd, FIONREAD, &queued) != 0 || queued <= 0)
        {
            return true;
        }
        const SteadyClock::time_point now = SteadyClock::now();
        if (queued != seen)
        {
            seen = queued;
            lastChange = now;
        }
        // All of it, or what came before the line fell silent or the time was up:
        // libmodbus tells a short answer (an exception) from a broken one.
        if (queued >= aExpected || now >= lastChange + mByteTimeout || now >= deadline)
        {
            return true;
        }
        // The rest cannot come before its time on the line.
        const SteadyClock::time_point next = std::min(
            {deadline, lastChange + mByteTimeout,
             now + std::max<SteadyClock::duration>((aExpected - queued) * mCharacterTime, gscShortestAnswerWait)});
        if (WaitOnLine(-1, next) == WAIT_STOP)
        {
            errno = ECANCELED;
            return false;
        }
    }
}

bool SerialLine::BeginExchange(uint8_t aSlave)
{
    // Known for this exchange alone: a refused one never holds its slave back.
    mAnswerMayCome = false;
    if (mQuietUntil[aSlave] == SteadyClock::time_point())
    {
        return true;
    }
    if (!WaitOutHoldBack(mQuietUntil[aSlave]))
    {
        return false;
    }
    mQuietUntil[aSlave] = SteadyClock::time_point();
    return true;
}

bool SerialLine::BeginBroadcast()
{
    // Every slave hears it: it must not meet a late answer on the line.
    const SteadyClock::time_point latest = *std::max_element(mQuietUntil.begin(), mQuietUntil.end());
    if (latest == SteadyClock::time_point())
    {
        return true;
    }
    if (!WaitOutHoldBack(latest))
    {
        return false;
    }
    mQuietUntil.fill(SteadyClock::time_point());
    return true;
}

bool SerialLine::EndExchange(uint8_t aSlave)
{
    if (aSlave == 0 || !mAnswerMayCome)
    {
        return false;
    }
    mQuietUntil[aSlave] = SteadyClock::now() + QuietTime();
    return true;
}

int SerialLine::Exchange(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer)
{
    // Once stopping, nothing more goes out.
    if (mInterrupted.load())
    {
        errno = ECANCELED;
        return -1;
    }
    FlushInput();
    if (mrLibmodbus.modbus_send_raw_request(mpContext, arRequest.data(), static_cast<int>(arRequest.size())) == -1)
    {
        return -1;
    }
    const int fd = mrLibmodbus.modbus_get_socket(mpContext);
    // Its checksum goes out too.
    const int sent = static_cast<int>(arRequest.size()) + 2;
    // Whatever fails from now on (a time-out, a broken frame, the stop), the answer to
    // the request that went out may still come.
    if (fd >= 0 && !AwaitAnswer(fd, sent, aExpected))
    {
        mAnswerMayCome = true;
        return -1;
    }
    const int length = mrLibmodbus.modbus_receive_confirmation(mpContext, apAnswer);
    if (length <= 0)
    {
        mAnswerMayCome = true;
    }
    if (length == 0)
    {
        // libmodbus skips the checksum of a frame from another slave and gives it no length.
        errno = EMBBADSLAVE;
        return -1;
    }
    return length;
}

int SerialLine::Broadcast(const uint8_t* apRequest, int aLength)
{
    if (mInterrupted.load())
    {
        errno = ECANCELED;
        return -1;
    }
    FlushInput();
    if (mrLibmodbus.modbus_send_raw_request(mpContext, apRequest, aLength) == -1)
    {
        const int error = errno;
        CheckLine(error);
        errno = error;
        return -1;
    }
    // No answer comes: wait for the frame to leave the line.
    const long micros = static_cast<long>(static_cast<double>(mGapMicros) / 3.5 * (aLength + 2));
    WaitOnLine(-1, SteadyClock::now() + boost::chrono::microseconds(micros));
    return 0;
}

SerialLine::SteadyClock::duration SerialLine::QuietTime() const
{
    return mResponseTimeout + MODBUS_RTU_MAX_ADU_LENGTH * mCharacterTime;
}

bool SerialLine::WaitOutHoldBack(SteadyClock::time_point aUntil)
{
    size_t discarded = 0;
    while (SteadyClock::now() < aUntil && IsOpen())
    {
        const int fd = mrLibmodbus.modbus_get_socket(mpContext);
        const eWait woken = WaitOnLine(fd, aUntil);
        if (woken == WAIT_STOP)
        {
            return false;
        }
        if (woken == WAIT_TIME || !Discard(fd, discarded))
        {
            break;
        }
    }
    if (discarded != 0 && Log::IsLogActive(gscModule, Log::LOG_LEVEL_DEBUG))
    {
        Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "WaitOutHoldBack"),
                             "Discarded " + std::to_string(discarded) + " bytes of a late answer");
    }
    WaitForSilence();
    return !mInterrupted.load();
}

bool SerialLine::Discard(int aFd, size_t& arDiscarded)
{
    uint8_t bytes[gscDiscardBufferLength];
    const ssize_t count = ::read(aFd, bytes, sizeof(bytes));
    if (count > 0)
    {
        arDiscarded += static_cast<size_t>(count);
        return true;
    }
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
    {
        return true;
    }
    // Readable, yet nothing to read: the port went away.
    CloseLost(count == 0 ? EIO : error);
    return false;
}

} // namespace ExtensionModule
