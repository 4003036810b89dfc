#include "ExtensionModule/Fieldbus/SerialBUS/ModbusLibrary.h"

#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
const std::time_t gscSecondsFrom1970To2000 = 946684800;
const int gscAnswerBufferLength = 256;
// Back-off of the attempts to reopen a line that went away.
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
const uint8_t gscExceptionBit = 0x80;
const int gscExceptionAnswerLength = 5;
// Slave, function, the echoed address and value (or count), checksum.
const int gscWriteAnswerLength = 8;
// Slave, function, byte count, then the data and the checksum.
const int gscReadAnswerOverhead = 5;

void PutWord(std::vector<uint8_t>& arFrame, int aWord)
{
    arFrame.push_back(static_cast<uint8_t>((aWord >> 8) & 0xFF));
    arFrame.push_back(static_cast<uint8_t>(aWord & 0xFF));
}

// Slave, function, then two words, high byte first: the head of every register and
// coil request.
std::vector<uint8_t> RequestHead(int aSlave, uint8_t aFunction, int aFirst, int aSecond)
{
    std::vector<uint8_t> frame{static_cast<uint8_t>(aSlave), aFunction};
    PutWord(frame, aFirst);
    PutWord(frame, aSecond);
    return frame;
}

bool IsRead(uint8_t aFunction)
{
    return aFunction == MODBUS_FC_READ_COILS || aFunction == MODBUS_FC_READ_DISCRETE_INPUTS ||
           aFunction == MODBUS_FC_READ_HOLDING_REGISTERS || aFunction == MODBUS_FC_READ_INPUT_REGISTERS ||
           aFunction == MODBUS_FC_WRITE_AND_READ_REGISTERS;
}

struct timespec ToTimespec(ModbusLibrary::SteadyClock::duration aDuration)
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

long LocalOffsetSeconds(std::time_t aUtcSeconds)
{
    struct tm local;
    if (localtime_r(&aUtcSeconds, &local) == nullptr)
    {
        return 0;
    }
    return local.tm_gmtoff;
}
} // namespace

ModbusLibrary::ModbusLibrary(ModbusStatistician& arStatistician, sLibmodbusWrapperType aLibmodbusWrapper)
    : mrStatistician(arStatistician), mLibmodbusWrapper(aLibmodbusWrapper), mpModbusContext(nullptr),
      mNumberOfRetries(0), mInterTrame(0), mDevice(), mResponseTimeout(SteadyClock::duration::zero()), mLineLost(false),
      mJustReopened(false), mReopenDelay(gscFirstReopenDelay), mNextReopen(),
      mSteadyClock([]() { return SteadyClock::now(); }), mCharacterTime(SteadyClock::duration::zero()),
      mByteTimeout(gscByteTimeoutFloor), mQuietUntil(), mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mInterrupted(false), mCutShort(false), mRequestSent(false)
{
}

ModbusLibrary::~ModbusLibrary()
{
    Close();
    if (mWakeFd >= 0)
    {
        ::close(mWakeFd);
    }
}

void ModbusLibrary::Interrupt()
{
    mInterrupted.store(true);
    if (mWakeFd >= 0)
    {
        const uint64_t one = 1;
        ssize_t written = ::write(mWakeFd, &one, sizeof(one));
        (void)written;
    }
}

void ModbusLibrary::ClearInterrupt()
{
    mInterrupted.store(false);
    if (mWakeFd >= 0)
    {
        uint64_t count = 0;
        ssize_t read = ::read(mWakeFd, &count, sizeof(count));
        (void)read;
    }
}

bool ModbusLibrary::MayAddress(uint8_t aSlave) const { return SteadyClock::now() >= mQuietUntil[aSlave]; }

ModbusLibrary::SteadyClock::time_point ModbusLibrary::NextAddressable() const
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

bool ModbusLibrary::Initialize(std::string aDevice, int aBaudRate, char aParity, int aNbDataBits, int aNbStopBits,
                               float aTimeout, int8_t aNbRetries, bool aDebug)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    if (aNbRetries >= 0)
    {
        mNumberOfRetries = aNbRetries;
    }
    Close();
    mInterTrame = GetInterframeValueInMicros(aBaudRate);
    mDevice = aDevice;

    mpModbusContext = mLibmodbusWrapper.modbus_new_rtu(aDevice.c_str(), aBaudRate, aParity, aNbDataBits, aNbStopBits);
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "Error during create modbus context.");
        return false;
    }
    // RS-485 line; the ioctl fails on lines that are not RS-485 capable, which is harmless.
    mLibmodbusWrapper.modbus_rtu_set_serial_mode(mpModbusContext, MODBUS_RTU_RS485);
    // Within what the conversion below holds (a day is far beyond any line's need).
    float timeout = aTimeout > 0.0f ? std::min(aTimeout, 86400.0f) : 0.0f;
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
    mLibmodbusWrapper.modbus_set_response_timeout(mpModbusContext, static_cast<uint32_t>(tail / 1000000),
                                                  static_cast<uint32_t>(tail % 1000000));
    mLibmodbusWrapper.modbus_set_byte_timeout(mpModbusContext, 0, 0);
    mLibmodbusWrapper.modbus_set_debug(mpModbusContext, aDebug ? 1 : 0);

    if (!Connect())
    {
        const int error = errno;
        Log::LogErrorMessage(gscModule, where,
                             std::string("Modbus connection failed : ") + mLibmodbusWrapper.modbus_strerror(error));
        // The port may come later (an adapter plugged after the start, a descriptor
        // select() can take): the bus thread opens it by its name as a line that hung up.
        mLineLost = true;
        mJustReopened = false;
        mReopenDelay = gscFirstReopenDelay;
        mNextReopen = mSteadyClock() + mReopenDelay;
        return false;
    }
    return true;
}

// libmodbus waits for answers with select(), which takes only descriptors below
// FD_SETSIZE (a larger one overruns its set and the process aborts). The backend
// raises its open-file limit, so a port opened while a storm of connections holds
// the low descriptors can get one above: it is refused, and tried again later.
bool ModbusLibrary::Connect()
{
    if (mLibmodbusWrapper.modbus_connect(mpModbusContext) != 0)
    {
        return false;
    }
    if (mLibmodbusWrapper.modbus_get_socket(mpModbusContext) < FD_SETSIZE)
    {
        return true;
    }
    mLibmodbusWrapper.modbus_close(mpModbusContext);
    errno = EMFILE;
    return false;
}

void ModbusLibrary::Close()
{
    if (mpModbusContext != nullptr)
    {
        mLibmodbusWrapper.modbus_close(mpModbusContext);
        mLibmodbusWrapper.modbus_free(mpModbusContext);
        mpModbusContext = nullptr;
    }
    mGapPort = -1;
    mLineLost = false;
    mJustReopened = false;
}

bool ModbusLibrary::ReopenIfDue()
{
    if (!mLineLost)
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
    mLineLost = false;
    mJustReopened = true;
    Log::LogInformationMessage(gscModule, LoggingModule::LogLabel(this, "ReopenIfDue"),
                               "Serial line " + PrintableText(mDevice) + " reopened");
    return true;
}

void ModbusLibrary::CheckLine(int aErrno)
{
    if (IsHangUp(aErrno))
    {
        CloseLostLine(aErrno);
    }
}

void ModbusLibrary::CloseLostLine(int aErrno)
{
    if (mpModbusContext == nullptr || mLineLost)
    {
        return;
    }
    // A port that hangs up again before a slave answered through it waits longer each
    // time, so a flapping adapter cannot fill the log.
    mReopenDelay = mJustReopened ? std::min<SteadyClock::duration>(2 * mReopenDelay, gscLongestReopenDelay)
                                 : SteadyClock::duration(gscFirstReopenDelay);
    mNextReopen = mSteadyClock() + mReopenDelay;
    mLineLost = true;
    mJustReopened = false;
    mGapPort = -1;
    mLibmodbusWrapper.modbus_close(mpModbusContext);
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "CloseLostLine"),
                         "Serial line " + PrintableText(mDevice) + " lost (" + std::strerror(aErrno) +
                             "): closed, reopened by its name after 1 to 10 s");
}

void ModbusLibrary::FlushBeforeRequest()
{
    // Only what came in is stale. A frame of ours may still be on its way out (a
    // broadcast has no answer to wait for): flushing the output too would cut it.
    // A failure shows in the exchange that follows.
    const int fd = IsOpen() ? mLibmodbusWrapper.modbus_get_socket(mpModbusContext) : -1;
    if (fd >= 0)
    {
        mLibmodbusWrapper.tcflush(fd, TCIFLUSH);
    }
}

void ModbusLibrary::Flush()
{
    const std::string where = LoggingModule::LogLabel(this, "Flush");
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "Flush can not be done on null context.");
        return;
    }
    if (mLibmodbusWrapper.modbus_flush(mpModbusContext) == -1)
    {
        Log::LogErrorMessage(gscModule, where, "Error during flushing modbus communication.");
    }
}

int ModbusLibrary::GetInterframeValueInMicros(int aBaudrate)
{
    switch (aBaudrate)
    {
    case 9600: return 4185;
    case 19200:
    case 38400:
    case 57600:
    case 115200: return 2005;
    default: return 8021;
    }
}

void ModbusLibrary::WaitIntertrame()
{
    const SteadyClock::duration gap = boost::chrono::microseconds(mInterTrame);
    const int fd = IsOpen() ? mLibmodbusWrapper.modbus_get_socket(mpModbusContext) : -1;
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
    uint8_t bytes[gscAnswerBufferLength];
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
            CloseLostLine(count == 0 || readError == EAGAIN || readError == EWOULDBLOCK ? EIO : readError);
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
        Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "WaitIntertrame"),
                             "Discarded " + std::to_string(discarded) + " bytes that answer no request");
    }
}

ModbusLibrary::eWait ModbusLibrary::WaitOnLine(int aFd, SteadyClock::time_point aUntil)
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

bool ModbusLibrary::AwaitAnswer(int aFd, int aSent, int aExpected)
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

int ModbusLibrary::Exchange(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer)
{
    mRequestSent = false;
    // Once stopping, nothing more goes out.
    if (mInterrupted.load())
    {
        errno = ECANCELED;
        return -1;
    }
    FlushBeforeRequest();
    if (mLibmodbusWrapper.modbus_send_raw_request(mpModbusContext, arRequest.data(),
                                                  static_cast<int>(arRequest.size())) == -1)
    {
        return -1;
    }
    mRequestSent = true;
    const int fd = mLibmodbusWrapper.modbus_get_socket(mpModbusContext);
    // Its checksum goes out too.
    const int sent = static_cast<int>(arRequest.size()) + 2;
    if (fd >= 0 && !AwaitAnswer(fd, sent, aExpected))
    {
        return -1;
    }
    const int length = mLibmodbusWrapper.modbus_receive_confirmation(mpModbusContext, apAnswer);
    if (length == 0)
    {
        // libmodbus skips the checksum of a frame from another slave and gives it no length.
        errno = EMBBADSLAVE;
        return -1;
    }
    return length;
}

bool ModbusLibrary::CheckAnswer(const std::vector<uint8_t>& arRequest, const uint8_t* apAnswer, int aLength,
                                int aExpected)
{
    const uint8_t function = arRequest[1];
    if (apAnswer[0] != arRequest[0])
    {
        errno = EMBBADSLAVE;
        return false;
    }
    if (apAnswer[1] == (function | gscExceptionBit))
    {
        const int code = apAnswer[2];
        errno = aLength == gscExceptionAnswerLength && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
        return false;
    }
    if (apAnswer[1] != function || aLength != aExpected)
    {
        errno = EMBBADDATA;
        return false;
    }
    // A read answer names its byte count; a write answer repeats the request's address
    // and its value (one register or coil) or count (several): libmodbus compares
    // neither the register nor the value of a single write, nor the first register of
    // a multiple one.
    const bool matches = IsRead(function) ? apAnswer[2] == aExpected - gscReadAnswerOverhead
                                          : std::memcmp(apAnswer + 2, arRequest.data() + 2, 4) == 0;
    if (!matches)
    {
        errno = EMBBADDATA;
    }
    return matches;
}

int ModbusLibrary::Transact(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer)
{
    const int length = Exchange(arRequest, aExpected, apAnswer);
    if (length == -1 || !CheckAnswer(arRequest, apAnswer, length, aExpected))
    {
        return -1;
    }
    return length;
}

ModbusLibrary::SteadyClock::duration ModbusLibrary::QuietTime() const
{
    return mResponseTimeout + MODBUS_RTU_MAX_ADU_LENGTH * mCharacterTime;
}

void ModbusLibrary::HoldBack(uint8_t aSlave, int aErrno)
{
    // A request that failed otherwise than by the slave's own exception answer may
    // still have its answer on the way (a time-out, a frame of another slave or a
    // broken one in its place, the stop): it would pass for the next one's.
    const bool answered = aErrno > MODBUS_ENOBASE && aErrno < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX;
    if (aSlave != 0 && mRequestSent && !answered)
    {
        mQuietUntil[aSlave] = SteadyClock::now() + QuietTime();
    }
}

void ModbusLibrary::AfterFailedExchange(uint8_t aSlave, int aErrno)
{
    HoldBack(aSlave, aErrno);
    if (aErrno == ECANCELED)
    {
        mCutShort = true;
    }
    else
    {
        CheckLine(aErrno);
    }
}

bool ModbusLibrary::WaitUntilAddressable(uint8_t aSlave)
{
    const SteadyClock::time_point until = mQuietUntil[aSlave];
    size_t discarded = 0;
    while (SteadyClock::now() < until && IsOpen())
    {
        const int fd = mLibmodbusWrapper.modbus_get_socket(mpModbusContext);
        const eWait woken = WaitOnLine(fd, until);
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
        Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "WaitUntilAddressable"),
                             "Discarded " + std::to_string(discarded) + " bytes of a late answer");
    }
    return true;
}

bool ModbusLibrary::Discard(int aFd, size_t& arDiscarded)
{
    uint8_t bytes[gscAnswerBufferLength];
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
    CloseLostLine(count == 0 ? EIO : error);
    return false;
}

void ModbusLibrary::ConvertLibmodbusErrorToModbusError(int aErrno, ModbusDataError& aResult)
{
    static const eModbusErrorType scLibmodbusErrors[16] = {
        MODBUS_EXCEPTION_RESPONSE_ILLEGAL_FUNCTION_ERROR,
        MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_ADDRESS_ERROR,
        MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_VALUE_ERROR,
        MODBUS_EXCEPTION_RESPONSE_SERVER_DEVICE_FAILURE_ERROR,
        MODBUS_EXCEPTION_RESPONSE_ACKNOWLEDGE_ERROR,
        MODBUS_EXCEPTION_RESPONSE_SERVER_DEVICE_BUSY_ERROR,
        MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE_ERROR,
        MODBUS_EXCEPTION_RESPONSE_MEMORY_PARITY_ERROR,
        MODBUS_UNKNOWN_ERROR, // libmodbus defines no error for exception code 9
        MODBUS_EXCEPTION_RESPONSE_GATEWAY_PATH_UNAVAILABLE_ERROR,
        MODBUS_EXCEPTION_RESPONSE_GATEWAY_TARGET_PATH_FAILED_TO_RESPOND_ERROR,
        MODBUS_INVALID_CHECKSUM_ERROR,
        MODBUS_INVALID_DATA_ERROR,
        MODBUS_INVALID_EXCEPTION_CODE_ERROR,
        MODBUS_UNKNOWN_EXCEPTION_CODE_ERROR,
        MODBUS_DATA_OVERFLOW_ERROR,
    };
    if (aErrno == ETIMEDOUT)
    {
        aResult.SetError(ERROR_SEVERITY_WARNING, MODBUS_TIMEOUT_ERROR);
    }
    else if (aErrno < 256)
    {
        aResult.SetError(ERROR_SEVERITY_ERROR, MODBUS_STANDARD_ERROR);
    }
    else if (aErrno >= MODBUS_ENOBASE + 1 && aErrno <= MODBUS_ENOBASE + 16)
    {
        aResult.SetError(ERROR_SEVERITY_ERROR, scLibmodbusErrors[aErrno - MODBUS_ENOBASE - 1]);
    }
    else
    {
        aResult.SetError(ERROR_SEVERITY_ERROR, MODBUS_UNKNOWN_ERROR);
    }
}

bool ModbusLibrary::PrepareOperation(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse)
{
    mCutShort = false;
    arResponse.SetModbusIdentification(arRequest.GetModbusFunctionCode(), arRequest.GetMainIdentifier(),
                                       arRequest.GetModbusIdentifier());
    arResponse.SetRequestType(arRequest.GetRequestType());
    if (mpModbusContext == nullptr || mLineLost)
    {
        // Nothing was exchanged: the answer must not pass for a success. A lost line
        // was logged once when it went; each exchange it fails still counts as failed,
        // as one on the broken port would have, so the bus LED and statistics show it.
        arResponse.SetError(ERROR_SEVERITY_ERROR, MODBUS_NOT_INITIALIZED_CONNECTION_ERROR);
        if (!mLineLost)
        {
            Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "PrepareOperation"),
                                 "Impossible to process any operation with null context.");
        }
        else
        {
            mrStatistician.UpdateStatisticActivity(arRequest.GetModbusIdentifier(), REQUEST_SEND, 0);
            mrStatistician.UpdateStatisticActivity(arRequest.GetModbusIdentifier(), REQUEST_KO, MODBUS_STANDARD_ERROR);
        }
        return false;
    }
    if (mLibmodbusWrapper.modbus_set_slave(mpModbusContext, arRequest.GetModbusIdentifier()) == -1)
    {
        ConvertLibmodbusErrorToModbusError(errno, arResponse);
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "PrepareOperation"),
                             "Update of the context has failed.");
        return false;
    }
    return true;
}

void ModbusLibrary::Refuse(ModbusBlockResponse& arResponse, const char* apMethod, const std::string& arText)
{
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, apMethod), arText);
    arResponse.SetError(ERROR_SEVERITY_ERROR, MODBUS_INVALID_DATA_ERROR);
}

template <typename ExchangeFunction>
void ModbusLibrary::RunExchange(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse, const char* apMethod,
                                bool aWarning, const char* apFailure, ExchangeFunction aExchange)
{
    const int slave = arRequest.GetModbusIdentifier();
    mrStatistician.UpdateStatisticActivity(slave, REQUEST_SEND, 0);
    int result = -1;
    int error = 0;
    const int attempts = static_cast<int>(mNumberOfRetries) + 1;
    for (int attempt = 0; attempt < attempts && IsOpen(); ++attempt)
    {
        // A retry after a time-out is a new request too.
        if (!WaitUntilAddressable(static_cast<uint8_t>(slave)))
        {
            error = ECANCELED;
            break;
        }
        result = aExchange();
        error = errno;
        if (result == -1)
        {
            AfterFailedExchange(static_cast<uint8_t>(slave), error);
            if (error == ECANCELED)
            {
                break;
            }
        }
        WaitIntertrame();
        if (result != -1)
        {
            break;
        }
    }
    if (result == -1 && error == ECANCELED)
    {
        // The stop cut it short (also before the request went out): no outcome to
        // count or to log.
        mCutShort = true;
        arResponse.SetError(ERROR_SEVERITY_ERROR, MODBUS_STANDARD_ERROR);
        return;
    }
    if (result != -1)
    {
        mJustReopened = false;
        arResponse.SetError(ERROR_SEVERITY_NONE, MODBUS_SUCCESS);
        mrStatistician.UpdateStatisticActivity(slave, REQUEST_OK, 0);
        return;
    }
    ConvertLibmodbusErrorToModbusError(error, arResponse);
    const std::string where = LoggingModule::LogLabel(this, apMethod);
    if (aWarning)
    {
        Log::LogWarnMessage(gscModule, where, apFailure);
    }
    else
    {
        Log::LogErrorMessage(gscModule, where, apFailure);
    }
    mrStatistician.UpdateStatisticActivity(slave, REQUEST_KO, arResponse.GetErrorType());
}

ModbusBlockResponse ModbusLibrary::ReadBlock(ModbusBlockRequest& arRequest, uint8_t aFunction, const char* apMethod,
                                             bool aWarning, const char* apFailure)
{
    ModbusBlockResponse answer;
    if (!PrepareOperation(arRequest, answer))
    {
        return answer;
    }
    const int count = arRequest.GetLenObjId();
    const bool bits = aFunction == MODBUS_FC_READ_COILS || aFunction == MODBUS_FC_READ_DISCRETE_INPUTS;
    const int most = bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
    const int dataBytes = bits ? (count + 7) / 8 : 2 * count;
    const std::vector<uint8_t> request =
        RequestHead(arRequest.GetModbusIdentifier(), aFunction, arRequest.GetAddrSubFctObjType(), count);
    uint8_t reply[MODBUS_MAX_ADU_LENGTH];
    RunExchange(arRequest, answer, apMethod, aWarning, apFailure, [&]() {
        if (count < 1 || count > most)
        {
            errno = EMBMDATA;
            return -1;
        }
        return Transact(request, gscReadAnswerOverhead + dataBytes, reply);
    });
    if (answer.GetErrorSeverity() != ERROR_SEVERITY_NONE)
    {
        return answer;
    }
    if (!bits)
    {
        // The registers as they came, high byte first.
        answer.SetResponseData(reply + 3, static_cast<uint16_t>(dataBytes));
        return answer;
    }
    std::vector<uint8_t> values(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        values[static_cast<size_t>(i)] = static_cast<uint8_t>((reply[3 + i / 8] >> (i % 8)) & 1);
    }
    answer.SetResponseData(std::move(values));
    return answer;
}

ModbusBlockResponse ModbusLibrary::ReadCoils(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, MODBUS_FC_READ_COILS, "ReadCoils", false, "Read coils on modbus return an error");
}

ModbusBlockResponse ModbusLibrary::ReadDiscreteInputs(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, MODBUS_FC_READ_DISCRETE_INPUTS, "ReadDiscreteInputs", false,
                     "Read input on modbus return an error");
}

ModbusBlockResponse ModbusLibrary::ReadHoldingRegisters(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, MODBUS_FC_READ_HOLDING_REGISTERS, "ReadHoldingRegisters", true,
                     "Read register on modbus return an error");
}

ModbusBlockResponse ModbusLibrary::ReadInputRegisters(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, MODBUS_FC_READ_INPUT_REGISTERS, "ReadInputRegisters", false,
                     "Read input register on modbus return an error");
}

void ModbusLibrary::RunWrite(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse, const char* apMethod,
                             const char* apFailure, const std::vector<uint8_t>& arFrame, int aMost)
{
    uint8_t reply[MODBUS_MAX_ADU_LENGTH];
    const int count = arRequest.GetLenObjId();
    RunExchange(arRequest, arResponse, apMethod, false, apFailure, [&]() {
        if (count > aMost)
        {
            errno = EMBMDATA;
            return -1;
        }
        return Transact(arFrame, gscWriteAnswerLength, reply);
    });
}

ModbusBlockResponse ModbusLibrary::WriteSingleCoil(ModbusBlockRequest aRequest)
{
    ModbusBlockResponse answer;
    if (!PrepareOperation(aRequest, answer))
    {
        return answer;
    }
    const std::vector<uint8_t> data = aRequest.GetData();
    if (data.size() != 1)
    {
        Refuse(answer, "WriteSingleCoil", "Data are too long to write coil.");
        return answer;
    }
    RunWrite(aRequest, answer, "WriteSingleCoil", "Write coils on modbus return an error",
             RequestHead(aRequest.GetModbusIdentifier(), MODBUS_FC_WRITE_SINGLE_COIL, aRequest.GetAddrSubFctObjType(),
                         data[0] != 0 ? 0xFF00 : 0),
             1);
    return answer;
}

ModbusBlockResponse ModbusLibrary::WriteSingleRegister(ModbusBlockRequest aRequest)
{
    ModbusBlockResponse answer;
    if (!PrepareOperation(aRequest, answer))
    {
        return answer;
    }
    const std::vector<uint8_t> data = aRequest.GetData();
    if (data.size() != 2)
    {
        Refuse(answer, "WriteSingleRegister", "Data are too long to write register.");
        return answer;
    }
    RunWrite(aRequest, answer, "WriteSingleRegister", "Write register on modbus return an error.",
             RequestHead(aRequest.GetModbusIdentifier(), MODBUS_FC_WRITE_SINGLE_REGISTER,
                         aRequest.GetAddrSubFctObjType(), (data[0] << 8) | data[1]),
             1);
    return answer;
}

ModbusBlockResponse ModbusLibrary::WriteMultipleCoils(ModbusBlockRequest aRequest)
{
    ModbusBlockResponse answer;
    if (!PrepareOperation(aRequest, answer))
    {
        return answer;
    }
    const std::vector<uint8_t> data = aRequest.GetData();
    if (data.empty())
    {
        Refuse(answer, "WriteMultipleCoils", "No enought data to write multi coil.");
        return answer;
    }
    // The frame is built from the count: it must describe exactly the data given.
    const int count = aRequest.GetLenObjId();
    if (static_cast<size_t>(count) != data.size())
    {
        Refuse(answer, "WriteMultipleCoils", "Coil count does not match the data to write.");
        return answer;
    }
    std::vector<uint8_t> frame = RequestHead(aRequest.GetModbusIdentifier(), MODBUS_FC_WRITE_MULTIPLE_COILS,
                                             aRequest.GetAddrSubFctObjType(), count);
    frame.push_back(static_cast<uint8_t>((count + 7) / 8));
    for (int i = 0; i < count; i += 8)
    {
        uint8_t packed = 0;
        for (int bit = 0; bit < 8 && i + bit < count; ++bit)
        {
            packed = static_cast<uint8_t>(packed | ((data[static_cast<size_t>(i + bit)] != 0 ? 1 : 0) << bit));
        }
        frame.push_back(packed);
    }
    RunWrite(aRequest, answer, "WriteMultipleCoils", "Write multi coils on modbus return an error", frame,
             MODBUS_MAX_WRITE_BITS);
    return answer;
}

ModbusBlockResponse ModbusLibrary::WriteMultipleRegisters(ModbusBlockRequest aRequest)
{
    ModbusBlockResponse answer;
    if (!PrepareOperation(aRequest, answer))
    {
        return answer;
    }
    const uint16_t size = aRequest.GetDataSize();
    if (size < 2 || size % 2 != 0)
    {
        Refuse(answer, "WriteMultipleRegisters", "No enought data to write multi register.");
        return answer;
    }
    const int count = aRequest.GetLenObjId();
    if (count != size / 2)
    {
        Refuse(answer, "WriteMultipleRegisters", "Register count does not match the data to write.");
        return answer;
    }
    // The data already holds the registers high byte first.
    std::vector<uint8_t> frame = RequestHead(aRequest.GetModbusIdentifier(), MODBUS_FC_WRITE_MULTIPLE_REGISTERS,
                                             aRequest.GetAddrSubFctObjType(), count);
    frame.push_back(static_cast<uint8_t>(size & 0xFF));
    const std::vector<uint8_t> data = aRequest.GetData();
    frame.insert(frame.end(), data.begin(), data.end());
    RunWrite(aRequest, answer, "WriteMultipleRegisters", "Write multi register on modbus return an error", frame,
             MODBUS_MAX_WRITE_REGISTERS);
    return answer;
}

int ModbusLibrary::WriteAndReadMultipleRegisters(int aSlaveAddress, int aWriteRegisterAddress, int aNbWriteRegisters,
                                                 const uint16_t* apSrcBuffer, int aReadRegisterAddress,
                                                 int aNbReadRegisters, uint16_t* apDestBuffer)
{
    const std::string where = LoggingModule::LogLabel(this, "WriteAndReadMultipleRegisters");
    mCutShort = false;
    if (mLineLost)
    {
        return -1;
    }
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "Impossible to process any operation with null context.");
        return -1;
    }
    if (apSrcBuffer == nullptr || apDestBuffer == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "Impossible to process without buffer");
        return -1;
    }
    if (mLibmodbusWrapper.modbus_set_slave(mpModbusContext, aSlaveAddress) == -1)
    {
        Log::LogErrorMessage(gscModule, where, "Update of the context has failed.");
        return -1;
    }
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_SEND, 0);
    const uint8_t slave = static_cast<uint8_t>(aSlaveAddress);
    int result = -1;
    uint8_t reply[MODBUS_MAX_ADU_LENGTH];
    if (!WaitUntilAddressable(slave))
    {
        errno = ECANCELED;
    }
    else if (aNbWriteRegisters < 1 || aNbWriteRegisters > MODBUS_MAX_WR_WRITE_REGISTERS || aNbReadRegisters < 1 ||
             aNbReadRegisters > MODBUS_MAX_WR_READ_REGISTERS)
    {
        errno = EMBMDATA;
    }
    else
    {
        std::vector<uint8_t> frame =
            RequestHead(slave, MODBUS_FC_WRITE_AND_READ_REGISTERS, aReadRegisterAddress, aNbReadRegisters);
        PutWord(frame, aWriteRegisterAddress);
        PutWord(frame, aNbWriteRegisters);
        frame.push_back(static_cast<uint8_t>(2 * aNbWriteRegisters));
        for (int i = 0; i < aNbWriteRegisters; ++i)
        {
            PutWord(frame, apSrcBuffer[i]);
        }
        result = Transact(frame, gscReadAnswerOverhead + 2 * aNbReadRegisters, reply);
    }
    const int error = errno;
    if (result == -1)
    {
        AfterFailedExchange(slave, error);
        if (error == ECANCELED)
        {
            return -1;
        }
    }
    WaitIntertrame();
    if (result == -1)
    {
        ModbusDataError converted;
        ConvertLibmodbusErrorToModbusError(error, converted);
        Log::LogErrorMessage(gscModule, where, "Read and write register on modbus return an error");
        mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_KO, converted.GetErrorType());
        return -1;
    }
    for (int i = 0; i < aNbReadRegisters; ++i)
    {
        apDestBuffer[i] = static_cast<uint16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
    }
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
    return aNbReadRegisters;
}

int ModbusLibrary::Diagnostic(uint8_t /*aSlaveAddress*/, eDiagnosticSubFunctionCode /*aDiagSubFunction*/,
                              int /*aNbData*/, const uint16_t* /*apSrcDataBuffer*/, uint16_t* /*apDestDataBuffer*/)
{
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Diagnostic"), "No context to send diagnostic");
    }
    return -1;
}

int ModbusLibrary::BootLoaderManagement()
{
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "BootLoaderManagement"),
                             "No context to send bootloader management");
    }
    return -1;
}

int ModbusLibrary::SendRawRequest(uint8_t* apRawRequest, int aRequestLength, uint8_t* apRawResponse)
{
    mCutShort = false;
    if (!IsOpen() || apRawRequest == nullptr || aRequestLength < 1 ||
        (apRawRequest[0] != 0 && apRawResponse == nullptr))
    {
        return -1;
    }
    const uint8_t slave = apRawRequest[0];
    if (slave != 0)
    {
        if (!WaitUntilAddressable(slave))
        {
            mCutShort = true;
            return -1;
        }
        if (mLibmodbusWrapper.modbus_set_slave(mpModbusContext, slave) == -1)
        {
            return -1;
        }
        // The answer's length is not known here: it ends with the line's silence.
        const int length = Exchange(std::vector<uint8_t>(apRawRequest, apRawRequest + aRequestLength),
                                    MODBUS_RTU_MAX_ADU_LENGTH, apRawResponse);
        const int error = errno;
        if (length != -1)
        {
            mJustReopened = false;
            return length;
        }
        AfterFailedExchange(slave, error);
        return length;
    }
    if (mInterrupted.load())
    {
        mCutShort = true;
        return -1;
    }
    FlushBeforeRequest();
    if (mLibmodbusWrapper.modbus_send_raw_request(mpModbusContext, apRawRequest, aRequestLength) == -1)
    {
        CheckLine(errno);
        return -1;
    }
    // A broadcast gets no answer: wait for the frame to leave the line.
    const long micros = static_cast<long>(static_cast<double>(mInterTrame) / 3.5 * (aRequestLength + 2));
    WaitOnLine(-1, SteadyClock::now() + boost::chrono::microseconds(micros));
    return 0;
}

int ModbusLibrary::BroadcastTimeSynchronisation(uint32_t aTimeInSecs)
{
    const std::string where = LoggingModule::LogLabel(this, "BroadcastTimeSynchronisation");
    if (mLineLost)
    {
        return -1;
    }
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "No context to send time synchro");
        return -1;
    }
    uint8_t frame[8] = {0,
                        mscTimeSynchroFnCode,
                        static_cast<uint8_t>(mscMagicNumber >> 8),
                        static_cast<uint8_t>(mscMagicNumber & 0xFF),
                        static_cast<uint8_t>(aTimeInSecs >> 24),
                        static_cast<uint8_t>(aTimeInSecs >> 16),
                        static_cast<uint8_t>(aTimeInSecs >> 8),
                        static_cast<uint8_t>(aTimeInSecs)};
    mrStatistician.UpdateStatisticActivity(0, REQUEST_SEND, 0);
    const int result = SendRawRequest(frame, sizeof(frame), nullptr);
    if (result == -1 && mCutShort)
    {
        return -1;
    }
    if (result == -1)
    {
        Log::LogErrorMessage(gscModule, where, "Time synchro broadcast failed");
        mrStatistician.UpdateStatisticActivity(0, REQUEST_KO, MODBUS_INVALID_DATA_ERROR);
    }
    else
    {
        mrStatistician.UpdateStatisticActivity(0, REQUEST_OK, 0);
    }
    WaitIntertrame();
    return result == -1 ? -1 : 1;
}

void ModbusLibrary::CountNoAnswer(uint8_t aSlaveAddress)
{
    ModbusDataError converted;
    ConvertLibmodbusErrorToModbusError(ETIMEDOUT, converted);
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_KO, converted.GetErrorType());
}

bool ModbusLibrary::SendUserBlockRegisters(uint8_t aSlaveAddress, uint8_t aFnCode, uint8_t aBlockId,
                                           uint8_t aNbRegisters, const uint16_t* apRegisters)
{
    if (!IsOpen() || apRegisters == nullptr)
    {
        return false;
    }
    std::vector<uint8_t> frame{aSlaveAddress,
                               aFnCode,
                               static_cast<uint8_t>(mscMagicNumber >> 8),
                               static_cast<uint8_t>(mscMagicNumber & 0xFF),
                               aBlockId,
                               aNbRegisters};
    for (uint8_t i = 0; i < aNbRegisters; ++i)
    {
        frame.push_back(static_cast<uint8_t>(apRegisters[i] >> 8));
        frame.push_back(static_cast<uint8_t>(apRegisters[i] & 0xFF));
    }
    uint8_t answer[gscAnswerBufferLength] = {0};
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_SEND, 0);
    const int length = SendRawRequest(frame.data(), static_cast<int>(frame.size()), answer);
    WaitIntertrame();
    if (length == -1)
    {
        CountNoAnswer(aSlaveAddress);
        return false;
    }
    if (length == 6 && answer[1] == aFnCode && answer[2] == aBlockId)
    {
        mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
        return true;
    }
    return false;
}

int ModbusLibrary::UserBlockSetup(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                                  const uint16_t* apRegisterAddresses)
{
    const bool acknowledged =
        SendUserBlockRegisters(aSlaveAddress, mscUserBlockSetupFnCode, aBlockId, aNbRegisters, apRegisterAddresses);
    return acknowledged ? 1 : -1;
}

int ModbusLibrary::UserBlockRead(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                                 uint16_t* apDestRegisterBuffer)
{
    if (!IsOpen() || apDestRegisterBuffer == nullptr)
    {
        return -1;
    }
    uint8_t frame[6] = {aSlaveAddress,
                        mscUserBlockReadFnCode,
                        static_cast<uint8_t>(mscMagicNumber >> 8),
                        static_cast<uint8_t>(mscMagicNumber & 0xFF),
                        aBlockId,
                        aNbRegisters};
    uint8_t answer[gscAnswerBufferLength] = {0};
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_SEND, 0);
    const int length = SendRawRequest(frame, sizeof(frame), answer);
    WaitIntertrame();
    if (length == -1)
    {
        CountNoAnswer(aSlaveAddress);
        return -1;
    }
    // Only as many registers as asked for and as the answer holds are copied.
    const int announced = answer[3];
    if (length == 6 + 2 * aNbRegisters && answer[1] == mscUserBlockReadFnCode && answer[2] == aBlockId &&
        announced <= aNbRegisters && 4 + 2 * announced <= length)
    {
        for (int i = 0; i < announced; ++i)
        {
            apDestRegisterBuffer[i] = static_cast<uint16_t>((answer[4 + 2 * i] << 8) | answer[5 + 2 * i]);
        }
        mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
        return announced;
    }
    return -1;
}

int ModbusLibrary::UserBlockWrite(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                                  const uint16_t* apSrcRegisterBuffer)
{
    const bool acknowledged =
        SendUserBlockRegisters(aSlaveAddress, mscUserBlockWriteFnCode, aBlockId, aNbRegisters, apSrcRegisterBuffer);
    return acknowledged ? aNbRegisters : -1;
}

int ModbusLibrary::ReadDeviceIdentification(uint8_t aSlaveAddress, eReadDeviceIdentificationCodeType aReadDeviceIdCode,
                                            uint8_t aObjectId, sDeviceIdentificationObject** apObjectTable)
{
    if (!IsOpen() || apObjectTable == nullptr)
    {
        return -1;
    }
    const uint8_t code = static_cast<uint8_t>(aReadDeviceIdCode);
    uint8_t nextObject = code == READ_DEVICE_ID_CODE_SPECIFIC_INDIVIDUAL ? aObjectId : 0;
    sDeviceIdentificationObject* table = nullptr;
    int announced = 0;
    int received = 0;
    auto release = [&]() {
        for (int i = 0; i < received; ++i)
        {
            delete[] table[i].mObjectValue;
        }
        delete[] table;
        table = nullptr;
    };

    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_SEND, 0);
    for (;;)
    {
        uint8_t frame[5] = {aSlaveAddress, mscReadDeviceIdentificationFnCode, 0x0E, code, nextObject};
        uint8_t answer[gscAnswerBufferLength] = {0};
        const int length = SendRawRequest(frame, sizeof(frame), answer);
        if (length == -1)
        {
            CountNoAnswer(aSlaveAddress);
            release();
            WaitIntertrame();
            return -1;
        }
        const uint8_t conformity = answer[4];
        const uint8_t moreFollows = answer[5];
        const bool accepted = length >= 10 && length <= gscAnswerBufferLength &&
                              answer[1] == mscReadDeviceIdentificationFnCode && answer[2] == 0x0E &&
                              answer[3] == code &&
                              ((conformity >= 1 && conformity <= 3) || (conformity >= 0x81 && conformity <= 0x83)) &&
                              (moreFollows == 0x00 || moreFollows == 0xFF);
        if (!accepted)
        {
            release();
            WaitIntertrame();
            return -1;
        }
        if (table == nullptr)
        {
            announced = answer[7];
            table = new sDeviceIdentificationObject[announced > 0 ? announced : 1]();
        }
        int position = 8;
        for (int i = 0; i < answer[7] && received < announced; ++i)
        {
            if (position + 2 > length)
            {
                break;
            }
            const int objectLength = answer[position + 1];
            if (position + 2 + objectLength > length)
            {
                break;
            }
            sDeviceIdentificationObject& object = table[received++];
            object.mObjectIdentifier = answer[position];
            object.mObjectLength = objectLength;
            object.mObjectValue = new uint8_t[objectLength > 0 ? objectLength : 1];
            std::memcpy(object.mObjectValue, answer + position + 2, static_cast<size_t>(objectLength));
            position += 2 + objectLength;
        }
        if (moreFollows == 0xFF && received < announced && code != READ_DEVICE_ID_CODE_SPECIFIC_INDIVIDUAL &&
            answer[6] != 0)
        {
            mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
            mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_SEND, 0);
            nextObject = answer[6];
            continue;
        }
        if (moreFollows != 0x00)
        {
            release();
            WaitIntertrame();
            return -1;
        }
        if (received == announced)
        {
            mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
        }
        *apObjectTable = table;
        WaitIntertrame();
        return received;
    }
}

uint32_t ModbusLibrary::TimeSynchroValue(std::time_t aUtcSeconds)
{
    const long long local = static_cast<long long>(aUtcSeconds) + LocalOffsetSeconds(aUtcSeconds);
    return static_cast<uint32_t>(local - gscSecondsFrom1970To2000);
}

std::vector<uint8_t> ModbusLibrary::TimeWriteData(uint16_t aRegisterCount, std::time_t aUtcSeconds)
{
    std::vector<uint8_t> data;
    if (aRegisterCount == 6)
    {
        struct tm local;
        if (localtime_r(&aUtcSeconds, &local) == nullptr)
        {
            return data;
        }
        const int fields[6] = {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900 - 2000,
                               local.tm_hour, local.tm_min,     local.tm_sec};
        for (int field : fields)
        {
            data.push_back(0);
            data.push_back(static_cast<uint8_t>(field));
        }
    }
    else if (aRegisterCount == 2)
    {
        const uint32_t local =
            static_cast<uint32_t>(static_cast<long long>(aUtcSeconds) + LocalOffsetSeconds(aUtcSeconds));
        data = {static_cast<uint8_t>(local >> 24), static_cast<uint8_t>(local >> 16), static_cast<uint8_t>(local >> 8),
                static_cast<uint8_t>(local)};
    }
    return data;
}

} // namespace ExtensionModule
