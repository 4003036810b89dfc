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
      mSteadyClock([]() { return SteadyClock::now(); })
{
}

ModbusLibrary::~ModbusLibrary() { Close(); }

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
    float timeout = aTimeout > 0.0f ? aTimeout : 0.0f;
    const uint32_t seconds = static_cast<uint32_t>(timeout);
    const uint32_t micros = static_cast<uint32_t>((timeout - static_cast<float>(seconds)) * 1000000.0f);
    mLibmodbusWrapper.modbus_set_response_timeout(mpModbusContext, seconds, micros);
    mResponseTimeout = boost::chrono::seconds(seconds) + boost::chrono::microseconds(micros);
    mLibmodbusWrapper.modbus_set_debug(mpModbusContext, aDebug ? 1 : 0);

    if (!Connect())
    {
        const int error = errno;
        Log::LogErrorMessage(gscModule, where,
                             std::string("Modbus connection failed : ") + mLibmodbusWrapper.modbus_strerror(error));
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
        boost::this_thread::no_interruption_point::sleep_for(gap);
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
    // A line that never falls silent is given up on after the response time-out: the
    // next exchange fails and waits again.
    const SteadyClock::time_point discardUntil = now + mResponseTimeout;
    SteadyClock::time_point silentUntil = now + gap;
    uint8_t bytes[gscAnswerBufferLength];
    size_t discarded = 0;
    for (;;)
    {
        // The gap is slept out, then the line is looked at: bytes that came meanwhile
        // are discarded and the silence starts again. Sleeping costs far less than
        // waiting on the port, and on a sound line nothing ever comes. The bus thread
        // is no boost thread: the plain sleep (nanosleep) is the one that fits it, the
        // interruptible one waits on a condition variable and costs two more calls.
        boost::this_thread::no_interruption_point::sleep_for(silentUntil - now);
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
        FlushBeforeRequest();
        result = aExchange();
        error = errno;
        if (result == -1)
        {
            CheckLine(error);
        }
        WaitIntertrame();
        if (result != -1)
        {
            break;
        }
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

template <typename Value>
ModbusBlockResponse ModbusLibrary::ReadBlock(ModbusBlockRequest& arRequest, const char* apMethod, bool aWarning,
                                             const char* apFailure, int (*aRead)(modbus_t*, int, int, Value*))
{
    ModbusBlockResponse answer;
    if (!PrepareOperation(arRequest, answer))
    {
        return answer;
    }
    const int count = arRequest.GetLenObjId();
    // Room for the count: libmodbus writes as many values as were asked for. A read
    // within the fixed buffer (every register read libmodbus accepts) allocates nothing.
    Value fixed[gscAnswerBufferLength];
    std::vector<Value> larger;
    Value* values = fixed;
    if (count > gscAnswerBufferLength)
    {
        larger.resize(static_cast<size_t>(count));
        values = larger.data();
    }
    int read = 0;
    RunExchange(arRequest, answer, apMethod, aWarning, apFailure,
                [&]() { return read = aRead(mpModbusContext, arRequest.GetAddrSubFctObjType(), count, values); });
    if (answer.GetErrorSeverity() == ERROR_SEVERITY_NONE)
    {
        answer.SetResponseData(values, static_cast<uint16_t>(std::max(0, std::min(read, count))));
    }
    return answer;
}

ModbusBlockResponse ModbusLibrary::ReadCoils(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, "ReadCoils", false, "Read coils on modbus return an error",
                     mLibmodbusWrapper.modbus_read_bits);
}

ModbusBlockResponse ModbusLibrary::ReadDiscreteInputs(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, "ReadDiscreteInputs", false, "Read input on modbus return an error",
                     mLibmodbusWrapper.modbus_read_input_bits);
}

ModbusBlockResponse ModbusLibrary::ReadHoldingRegisters(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, "ReadHoldingRegisters", true, "Read register on modbus return an error",
                     mLibmodbusWrapper.modbus_read_registers);
}

ModbusBlockResponse ModbusLibrary::ReadInputRegisters(ModbusBlockRequest aRequest)
{
    return ReadBlock(aRequest, "ReadInputRegisters", false, "Read input register on modbus return an error",
                     mLibmodbusWrapper.modbus_read_input_registers);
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
    RunExchange(aRequest, answer, "WriteSingleCoil", false, "Write coils on modbus return an error", [&]() {
        return mLibmodbusWrapper.modbus_write_bit(mpModbusContext, aRequest.GetAddrSubFctObjType(), data[0]);
    });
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
    const uint16_t value = static_cast<uint16_t>((data[0] << 8) | data[1]);
    RunExchange(aRequest, answer, "WriteSingleRegister", false, "Write register on modbus return an error.", [&]() {
        return mLibmodbusWrapper.modbus_write_register(mpModbusContext, aRequest.GetAddrSubFctObjType(), value);
    });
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
    RunExchange(aRequest, answer, "WriteMultipleCoils", false, "Write multi coils on modbus return an error", [&]() {
        return mLibmodbusWrapper.modbus_write_bits(mpModbusContext, aRequest.GetAddrSubFctObjType(), count,
                                                   data.data());
    });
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
    std::vector<uint16_t> registers(static_cast<size_t>(count));
    aRequest.GetData(registers.data());
    RunExchange(aRequest, answer, "WriteMultipleRegisters", false, "Write multi register on modbus return an error",
                [&]() {
                    return mLibmodbusWrapper.modbus_write_registers(mpModbusContext, aRequest.GetAddrSubFctObjType(),
                                                                    count, registers.data());
                });
    return answer;
}

int ModbusLibrary::WriteAndReadMultipleRegisters(int aSlaveAddress, int aWriteRegisterAddress, int aNbWriteRegisters,
                                                 const uint16_t* apSrcBuffer, int aReadRegisterAddress,
                                                 int aNbReadRegisters, uint16_t* apDestBuffer)
{
    const std::string where = LoggingModule::LogLabel(this, "WriteAndReadMultipleRegisters");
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
    FlushBeforeRequest();
    const int result = mLibmodbusWrapper.modbus_write_and_read_registers(
        mpModbusContext, aWriteRegisterAddress, aNbWriteRegisters, apSrcBuffer, aReadRegisterAddress, aNbReadRegisters,
        apDestBuffer);
    const int error = errno;
    if (result == -1)
    {
        CheckLine(error);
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
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
    return result;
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
    if (!IsOpen() || apRawRequest == nullptr || aRequestLength < 1 ||
        (apRawRequest[0] != 0 && apRawResponse == nullptr))
    {
        return -1;
    }
    if (apRawRequest[0] != 0 && mLibmodbusWrapper.modbus_set_slave(mpModbusContext, apRawRequest[0]) == -1)
    {
        return -1;
    }
    FlushBeforeRequest();
    if (mLibmodbusWrapper.modbus_send_raw_request(mpModbusContext, apRawRequest, aRequestLength) == -1)
    {
        CheckLine(errno);
        return -1;
    }
    if (apRawRequest[0] != 0)
    {
        const int length = mLibmodbusWrapper.modbus_receive_confirmation(mpModbusContext, apRawResponse);
        if (length == -1)
        {
            CheckLine(errno);
        }
        else
        {
            mJustReopened = false;
        }
        return length;
    }
    // A broadcast gets no answer: wait for the frame to leave the line.
    const long micros = static_cast<long>(static_cast<double>(mInterTrame) / 3.5 * (aRequestLength + 2));
    boost::this_thread::no_interruption_point::sleep_for(boost::chrono::microseconds(micros));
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
