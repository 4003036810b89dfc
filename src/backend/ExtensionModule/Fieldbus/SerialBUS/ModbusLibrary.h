#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSLIBRARY_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSLIBRARY_H

#include "ExtensionModule/Fieldbus/SerialBUS/LibmodbusWrapper.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockResponse.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusStatistician.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialLine.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace ExtensionModule
{

// Modbus RTU master on the serial line: one exchange per block, with retries and
// the inter-frame gap, every exchange recorded in the statistics. Used by the bus
// thread only, but for its line's Interrupt.
//
// The operations build their requests and judge their answers: an answer that does
// not match its request (slave, function, length, byte count, checksum) is a failed
// exchange; so is a write whose echo does not repeat the request's register and value
// (one register or coil) or first register and count (several). The line (SerialLine)
// carries them: its port, the waits, one bounded exchange, the guard against late
// answers.
class ModbusLibrary
{
public:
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

    // Wall clock, in UTC seconds.
    typedef std::function<std::time_t()> ClockFunction;

    ModbusLibrary(ModbusStatistician& arStatistician, sLibmodbusWrapperType aLibmodbusWrapper);
    virtual ~ModbusLibrary();

    ModbusLibrary(const ModbusLibrary&) = delete;
    ModbusLibrary& operator=(const ModbusLibrary&) = delete;

    bool Initialize(std::string aDevice, int aBaudRate, char aParity, int aNbDataBits, int aNbStopBits, float aTimeout,
                    int8_t aNbRetries, bool aDebug);
    void Close();
    void Flush();
    // The line under the operations: its port, its waits and its guard.
    SerialLine& Line() { return mLine; }
    const SerialLine& Line() const { return mLine; }
    // The last operation was cut short by the stop: it has no outcome.
    bool WasCutShort() const { return mCutShort; }
    // The last operation held its slave back (SerialLine::EndExchange): an attempt failed
    // after its request went out, whatever the outcome.
    bool HeldBackItsSlave() const { return mHeldBackItsSlave; }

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
    // The same, carrying the time read from the clock once the broadcast may go out.
    int BroadcastTimeSynchronisation(const ClockFunction& arClock);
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
    // The answer to a register or coil request, of aExpected bytes, matches it; else
    // errno is set as libmodbus sets it for such an answer.
    static bool CheckAnswer(const std::vector<uint8_t>& arRequest, const uint8_t* apAnswer, int aLength, int aExpected);
    // The line's exchange, then CheckAnswer.
    int Transact(const std::vector<uint8_t>& arRequest, int aExpected, uint8_t* apAnswer);
    // Every failed attempt, whatever the operation: a stop marks the operation as cut
    // short, any other failure is looked at as a line that may have hung up.
    void AfterFailedAttempt(int aErrno);
    // Start of every operation: what is known of the last one is forgotten.
    void BeginOperation();
    // The broadcast of the value, read once no slave is held back.
    int BroadcastTime(const std::function<uint32_t()>& arValue);
    int SendRawRequest(uint8_t* apRawRequest, int aRequestLength, uint8_t* apRawResponse);
    bool PrepareOperation(ModbusBlockRequest& arRequest, ModbusBlockResponse& arResponse);
    void ConvertLibmodbusErrorToModbusError(int aErrno, ModbusDataError& aResult);
    // The inter-frame gap: the line's silence, discarding what arrives meanwhile.
    void WaitIntertrame();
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

    SerialLine mLine; // uses mLibmodbusWrapper and the context
    bool mCutShort;
    bool mHeldBackItsSlave;
};

} // namespace ExtensionModule

#endif
