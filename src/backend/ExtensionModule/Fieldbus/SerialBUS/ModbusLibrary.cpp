/*
 * Builds Modbus RTU request frames by hand and sends them through a line object (mLine) opened
 * over a libmodbus RTU context, then checks each answer before returning its data in a
 * ModbusBlockResponse or in caller buffers. Initialize creates the context and opens the line.
 * Each operation clears the per-operation flags, checks the context and line, sets the slave, and
 * brackets the exchange with BeginExchange and EndExchange. Each failed attempt is retried up to
 * mNumberOfRetries times, and every attempt is followed by the inter-frame wait. The statistician
 * is told SEND, then OK or KO, except when ECANCELED marks an operation cut short by a stop, which
 * is neither logged nor counted as an outcome.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusLibrary.h"

#include "LoggingModule/LoggerManager.h"

#include <cerrno>
#include <cstring>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_EXTENSION_MODULE;
// Seconds from the Unix epoch to the start of 2000 UTC; TimeSynchroValue subtracts it so the
// broadcast time counts from 2000.
const std::time_t gscSecondsFrom1970To2000 = 946684800;
// Size of the stack buffers that receive raw answers; ReadDeviceIdentification also rejects any
// answer longer than this.
const int gscAnswerBufferLength = 256;
// An exception answer carries the request's function code with this bit set, so function 0x03
// comes back as 0x83.
const uint8_t gscExceptionBit = 0x80;
// Slave, function with the exception bit, exception code and two checksum bytes; any other length
// makes the exception itself invalid in CheckAnswer.
const int gscExceptionAnswerLength = 5;
// Slave, function, the echoed address and value (or count), checksum.
const int gscWriteAnswerLength = 8;
// Slave, function, byte count, then the data and the checksum.
const int gscReadAnswerOverhead = 5;

// Appends the low 16 bits of the value high byte first, so 0x1234 becomes 0x12, 0x34; any bits
// above 0xFFFF are dropped.
void PutWord(std::vector<uint8_t>& arFrame, int aWord)
{
    arFrame.push_back(static_cast<uint8_t>((aWord >> 8) & 0xFF));
    arFrame.push_back(static_cast<uint8_t>(aWord & 0xFF));
}

// Slave, function, then two words, high byte first: the head of every register and
// coil request.
std::vector<uint8_t> RequestHead(int aSlave, uint8_t aFunction, int aFirst, int aSecond)
{
    // The slave number is cut to one byte, as it occupies a single byte on the wire.
    std::vector<uint8_t> frame{static_cast<uint8_t>(aSlave), aFunction};
    PutWord(frame, aFirst);
    PutWord(frame, aSecond);
    return frame;
}

// Selects the functions whose answer carries a byte count rather than an echo of the request;
// CheckAnswer uses this to pick its comparison.
bool IsRead(uint8_t aFunction)
{
    return aFunction == MODBUS_FC_READ_COILS || aFunction == MODBUS_FC_READ_DISCRETE_INPUTS ||
           aFunction == MODBUS_FC_READ_HOLDING_REGISTERS || aFunction == MODBUS_FC_READ_INPUT_REGISTERS ||
           aFunction == MODBUS_FC_WRITE_AND_READ_REGISTERS;
}

// Returns the local zone's offset east of UTC at that instant, summer time included, taken from
// tm_gmtoff; if localtime_r fails it returns 0, so the time is then used as UTC.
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

// The context is created only by Initialize. mLine shares the same wrapper, and the retry count
// stays 0 until Initialize is given a non-negative value.
ModbusLibrary::ModbusLibrary(ModbusStatistician& arStatistician, sLibmodbusWrapperType aLibmodbusWrapper)
    : mrStatistician(arStatistician), mLibmodbusWrapper(aLibmodbusWrapper), mpModbusContext(nullptr),
      mNumberOfRetries(0), mInterTrame(0), mLine(mLibmodbusWrapper), mCutShort(false), mHeldBackItsSlave(false)
{
}

// Releases the line and the context, if any, through Close.
ModbusLibrary::~ModbusLibrary() { Close(); }

// A negative retry count keeps the current one. Close runs first so a second Initialize frees the
// earlier context. The inter-frame gap is computed before the line opens because Open receives it.
// If Open fails, the new context is kept until the next Close or Initialize.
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

    mpModbusContext = mLibmodbusWrapper.modbus_new_rtu(aDevice.c_str(), aBaudRate, aParity, aNbDataBits, aNbStopBits);
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "Error during create modbus context.");
        return false;
    }
    // RS-485 line; the ioctl fails on lines that are not RS-485 capable, which is harmless.
    mLibmodbusWrapper.modbus_rtu_set_serial_mode(mpModbusContext, MODBUS_RTU_RS485);
    mLibmodbusWrapper.modbus_set_debug(mpModbusContext, aDebug ? 1 : 0);
    // The line sets the response time-out: it waits for answers itself.
    if (!mLine.Open(mpModbusContext, aDevice, aBaudRate, aParity, aNbDataBits, aNbStopBits, aTimeout, mInterTrame))
    {
        // errno is saved at once so the logging call cannot change it before modbus_strerror reads
        // it.
        const int error = errno;
        Log::LogErrorMessage(gscModule, where,
                             std::string("Modbus connection failed : ") + mLibmodbusWrapper.modbus_strerror(error));
        return false;
    }
    return true;
}

// The line is closed before the context it was opened over is freed. Resetting the pointer to null
// makes a second call do nothing to the context.
void ModbusLibrary::Close()
{
    mLine.Close();
    if (mpModbusContext != nullptr)
    {
        mLibmodbusWrapper.modbus_close(mpModbusContext);
        mLibmodbusWrapper.modbus_free(mpModbusContext);
        mpModbusContext = nullptr;
    }
}

// Discards pending data with modbus_flush; a missing context or a failed flush is only logged, and
// nothing is returned.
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

// Returns the gap in microseconds: 9600 baud gives 4185, 19200 to 115200 give 2005, and any other
// rate, slower ones included, gives 8021.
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

// Called after each exchange so the next frame does not start inside the required silence.
void ModbusLibrary::WaitIntertrame() { mLine.WaitForSilence(); }

// Validates a received frame against its request and reports the cause in errno with libmodbus
// codes. It checks the slave first, then an exception answer, then the function and the exact
// length, and last the content. The request must hold at least six bytes and the answer at least
// three. Example: a five-byte exception answer with code 2 gives MODBUS_ENOBASE + 2. A longer one,
// or a code of MODBUS_EXCEPTION_MAX or more, gives EMBBADEXC.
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
    // Example: reading 3 registers expects 5 + 6 = 11 bytes, so the byte count in the answer must
    // be 6. A write answer must repeat bytes 2 to 5 of the request.
    if (!matches)
    {
        errno = EMBBADDATA;
    }
    return matches;
}

// Returns the answer's length, or -1 with errno set by the line or by CheckAnswer.
int ModbusLibrary::Transact(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer)
{
    const int length = mLine.Exchange(arRequest, aExpected, apAnswer);
    if (length == -1)
    {
        return -1;
    }
    if (!CheckAnswer(arRequest, apAnswer, length, aExpected))
    {
        // Another slave's late frame, or a broken one, may have come in place of the
        // answer, which is then still on its way; the slave's own refusal is its answer.
        const int error = errno;
        // Only codes MODBUS_ENOBASE + 1 up to MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX - 1 are the
        // slave's own exceptions. A wrong slave, bad data or an invalid exception tells the line
        // that the true answer may still arrive.
        if (error <= MODBUS_ENOBASE || error >= MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX)
        {
            mLine.AnswerMayStillCome();
        }
        // errno is restored in case AnswerMayStillCome changed it, since the caller reads it right
        // after.
        errno = error;
        return -1;
    }
    return length;
}

// Clears the flags that describe the last operation, so a value left over from an earlier call is
// never read as this one's.
void ModbusLibrary::BeginOperation()
{
    mCutShort = false;
    mHeldBackItsSlave = false;
}

// A cancelled attempt only marks the operation as cut short. Every other error goes to the line's
// CheckLine, which receives the errno value.
void ModbusLibrary::AfterFailedAttempt(int aErrno)
{
    if (aErrno == ECANCELED)
    {
        mCutShort = true;
    }
    else
    {
        mLine.CheckLine(aErrno);
    }
}

// ETIMEDOUT is tested first because it is below 256 and would otherwise count as a standard system
// error. Codes MODBUS_ENOBASE + 1 to + 16 index the table from 0; for example, MODBUS_ENOBASE + 2
// selects the illegal-data-address entry. Anything else is unknown.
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

// The response is given the request's identification and type before any check, so even a refused
// request can be matched to its answer. On false the response already holds the error.
bool ModbusLibrary::PrepareOperation(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse)
{
    BeginOperation();
    arResponse.SetModbusIdentification(arRequest.GetModbusFunctionCode(), arRequest.GetMainIdentifier(),
                                       arRequest.GetModbusIdentifier());
    arResponse.SetRequestType(arRequest.GetRequestType());
    if (mpModbusContext == nullptr || mLine.IsLost())
    {
        // Nothing was exchanged: the answer must not pass for a success. A lost line
        // was logged once when it went; each exchange it fails still counts as failed,
        // as one on the broken port would have, so the bus LED and statistics show it.
        arResponse.SetError(ERROR_SEVERITY_ERROR, MODBUS_NOT_INITIALIZED_CONNECTION_ERROR);
        if (!mLine.IsLost())
        {
            Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "PrepareOperation"),
                                 "Impossible to process any operation with null context.");
        }
        else
        {
            // SEND and KO are counted together for a lost line, since no exchange takes place to
            // report them later.
            mrStatistician.UpdateStatisticActivity(arRequest.GetModbusIdentifier(), REQUEST_SEND, 0);
            mrStatistician.UpdateStatisticActivity(arRequest.GetModbusIdentifier(), REQUEST_KO, MODBUS_STANDARD_ERROR);
        }
        return false;
    }
    if (mLibmodbusWrapper.modbus_set_slave(mpModbusContext, arRequest.GetModbusIdentifier()) == -1)
    {
        // errno from modbus_set_slave is converted so the response names why the slave could not
        // be set.
        ConvertLibmodbusErrorToModbusError(errno, arResponse);
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "PrepareOperation"),
                             "Update of the context has failed.");
        return false;
    }
    return true;
}

// Rejects a request before anything is sent: the response gets an invalid-data error, and no
// statistics are counted.
void ModbusLibrary::Refuse(ModbusBlockResponse& arResponse, const char* apMethod, const std::string& arText)
{
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, apMethod), arText);
    arResponse.SetError(ERROR_SEVERITY_ERROR, MODBUS_INVALID_DATA_ERROR);
}

// Runs one logical request with retries and records a single outcome. SEND is counted once,
// however many attempts follow, and OK or KO is counted at the end. If the line is already closed,
// the loop never runs: result stays -1 and error stays 0, which the conversion reports as a
// standard error.
template <typename ExchangeFunction>
void ModbusLibrary::RunExchange(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse, const char* apMethod,
                                bool aWarning, const char* apFailure, ExchangeFunction aExchange)
{
    const int slave = arRequest.GetModbusIdentifier();
    mrStatistician.UpdateStatisticActivity(slave, REQUEST_SEND, 0);
    int result = -1;
    int error = 0;
    // A retry repeats the same request, so an answer to an earlier attempt answers it
    // too: the attempts go back to back, each followed by the gap, and the guard comes
    // after them.
    if (!mLine.BeginExchange(static_cast<uint8_t>(slave)))
    {
        error = ECANCELED;
    }
    else
    {
        // Example: two retries give three attempts. The loop also stops as soon as the line is no
        // longer open.
        const int attempts = static_cast<int>(mNumberOfRetries) + 1;
        for (int attempt = 0; attempt < attempts && mLine.IsOpen(); ++attempt)
        {
            result = aExchange();
            error = errno;
            if (result == -1)
            {
                // A cancelled attempt leaves at once, without the inter-frame wait; every other
                // attempt, failed or successful, is followed by the wait.
                AfterFailedAttempt(error);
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
        // EndExchange runs only when BeginExchange succeeded. Its result is kept in
        // mHeldBackItsSlave for this operation.
        mHeldBackItsSlave = mLine.EndExchange(static_cast<uint8_t>(slave));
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
        // The line is told of the success, and then the response and statistics are updated.
        mLine.Answered();
        arResponse.SetError(ERROR_SEVERITY_NONE, MODBUS_SUCCESS);
        mrStatistician.UpdateStatisticActivity(slave, REQUEST_OK, 0);
        return;
    }
    ConvertLibmodbusErrorToModbusError(error, arResponse);
    const std::string where = LoggingModule::LogLabel(this, apMethod);
    // The caller chooses the log level; ReadHoldingRegisters is the only shown caller that asks
    // for warnings.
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

// Shared by the four read functions. The count check sits inside the exchange, so an out-of-range
// count is counted as sent and failed, and each attempt reports EMBMDATA, as a libmodbus limit
// would, which the table turns into a data-overflow error.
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
    // Coils and inputs take one bit each, rounded up to whole bytes, and registers take two bytes
    // each. For example, 10 coils need 2 bytes and 10 registers need 20, so the expected answers
    // are 7 and 25 bytes.
    const int dataBytes = bits ? (count + 7) / 8 : 2 * count;
    const std::vector<uint8_t> request =
        RequestHead(arRequest.GetModbusIdentifier(), aFunction, arRequest.GetAddrSubFctObjType(), count);
    // Sized for the largest ADU, so any expected length that passes the count limit fits.
    uint8_t reply[MODBUS_MAX_ADU_LENGTH];
    RunExchange(arRequest, answer, apMethod, aWarning, apFailure, [&]() {
        if (count < 1 || count > most)
        {
            errno = EMBMDATA;
            return -1;
        }
        return Transact(request, gscReadAnswerOverhead + dataBytes, reply);
    });
    // Any failure, whether a cut-short stop, a timeout or a bad answer, returns the response with
    // its error and no data.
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
        // Bits are packed least significant first. For example, a first data byte of 0x05 gives
        // coil 0 = 1, coil 1 = 0 and coil 2 = 1.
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

// The only read whose failures are logged as warnings rather than errors.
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

// Sends a ready-made write frame with retries and expects the 8-byte echo. The count from
// GetLenObjId is checked against aMost inside the exchange, so a count too large is counted and
// reported as a failed exchange.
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

// Exactly one data byte is accepted; any non-zero byte writes 0xFF00 (on), and zero writes 0x0000
// (off), the only two values a single-coil write carries.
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

// Takes exactly two data bytes, high byte first; for example, {0x12, 0x34} writes 0x1234.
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

// Takes one data byte per coil, and the count must equal the number of bytes. Coils are packed
// eight per byte, least significant first. For example, 10 coils give a byte count of 2, with
// coils 8 and 9 in bits 0 and 1 of the second byte.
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
    // Byte count: the coil count rounded up to whole bytes.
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

// Needs an even number of data bytes, at least two, with a register count of exactly half that.
// For example, 3 registers need 6 bytes, which are copied after the byte count unchanged.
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
    // The byte count field holds one byte, so only the low 8 bits of the size are sent.
    frame.push_back(static_cast<uint8_t>(size & 0xFF));
    const std::vector<uint8_t> data = aRequest.GetData();
    frame.insert(frame.end(), data.begin(), data.end());
    RunWrite(aRequest, answer, "WriteMultipleRegisters", "Write multi register on modbus return an error", frame,
             MODBUS_MAX_WRITE_REGISTERS);
    return answer;
}

// Makes a single attempt with no retries and returns the number of registers read, or -1. A lost
// line returns at once, with no log and no statistics. The frame holds the read address and count,
// then the write address and count, the byte count and the values. Counts outside the limits are
// caught after BeginExchange, so they are counted as sent and failed.
int ModbusLibrary::WriteAndReadMultipleRegisters(int aSlaveAddress, int aWriteRegisterAddress, int aNbWriteRegisters,
                                                 const uint16_t* apSrcBuffer, int aReadRegisterAddress,
                                                 int aNbReadRegisters, uint16_t* apDestBuffer)
{
    const std::string where = LoggingModule::LogLabel(this, "WriteAndReadMultipleRegisters");
    BeginOperation();
    if (mLine.IsLost())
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
    const bool begun = mLine.BeginExchange(slave);
    if (!begun)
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
    // errno is captured before EndExchange and the statistics calls can change it.
    const int error = errno;
    if (begun)
    {
        mHeldBackItsSlave = mLine.EndExchange(slave);
    }
    if (result == -1)
    {
        AfterFailedAttempt(error);
        if (error == ECANCELED)
        {
            // A cancelled exchange returns without the inter-frame wait, a KO count or a log
            // entry.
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
        // The read registers start at offset 3, after the slave, function and byte count, high
        // byte first.
        apDestBuffer[i] = static_cast<uint16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
    }
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
    return aNbReadRegisters;
}

// Always returns -1; it only logs when there is no context.
int ModbusLibrary::Diagnostic(uint8_t /*aSlaveAddress*/, eDiagnosticSubFunctionCode /*aDiagSubFunction*/,
                              int /*aNbData*/, const uint16_t* /*apSrcDataBuffer*/, uint16_t* /*apDestDataBuffer*/)
{
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Diagnostic"), "No context to send diagnostic");
    }
    return -1;
}

// Always returns -1; it only logs when there is no context.
int ModbusLibrary::BootLoaderManagement()
{
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "BootLoaderManagement"),
                             "No context to send bootloader management");
    }
    return -1;
}

// Sends a complete frame whose first byte is the slave. Slave 0 is a broadcast: no answer is
// awaited, so the response buffer may be null. Otherwise the buffer must hold
// MODBUS_RTU_MAX_ADU_LENGTH bytes. No statistics are counted here; callers do that. Returns the
// answer length, the broadcast result, or -1.
int ModbusLibrary::SendRawRequest(uint8_t* apRawRequest, int aRequestLength, uint8_t* apRawResponse)
{
    BeginOperation();
    if (!mLine.IsOpen() || apRawRequest == nullptr || aRequestLength < 1 ||
        (apRawRequest[0] != 0 && apRawResponse == nullptr))
    {
        return -1;
    }
    const uint8_t slave = apRawRequest[0];
    if (slave != 0)
    {
        if (mLibmodbusWrapper.modbus_set_slave(mpModbusContext, slave) == -1)
        {
            return -1;
        }
        if (!mLine.BeginExchange(slave))
        {
            mCutShort = true;
            return -1;
        }
        // The answer's length is not known here: it ends with the line's silence.
        const int length = mLine.Exchange(std::vector<uint8_t>(apRawRequest, apRawRequest + aRequestLength),
                                          MODBUS_RTU_MAX_ADU_LENGTH, apRawResponse);
        const int error = errno;
        mHeldBackItsSlave = mLine.EndExchange(slave);
        if (length != -1)
        {
            mLine.Answered();
            return length;
        }
        AfterFailedAttempt(error);
        errno = error;
        return length;
    }
    const int result = mLine.Broadcast(apRawRequest, aRequestLength);
    // Only a cancelled broadcast marks the operation as cut short; any other result clears the
    // flag.
    mCutShort = result == -1 && errno == ECANCELED;
    return result;
}

// Broadcasts the given value as it is, without any time-zone or epoch conversion.
int ModbusLibrary::BroadcastTimeSynchronisation(uint32_t aTimeInSecs)
{
    return BroadcastTime([aTimeInSecs]() { return aTimeInSecs; });
}

// The clock is read only after the line is ready, through TimeSynchroValue. The lambda holds a
// reference that is used only during this call.
int ModbusLibrary::BroadcastTimeSynchronisation(const ClockFunction& arClock)
{
    return BroadcastTime([&arClock]() { return TimeSynchroValue(arClock()); });
}

// Broadcasts an 8-byte frame: slave 0, the time-sync function code, the two bytes of
// mscMagicNumber, and the value high byte first. A lost line returns -1 silently. Statistics are
// kept under slave 0. Returns 1 on success and -1 otherwise.
int ModbusLibrary::BroadcastTime(const std::function<uint32_t()>& arValue)
{
    const std::string where = LoggingModule::LogLabel(this, "BroadcastTimeSynchronisation");
    BeginOperation();
    if (mLine.IsLost())
    {
        return -1;
    }
    if (mpModbusContext == nullptr)
    {
        Log::LogErrorMessage(gscModule, where, "No context to send time synchro");
        return -1;
    }
    // Every slave hears it: it must not meet a late answer on the line. The wait is not
    // counted as the frame's time.
    if (!mLine.BeginBroadcast())
    {
        mCutShort = true;
        return -1;
    }
    const uint32_t value = arValue();
    uint8_t frame[8] = {0,
                        mscTimeSynchroFnCode,
                        static_cast<uint8_t>(mscMagicNumber >> 8),
                        static_cast<uint8_t>(mscMagicNumber & 0xFF),
                        static_cast<uint8_t>(value >> 24),
                        static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value)};
    mrStatistician.UpdateStatisticActivity(0, REQUEST_SEND, 0);
    const int result = SendRawRequest(frame, sizeof(frame), nullptr);
    // A cut-short broadcast returns without a count, a log entry or the inter-frame wait.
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

// Counts a failed raw exchange as a timeout KO, whatever errno actually was.
void ModbusLibrary::CountNoAnswer(uint8_t aSlaveAddress)
{
    ModbusDataError converted;
    ConvertLibmodbusErrorToModbusError(ETIMEDOUT, converted);
    mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_KO, converted.GetErrorType());
}

// Sends a user-block frame: slave, function, magic number, block id, register count, then each
// register high byte first. Only a 6-byte answer that echoes the function and block id counts as
// acknowledged. Any other answer returns false with SEND counted but no OK or KO.
bool ModbusLibrary::SendUserBlockRegisters(uint8_t aSlaveAddress, uint8_t aFnCode, uint8_t aBlockId,
                                           uint8_t aNbRegisters, const uint16_t* apRegisters)
{
    if (!mLine.IsOpen() || apRegisters == nullptr)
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

// Returns 1 when acknowledged and -1 otherwise.
int ModbusLibrary::UserBlockSetup(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                                  const uint16_t* apRegisterAddresses)
{
    const bool acknowledged =
        SendUserBlockRegisters(aSlaveAddress, mscUserBlockSetupFnCode, aBlockId, aNbRegisters, apRegisterAddresses);
    return acknowledged ? 1 : -1;
}

// Asks for a block of registers with a 6-byte frame. The buffer must hold aNbRegisters values. The
// answer must be exactly 6 + 2 * aNbRegisters bytes long and echo the function and block id; its
// own register count sits at byte 3.
int ModbusLibrary::UserBlockRead(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                                 uint16_t* apDestRegisterBuffer)
{
    if (!mLine.IsOpen() || apDestRegisterBuffer == nullptr)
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
    // Example: asking for 3 registers needs a 12-byte answer, an announced count of at most 3, and
    // 4 + 2 * count bytes available, so at most 3 registers are copied from offset 4.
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

// Returns the requested register count when acknowledged, and -1 otherwise.
int ModbusLibrary::UserBlockWrite(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                                  const uint16_t* apSrcRegisterBuffer)
{
    const bool acknowledged =
        SendUserBlockRegisters(aSlaveAddress, mscUserBlockWriteFnCode, aBlockId, aNbRegisters, apSrcRegisterBuffer);
    return acknowledged ? aNbRegisters : -1;
}

// Gathers identification objects over one or more answers. The first answer's object count (byte
// 7) sizes the table. Later answers append objects until that count is reached, as long as
// more-follows is 0xFF and the next object id is not 0. On success the caller owns the table and
// each value, all allocated with new[]. On -1 all of them are freed and *apObjectTable is left
// untouched.
int ModbusLibrary::ReadDeviceIdentification(uint8_t aSlaveAddress, eReadDeviceIdentificationCodeType aReadDeviceIdCode,
                                            uint8_t aObjectId, sDeviceIdentificationObject** apObjectTable)
{
    if (!mLine.IsOpen() || apObjectTable == nullptr)
    {
        return -1;
    }
    const uint8_t code = static_cast<uint8_t>(aReadDeviceIdCode);
    uint8_t nextObject = code == READ_DEVICE_ID_CODE_SPECIFIC_INDIVIDUAL ? aObjectId : 0;
    sDeviceIdentificationObject* table = nullptr;
    int announced = 0;
    int received = 0;
    // Frees only the entries already filled, then the table itself.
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
        // Answer layout: byte 4 conformity, byte 5 more-follows, byte 6 next object id, byte 7
        // object count, and objects from byte 8 as id, length and value.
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
            // At least one entry is allocated, so an announced count of 0 still gives a non-null
            // table; the entries are value-initialised.
            table = new sDeviceIdentificationObject[announced > 0 ? announced : 1]();
        }
        int position = 8;
        // An object that would run past the answer's length stops the parsing of that answer,
        // without failing the request.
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
            // At least one byte is allocated, even for an empty value.
            object.mObjectValue = new uint8_t[objectLength > 0 ? objectLength : 1];
            std::memcpy(object.mObjectValue, answer + position + 2, static_cast<size_t>(objectLength));
            position += 2 + objectLength;
        }
        // Each follow-up request is counted as a success of the previous one and a new SEND.
        if (moreFollows == 0xFF && received < announced && code != READ_DEVICE_ID_CODE_SPECIFIC_INDIVIDUAL &&
            answer[6] != 0)
        {
            mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
            mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_SEND, 0);
            nextObject = answer[6];
            continue;
        }
        // More-follows 0xFF that cannot be followed, because the code is individual access, the
        // next id is 0 or all objects are in, makes the whole request fail.
        if (moreFollows != 0x00)
        {
            release();
            WaitIntertrame();
            return -1;
        }
        // A partial table is still returned with its count, but it is not counted as OK.
        if (received == announced)
        {
            mrStatistician.UpdateStatisticActivity(aSlaveAddress, REQUEST_OK, 0);
        }
        *apObjectTable = table;
        WaitIntertrame();
        return received;
    }
}

// Local time in seconds since 2000, cut to 32 bits. For example, a UTC time of exactly
// gscSecondsFrom1970To2000 in a zone one hour east gives 3600.
uint32_t ModbusLibrary::TimeSynchroValue(std::time_t aUtcSeconds)
{
    const long long local = static_cast<long long>(aUtcSeconds) + LocalOffsetSeconds(aUtcSeconds);
    return static_cast<uint32_t>(local - gscSecondsFrom1970To2000);
}

// Builds register data to set a device clock. Six registers hold day, month (tm_mon + 1, so 1 to
// 12), years since 2000, hour, minute and second, each in the low byte of its register. Two
// registers hold the local seconds since 1970, high byte first. Any other count, or a failed
// conversion, gives an empty vector.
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
        // Unlike TimeSynchroValue, this value keeps the 1970 epoch: only the local offset is
        // added.
        const uint32_t local =
            static_cast<uint32_t>(static_cast<long long>(aUtcSeconds) + LocalOffsetSeconds(aUtcSeconds));
        data = {static_cast<uint8_t>(local >> 24), static_cast<uint8_t>(local >> 16), static_cast<uint8_t>(local >> 8),
                static_cast<uint8_t>(local)};
    }
    return data;
}

} // namespace ExtensionModule
