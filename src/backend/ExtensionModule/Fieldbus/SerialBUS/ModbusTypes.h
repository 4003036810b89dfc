/*
 * Declares the enums that classify a block (function code, scheduling priority, error severity and
 * kind) and four small value classes that each hold one aspect of a block or its answer. Registers
 * are carried as bytes, two per register with the high byte first, and are turned into uint16_t
 * values only on request. Every class is copyable and movable, so blocks can be passed through
 * queues and lists by value.
 */
#ifndef EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSTYPES_H
#define EXTENSIONMODULE_FIELDBUS_SERIALBUS_MODBUSTYPES_H

// Records that make up a Modbus request block and its answer inside the driver.

#include <cstdint>
#include <utility>
#include <vector>

namespace ExtensionModule
{

// SerialBusCore only sends register reads, single and multiple register writes, time writes and
// time synchronisation. It answers every other code at once with MODBUS_UNKNOWN_ERROR.
enum eModbusFunctionCode
{
    TYPE_NONE = 0,
    TYPE_INPUT_READ = 2,
    TYPE_REGISTER_READ = 3,
    TYPE_SINGLE_REGISTER_WRITE = 6,
    TYPE_DIAGNOSTIC = 8,
    TYPE_MULTIPLE_REGISTER_WRITE = 16,
    TYPE_REGISTER_READ_WRITE = 23,
    TYPE_TIME_SYNC = 65,
    TYPE_TIME_WRITE = 66,
    TYPE_IDENTIFICATION = 4314,
    TYPE_USER_BLOCK_SETUP = 6701,
    TYPE_USER_BLOCK_READ = 6702,
    TYPE_USER_BLOCK_WRITE = 6703
};

// Selects the list of the bus thread that schedules a block.
enum eModbusRequestType
{
    // SerialBusCore keeps one list per value except INSTANTANEOUS, which has its own list. A block
    // of any other value is logged and dropped.
    REQUEST_TYPE_CYCLIC_HIGH = 1,
    REQUEST_TYPE_CYCLIC_NORMAL = 2,
    REQUEST_TYPE_CYCLIC_LOW = 3,
    REQUEST_TYPE_LONG_TIME = 10,
    REQUEST_TYPE_INSTANTANEOUS = 20
};

enum eErrorSeverity
{
    ERROR_SEVERITY_NONE = 0,
    ERROR_SEVERITY_WARNING = 1,
    ERROR_SEVERITY_ERROR = 2
};

// Refusals made before any frame use MODBUS_INVALID_DATA_ERROR when the register count does not
// suit the function code, and MODBUS_UNKNOWN_ERROR when the code is unsupported.
enum eModbusErrorType
{
    MODBUS_SUCCESS = 0,
    MODBUS_UNKNOWN_ERROR = 1,
    MODBUS_STANDARD_ERROR = 2,
    MODBUS_NOT_INITIALIZED_CONNECTION_ERROR = 3,
    MODBUS_EXCEPTION_RESPONSE_ILLEGAL_FUNCTION_ERROR = 4,
    MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_ADDRESS_ERROR = 5,
    MODBUS_EXCEPTION_RESPONSE_ILLEGAL_DATA_VALUE_ERROR = 6,
    MODBUS_EXCEPTION_RESPONSE_SERVER_DEVICE_FAILURE_ERROR = 7,
    MODBUS_EXCEPTION_RESPONSE_ACKNOWLEDGE_ERROR = 8,
    MODBUS_EXCEPTION_RESPONSE_SERVER_DEVICE_BUSY_ERROR = 9,
    MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE_ERROR = 10,
    MODBUS_EXCEPTION_RESPONSE_MEMORY_PARITY_ERROR = 11,
    MODBUS_EXCEPTION_RESPONSE_GATEWAY_PATH_UNAVAILABLE_ERROR = 12,
    MODBUS_EXCEPTION_RESPONSE_GATEWAY_TARGET_PATH_FAILED_TO_RESPOND_ERROR = 13,
    MODBUS_INVALID_CHECKSUM_ERROR = 14,
    MODBUS_INVALID_DATA_ERROR = 15,
    MODBUS_INVALID_EXCEPTION_CODE_ERROR = 16,
    MODBUS_UNKNOWN_EXCEPTION_CODE_ERROR = 17,
    MODBUS_DATA_OVERFLOW_ERROR = 18,
    MODBUS_TIMEOUT_ERROR = 19
};

// What a block does and for whom.
class ModbusDataIdentification
{
public:
    ModbusDataIdentification();
    virtual ~ModbusDataIdentification() {}
    // A user-declared destructor suppresses the implicit move operations, so copy and move are
    // defaulted explicitly.
    ModbusDataIdentification(const ModbusDataIdentification&) = default;
    ModbusDataIdentification(ModbusDataIdentification&&) = default;
    ModbusDataIdentification& operator=(const ModbusDataIdentification&) = default;
    ModbusDataIdentification& operator=(ModbusDataIdentification&&) = default;

    void SetModbusIdentification(eModbusFunctionCode aObjectType, uint64_t aMainIdentifier, uint8_t aModbusIdentifier);
    void SetModbusIdentification(eModbusFunctionCode aObjectType, uint64_t aMainIdentifier,
                                 uint16_t aTransactionIdentifier, uint8_t aModbusIdentifier);
    void SetRequestType(eModbusRequestType aRequestType);

    eModbusFunctionCode GetModbusFunctionCode() const { return mModbusFunctionCode; }
    eModbusRequestType GetRequestType() const { return mRequestType; }
    uint8_t GetModbusIdentifier() const { return mModbusIdentifier; }
    uint16_t GetTransactionIdentifier() const { return mTransactionIdentifier; }
    uint64_t GetMainIdentifier() const { return mMainIdentifier; }

private:
    eModbusFunctionCode mModbusFunctionCode;
    eModbusRequestType mRequestType;
    // The slave address of the block. The bus thread uses it to key statistics, rotation rounds
    // and held blocks.
    uint8_t mModbusIdentifier;
    // Set only through the four-argument SetModbusIdentification; it stays 0 otherwise.
    uint16_t mTransactionIdentifier;
    // The key by which a block is withdrawn from the lists and by which held blocks are
    // de-duplicated.
    uint64_t mMainIdentifier;
};

// Register address (or sub-function, object type), count (or object id), data to write.
class ModbusDataParameters
{
public:
    ModbusDataParameters();
    virtual ~ModbusDataParameters() {}
    ModbusDataParameters(const ModbusDataParameters&) = default;
    ModbusDataParameters(ModbusDataParameters&&) = default;
    ModbusDataParameters& operator=(const ModbusDataParameters&) = default;
    ModbusDataParameters& operator=(ModbusDataParameters&&) = default;

    void SetParameters(uint16_t aAddr_SubFct_ObjType);
    void SetParameters(uint16_t aAddr_SubFct_ObjType, uint16_t aLen_ObjId);
    void SetParameters(std::vector<uint8_t> aData);
    void SetParameters(uint16_t aAddr_SubFct_ObjType, std::vector<uint8_t> aData);
    void SetParameters(uint16_t aAddr_SubFct_ObjType, uint16_t aLen_ObjId, std::vector<uint8_t> aData);

    uint16_t GetAddrSubFctObjType() const { return mAddr_SubFct_ObjType; }
    uint16_t GetLenObjId() const { return mLen_ObjId; }
    uint16_t GetDataSize() const { return static_cast<uint16_t>(mData.size()); }
    // Returns a copy. The pointer overloads need room for GetDataSize() bytes, or GetDataSize()/2
    // registers.
    std::vector<uint8_t> GetData() const { return mData; }
    void GetData(uint8_t* apData) const;
    // One register per byte pair, first byte high; nothing for an odd byte count.
    void GetData(uint16_t* apData) const;

private:
    uint16_t mAddr_SubFct_ObjType;
    // For writes, the bus thread checks this as the register count. It must be exactly 1 for a
    // single-register write and at least 2 for multiple-register and time writes; otherwise the
    // block is refused.
    uint16_t mLen_ObjId;
    // The bytes to write, two per register, high byte first.
    std::vector<uint8_t> mData;
};

// Holds only the bytes of an answer; registers read back are stored as byte pairs, high byte
// first.
class ModbusDataResponse
{
public:
    ModbusDataResponse() {}
    virtual ~ModbusDataResponse() {}
    ModbusDataResponse(const ModbusDataResponse&) = default;
    ModbusDataResponse(ModbusDataResponse&&) = default;
    ModbusDataResponse& operator=(const ModbusDataResponse&) = default;
    ModbusDataResponse& operator=(ModbusDataResponse&&) = default;

    void SetResponseData(std::vector<uint8_t> aData);
    void SetResponseData(const uint8_t* apResponseArrayFirst, uint16_t aResponseLenInUint8);
    // Appends each register as two bytes, high byte first.
    void SetResponseData(const uint16_t* apResponseArrayFirst, uint16_t aResponseLenInUint16);

    // Returns a copy; TakeResponseData avoids the copy when the bytes are needed only once.
    std::vector<uint8_t> GetResponseData() const { return mResponseData; }
    // The answer's bytes handed over; the answer keeps none.
    std::vector<uint8_t> TakeResponseData() { return std::move(mResponseData); }
    void GetResponseData(uint8_t* apData) const;
    void GetResponseData(uint16_t* apData) const;
    uint16_t GetSize() const { return static_cast<uint16_t>(mResponseData.size()); }

private:
    std::vector<uint8_t> mResponseData;
};

class ModbusDataError
{
public:
    // Starts in the no-error state, ERROR_SEVERITY_NONE with MODBUS_SUCCESS.
    ModbusDataError() : mErrorSeverity(ERROR_SEVERITY_NONE), mErrorType(MODBUS_SUCCESS) {}
    virtual ~ModbusDataError() {}
    ModbusDataError(const ModbusDataError&) = default;
    ModbusDataError(ModbusDataError&&) = default;
    ModbusDataError& operator=(const ModbusDataError&) = default;
    ModbusDataError& operator=(ModbusDataError&&) = default;

    // Severity and type are set together and are not checked against each other.
    void SetError(eErrorSeverity aSeverity, eModbusErrorType aType)
    {
        mErrorSeverity = aSeverity;
        mErrorType = aType;
    }
    eErrorSeverity GetErrorSeverity() const { return mErrorSeverity; }
    eModbusErrorType GetErrorType() const { return mErrorType; }

private:
    eErrorSeverity mErrorSeverity;
    eModbusErrorType mErrorType;
};

} // namespace ExtensionModule

#endif
