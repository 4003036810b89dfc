#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSLIBRARY_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSLIBRARY_H

#include "ExtensionModule/Fieldbus/SerialBUS/LibmodbusWrapper.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockResponse.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatistician.h"

#include <boost/chrono.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace ExtensionModule
{

// Modbus RTU master on the serial line: one exchange per block, with retries and
// the inter-frame gap, every exchange recorded in the statistics. Used by the bus
// thread only, but for Interrupt.
//
// The line is kept in step with the requests: its input is flushed before each
// request, and after each exchange whatever arrives is discarded until the line
// has been silent for the inter-frame gap (a second answer, an answer to a
// broadcast, the rest of an answer that did not match). An answer that does not
// match its request (slave, function, length, byte count, checksum) is a failed
// exchange; so is a write whose echo does not repeat the request's register and
// value (one register or coil) or first register and count (several).
// A read answer names no register: after a time-out, the slave's late answer would
// pass for the answer to its next request. So a slave that timed out gets no request
// until the response time-out has passed again (MayAddress), and whatever arrives
// before a request to it is discarded.
// libmodbus frames the requests and checks the answers' framing and checksum; the
// waits are this class's: the first byte within the response time-out once the
// request is on the line, the bytes of an answer at most the byte time-out apart
// (four character times of the line, at least 50 ms), the whole exchange within the
// request's and the answer's time on the line, the response time-out and two byte
// time-outs. Each wait on the line also ends on Interrupt, the stop.
// A line that hangs up is closed, logged once, and reopened by its name with a
// back-off; meanwhile every exchange fails at once, without a log line each.
class ModbusLibrary
{
public:
    typedef boost::chrono::steady_clock SteadyClock;
    typedef std::function<SteadyClock::time_point()> SteadyClockFunction;

    enum eDiagnosticSubFunctionCode
    {
        DIAG_SUBFN_CODE_RET_QUERY_DATA = 0,
        DIAG_SUBFN_CODE_RESTART_COM_OPTION = 1,
        DIAG_SUBFN_CODE_RET_DIAG_REGISTER = 2,
        DIAG_SUBFN_CODE_CHANGE_ASCII_INPUT_DELIMITER = 3,
        DIAG_SUBFN_CODE_FORCE_LISTEN_ONLY_MODE = 4,
        DIAG_SUBFN_CODE_CLEAR_COUNTERS_AND_DIAG_REG = 10,
        DIAG_SUBFN_CODE_RET_BUS_MSG_COUNT = 11,
        DIAG_SUBFN_CODE_RET_BUS_COM_ERROR_COUNT = 12,
        DIAG_SUBFN_CODE_RET_BUS_EXC_COUNT = 13,
        DIAG_SUBFN_CODE_RET_SERVER_MSG_COUNT = 14,
        DIAG_SUBFN_CODE_RET_SERVER_NO_RESPONSE_COUNT = 15,
        DIAG_SUBFN_CODE_RET_SERVER_NACK_COUNT = 16,
        DIAG_SUBFN_CODE_RET_SERVER_BUSY_COUNT = 17,
        DIAG_SUBFN_CODE_RET_BUS_CHAR_OVERRUN_COUNT = 18,
        DIAG_SUBFN_CODE_CLEAR_OVERRUN_COUNTER_AND_FLAG = 20
    };

    enum eReadDeviceIdentificationCodeType
    {
        READ_DEVICE_ID_CODE_BASIC_STREAM = 1,
        READ_DEVICE_ID_CODE_REGULAR_STREAM = 2,
        READ_DEVICE_ID_CODE_EXTENDED_STREAM = 3,
        READ_DEVICE_ID_CODE_SPECIFIC_INDIVIDUAL = 4
    };

    struct sDeviceIdentificationObject
    {
        int mObjectIdentifier;
        int mObjectLength;
        uint8_t* mObjectValue;
    };

    static const int mscRtuMsgHeaderLength = 1;
    static const int mscRtuMsgCRCLength = 2;
    static const int mscRtuMsgExceptionLength = 2;
    static const uint8_t mscReadDeviceIdentificationFnCode = 0x2B;
    static const uint8_t mscDiagnosticFnCode = 8;
    static const uint8_t mscTimeSynchroFnCode = 0x41;
    static const uint8_t mscBootLoaderMgtFnCode = 0x42;
    static const uint8_t mscUserBlockSetupFnCode = 0x43;
    static const uint8_t mscUserBlockReadFnCode = 0x44;
    static const uint8_t mscUserBlockWriteFnCode = 0x45;
    // Follows the function code of every proprietary frame (high byte first).
    static const uint16_t mscMagicNumber = 0x7A5C;

    ModbusLibrary(ModbusStatistician& arStatistician, sLibmodbusWrapperType aLibmodbusWrapper);
    virtual ~ModbusLibrary();

    ModbusLibrary(const ModbusLibrary&) = delete;
    ModbusLibrary& operator=(const ModbusLibrary&) = delete;

    bool Initialize(std::string aDevice, int aBaudRate, char aParity, int aNbDataBits, int aNbStopBits, float aTimeout,
                    int8_t aNbRetries, bool aDebug);
    void Close();
    void Flush();
    // A context exists (it may still have failed to connect) and its line was not lost.
    bool IsOpen() const { return mpModbusContext != nullptr && !mLineLost; }
    // The line hung up: its port stays closed until ReopenIfDue opens it again.
    bool IsLineLost() const { return mLineLost; }
    // Opens a lost line again by its name when the back-off allows an attempt: the
    // first one second after the loss, each next one twice as long after the one
    // before, at most ten seconds. True when the line is open again.
    bool ReopenIfDue();
    // Seam for tests: the clock of the back-off.
    void SetSteadyClock(SteadyClockFunction aClock) { mSteadyClock = aClock; }

    // Any thread: the stop. Every wait on the line ends at once, and so does every
    // wait after it until ClearInterrupt; an exchange cut short fails (WasCutShort).
    void Interrupt();
    // Before the bus thread starts again.
    void ClearInterrupt();
    // The last operation was cut short by the stop: it has no outcome.
    bool WasCutShort() const { return mCutShort; }
    // False while a slave that timed out waits for its late answer to have had its
    // time (the broadcast address never does).
    bool MayAddress(uint8_t aSlave) const;
    // When the first slave held back may be addressed again; max when none is.
    SteadyClock::time_point NextAddressable() const;
    // How long the bytes of one answer may pause.
    SteadyClock::duration GetByteTimeout() const { return mByteTimeout; }

    ModbusBlockResponse ReadCoils(ModbusBlockRequest aRequest);
    ModbusBlockResponse ReadDiscreteInputs(ModbusBlockRequest aRequest);
    ModbusBlockResponse ReadHoldingRegisters(ModbusBlockRequest aRequest);
    ModbusBlockResponse ReadInputRegisters(ModbusBlockRequest aRequest);
    ModbusBlockResponse WriteSingleCoil(ModbusBlockRequest aRequest);
    ModbusBlockResponse WriteSingleRegister(ModbusBlockRequest aRequest);
    ModbusBlockResponse WriteMultipleCoils(ModbusBlockRequest aRequest);
    ModbusBlockResponse WriteMultipleRegisters(ModbusBlockRequest aRequest);

    int WriteAndReadMultipleRegisters(int aSlaveAddress, int aWriteRegisterAddress, int aNbWriteRegisters,
                                      const uint16_t* apSrcBuffer, int aReadRegisterAddress, int aNbReadRegisters,
                                      uint16_t* apDestBuffer);
    int Diagnostic(uint8_t aSlaveAddress, eDiagnosticSubFunctionCode aDiagSubFunction, int aNbData,
                   const uint16_t* apSrcDataBuffer, uint16_t* apDestDataBuffer);
    int ReadDeviceIdentification(uint8_t aSlaveAddress, eReadDeviceIdentificationCodeType aReadDeviceIdCode,
                                 uint8_t aObjectId, sDeviceIdentificationObject** apObjectTable);
    int BroadcastTimeSynchronisation(uint32_t aTimeInSecs);
    int BootLoaderManagement();
    int UserBlockSetup(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                       const uint16_t* apRegisterAddresses);
    int UserBlockRead(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters, uint16_t* apDestRegisterBuffer);
    int UserBlockWrite(uint8_t aSlaveAddress, uint8_t aBlockId, uint8_t aNbRegisters,
                       const uint16_t* apSrcRegisterBuffer);

    // The RTU silence between two frames at that baud rate.
    static int GetInterframeValueInMicros(int aBaudrate);

    // Time values put into frames, from UTC seconds and the local zone in force.
    // Seconds since 2000-01-01 00:00 local time.
    static uint32_t TimeSynchroValue(std::time_t aUtcSeconds);
    // 6 registers: day, month, year - 2000, hour, minute, second (local); 2 registers:
    // local seconds since 1970 as 32 bits, high first; any other count: nothing.
    static std::vector<uint8_t> TimeWriteData(uint16_t aRegisterCount, std::time_t aUtcSeconds);

private:
    enum eWait
    {
        WAIT_INPUT,
        WAIT_TIME,
        WAIT_STOP
    };

    // Opens the context's port; false (errno set) when it cannot be used.
    bool Connect();
    // Until the port (when aFd is not -1) has input, the time point or the stop.
    eWait WaitOnLine(int aFd, SteadyClock::time_point aUntil);
    // After a request of aSent bytes: until its answer of aExpected bytes has come, or
    // what came of it is followed by the byte time-out's silence or the exchange's time
    // is up. False, errno ETIMEDOUT, when nothing came within the response time-out
    // after the request's time on the line; ECANCELED on the stop.
    bool AwaitAnswer(int aFd, int aSent, int aExpected);
    // The request (slave, function, data: libmodbus adds the checksum) out and the
    // frame that answers it in: its length, or -1 with errno set.
    int Exchange(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer);
    // The answer to a register or coil request, of aExpected bytes, matches it; else
    // errno is set as libmodbus sets it for such an answer.
    static bool CheckAnswer(const std::vector<uint8_t>& arRequest, const uint8_t* apAnswer, int aLength, int aExpected);
    // Exchange, then CheckAnswer.
    int Transact(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer);
    // A failed exchange (errno aErrno) whose request went out: the slave gets no
    // request before an answer still on its way has had its time, QuietTime.
    void HoldBack(uint8_t aSlave, int aErrno);
    SteadyClock::duration QuietTime() const;
    // Every failed exchange, whatever the operation: its slave held back, a stop
    // marked as cutting it short, any other failure looked at as a line that may
    // have hung up.
    void AfterFailedExchange(uint8_t aSlave, int aErrno);
    // Before a request: waits until the slave may be addressed, discarding what
    // arrives. False on the stop.
    bool WaitUntilAddressable(uint8_t aSlave);
    // Reads what came on the readable port; false (the line closed) when it went away.
    bool Discard(int aFd, size_t& arDiscarded);
    int SendRawRequest(uint8_t* apRawRequest, int aRequestLength, uint8_t* apRawResponse);
    bool PrepareOperation(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse);
    void ConvertLibmodbusErrorToModbusError(int aErrno, ModbusDataError& aResult);
    // The inter-frame gap: waits until the line has been silent that long, discarding
    // what arrives meanwhile (for at most the response time-out).
    void WaitIntertrame();
    // Before each request: bytes already received belong to no request of ours.
    void FlushBeforeRequest();
    // After an exchange that failed with aErrno: a line that hung up is closed.
    void CheckLine(int aErrno);
    // Closes the port of a line that went away (logged once) and starts the back-off.
    void CloseLostLine(int aErrno);
    // Attempts, statistics and error conversion shared by the register and coil operations.
    template <typename ExchangeFunction>
    void RunExchange(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse, const char* apMethod,
                     bool aWarning, const char* apFailure, ExchangeFunction aExchange);
    void Refuse(ModbusBlockResponse& arResponse, const char* apMethod, const std::string& arText);
    // A raw exchange that got no answer counts as a time-out.
    void CountNoAnswer(uint8_t aSlaveAddress);
    // User-block setup and write: the registers (addresses or values) go out high
    // byte first; true when the slave acknowledged that block.
    bool SendUserBlockRegisters(uint8_t aSlaveAddress, uint8_t aFnCode, uint8_t aBlockId, uint8_t aNbRegisters,
                                const uint16_t* apRegisters);
    // One read of coils, inputs or registers: the values the slave sent become the answer's data.
    ModbusBlockResponse ReadBlock(ModbusBlockRequest& arRequest, uint8_t aFunction, const char* apMethod, bool aWarning,
                                  const char* apFailure);
    // One write of the frame built for it; at most aMost registers or coils.
    void RunWrite(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse, const char* apMethod,
                  const char* apFailure, const std::vector<uint8_t>& arFrame, int aMost);

    ModbusStatistician& mrStatistician;
    sLibmodbusWrapperType mLibmodbusWrapper;
    modbus_t* mpModbusContext;
    int8_t mNumberOfRetries;
    int mInterTrame;

    std::string mDevice;
    SteadyClock::duration mResponseTimeout;
    bool mLineLost;
    bool mJustReopened; // reopened, and no slave has answered through it since
    SteadyClock::duration mReopenDelay;
    SteadyClock::time_point mNextReopen;
    SteadyClockFunction mSteadyClock;
    int mGapPort = -1; // the port whose mode the gap last asked (-1: none since it was opened)
    bool mGapPortNonBlocking = false;

    SteadyClock::duration mCharacterTime;
    SteadyClock::duration mByteTimeout;
    std::array<SteadyClock::time_point, 256> mQuietUntil; // by slave: no request before
    const int mWakeFd;                                    // eventfd: readable once interrupted
    std::atomic<bool> mInterrupted;                       // set by any thread, cleared before a start
    bool mCutShort;
    bool mRequestSent; // the last exchange's request went out: its answer may come
};

} // namespace ExtensionModule

#endif
