/*
 * Builds the serial bus's request blocks from a container's text parameters. Each
 * Set...FromContainer reads only the parameters it needs and parses them with strict integer or
 * seconds parsers. It then picks the Modbus function code and the scheduling kind, and fills the
 * block only when every check passes. The block keeps the caller's main identifier, never the
 * container. NextTimePointCompute adds a long-time block's period in milliseconds to the current
 * steady-clock time. SplitFromSeparator turns space-separated register values into the
 * high-byte-first buffer that write blocks carry.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"

#include "ExtensionModule/Common/ModbusContainer.h"
#include "LoggingModule/LoggerManager.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ExtensionModule
{

namespace
{
// Period of the time-synchronisation block: 600000 ms, that is 600 s.
const uint32_t gscTimeSynchroPeriodMs = 600000;
// Used when a long-time read names no period: 60000 ms, one minute.
const uint32_t gscDefaultLongTimePeriodMs = 60000;
// Highest unicast slave address in Modbus RTU; larger values are refused rather than truncated to
// a byte.
const long long gscMaxSlaveAddress = 247;

// A whole decimal integer (blanks around it allowed) within [aMin, aMax].
bool ParseInteger(const std::string& arText, long long aMin, long long aMax, long long& arValue)
{
    try
    {
        size_t used = 0;
        // std::stoll skips leading blanks and throws on empty or non-numeric text and on values
        // beyond long long; the catch below turns each such case into false.
        const long long value = std::stoll(arText, &used, 10);
        // Trailing blanks are consumed, so "12 " passes while "12a" or "1 2" still leave used
        // short of the size.
        while (used < arText.size() && std::isspace(static_cast<unsigned char>(arText[used])))
        {
            ++used;
        }
        // arValue is written only on success, so callers keep their zero default on failure.
        if (used != arText.size() || value < aMin || value > aMax)
        {
            return false;
        }
        arValue = value;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Seconds, fractions allowed, to whole milliseconds.
bool ParsePeriodMs(const std::string& arText, uint32_t& arPeriodMs)
{
    try
    {
        size_t used = 0;
        const double seconds = std::stod(arText, &used);
        // Fractions below one millisecond are dropped: "1.5" gives 1500 ms, "0.0004" gives 0. NaN
        // and infinity fail isfinite, and negatives and values above 4294967295 ms are refused.
        const double ms = std::floor(seconds * 1000.0);
        if (!std::isfinite(ms) || ms < 0.0 || ms > static_cast<double>(std::numeric_limits<uint32_t>::max()))
        {
            return false;
        }
        arPeriodMs = static_cast<uint32_t>(ms);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
} // namespace

ModbusBlockRequest::ModbusBlockRequest()
    : mLongTimePeriodMs(0), mNextRequestTimePoint(boost::chrono::steady_clock::now())
{
}

void ModbusBlockRequest::NextTimePointCompute()
{
    // The period counts from the moment of this call, not from the previous time point, so a late
    // run shifts every later one; with period 0 the block is due again at once.
    mNextRequestTimePoint = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(mLongTimePeriodMs);
}

bool ModbusBlockRequest::SetReadWriteFromContainer(uint64_t aIdentifier, ModbusContainer& arContainer)
{
    const std::string where = LoggingModule::LogLabel(this, "SetReadWriteFromContainer");
    std::string slaveText;
    std::string addressText;
    std::string lengthText;
    // The three parameters every read or write needs; a missing one ends the build before any
    // number is parsed.
    if (!arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_SLAVE_ADDRESS, slaveText) ||
        !arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_ADDRESS, addressText) ||
        !arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_LENGTH, lengthText))
    {
        LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                     "No enought data to create modbus block");
        return false;
    }
    long long slave = 0;
    long long address = 0;
    long long length = 0;
    // Broadcast (0) belongs to the driver's own time synchronisation only.
    if (!ParseInteger(slaveText, 1, gscMaxSlaveAddress, slave))
    {
        LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                     "Slave address out of range 1-247: " + slaveText);
        return false;
    }
    // Each must fit one 16-bit field of the request; here only the count's range is checked, and
    // its agreement with written values is checked further down.
    if (!ParseInteger(addressText, 0, 0xFFFF, address) || !ParseInteger(lengthText, 0, 0xFFFF, length))
    {
        LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                     "Register address or count is not a number 0-65535");
        return false;
    }

    // Defaults that stand for an instantaneous read, which changes none of them:
    // TYPE_REGISTER_READ, an empty buffer and a period of 0.
    eModbusRequestType requestType = REQUEST_TYPE_INSTANTANEOUS;
    eModbusFunctionCode functionCode = TYPE_REGISTER_READ;
    std::vector<uint8_t> data;
    uint32_t periodMs = 0;
    switch (arContainer.GetContainerRequestType())
    {
    case MODBUS_REQ_DATA_CYCLIC_READ:
    {
        std::string priorityText;
        if (!arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_PRIORITY, priorityText))
        {
            LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                         "Cyclic priority param not defined !");
            // A missing priority is not fatal: the block becomes a normal-priority cyclic read and
            // the build goes on.
            requestType = REQUEST_TYPE_CYCLIC_NORMAL;
            break;
        }
        long long priority = 0;
        // The text must name a value from REQUEST_TYPE_CYCLIC_HIGH to REQUEST_TYPE_CYCLIC_LOW
        // inclusive. It is then cast straight to the request type, so the enum's numbering and the
        // container's priority numbers must stay aligned.
        if (!ParseInteger(priorityText, REQUEST_TYPE_CYCLIC_HIGH, REQUEST_TYPE_CYCLIC_LOW, priority))
        {
            LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                         "Cyclic priority out of range 1-3: " + priorityText);
            return false;
        }
        requestType = static_cast<eModbusRequestType>(priority);
        break;
    }
    case MODBUS_REQ_DATA_LONG_TIME_READ:
    {
        requestType = REQUEST_TYPE_LONG_TIME;
        std::string periodText;
        if (!arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, periodText))
        {
            LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                         "Cyclic period param not defined !");
            // A missing period falls back to 60 s, while a period that does not parse fails the
            // whole build.
            periodMs = gscDefaultLongTimePeriodMs;
        }
        else if (!ParsePeriodMs(periodText, periodMs))
        {
            LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                         "Cyclic period is not a number of seconds: " + periodText);
            return false;
        }
        break;
    }
    case MODBUS_REQ_DATA_INSTANTANEOUS_READ: break;
    case MODBUS_REQ_DATA_INSTANTANEOUS_WRITE:
    {
        std::string valueText;
        if (!arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_VALUE, valueText))
        {
            // A write without values fails without a log entry.
            return false;
        }
        // The register buffer of the exchange is sized from the count: they must agree.
        // The values stay out of the log: a command step may carry a password.
        if (!SplitFromSeparator(valueText, ' ', data) || data.size() != 2u * static_cast<size_t>(length) || length == 0)
        {
            LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                         "Register values do not match the register count " +
                                                             lengthText);
            return false;
        }
        // Example: count 1 with "42" gives 2 bytes and a single-register write; count 3 with "1 2
        // 3" gives 6 bytes and a multiple-register write.
        functionCode = length < 2 ? TYPE_SINGLE_REGISTER_WRITE : TYPE_MULTIPLE_REGISTER_WRITE;
        break;
    }
    case MODBUS_REQ_TIME_WRITE:
        // The time goes out as a write of several registers: one cannot carry it.
        if (length < 2)
        {
            LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_EXTENSION_MODULE, where,
                                                         "A time write needs 2 registers or more, not " + lengthText);
            return false;
        }
        // Only slave, address and count come from the container; the data buffer stays empty.
        functionCode = TYPE_TIME_WRITE;
        break;
    // Any other container type, identification reads included, gives no read/write block.
    default: return false;
    }

    // Reached only when every check passed, so a call that returns false leaves all of the block's
    // former settings in place.
    SetModbusIdentification(functionCode, aIdentifier, static_cast<uint8_t>(slave));
    SetRequestType(requestType);
    SetParameters(static_cast<uint16_t>(address), static_cast<uint16_t>(length), data);
    SetLongTimePeriod(periodMs);
    return true;
}

bool ModbusBlockRequest::SetDiagFromContainer(uint64_t aIdentifier, ModbusContainer& arContainer)
{
    std::string slaveText;
    std::string objectTypeText;
    std::string objectIdText;
    // Only identification containers qualify, and all three parameters must be present.
    if (arContainer.GetContainerRequestType() != MODBUS_REQ_IDENT_READ ||
        !arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_SLAVE_ADDRESS, slaveText) ||
        !arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_IDENT_OBJ_TYPE, objectTypeText) ||
        !arContainer.GetRequestParameterValue(MODBUS_REQ_PARAM_IDENT_OBJ_ID, objectIdText))
    {
        return false;
    }
    long long slave = 0;
    long long objectType = 0;
    long long objectId = 0;
    if (!ParseInteger(slaveText, 1, gscMaxSlaveAddress, slave) ||
        !ParseInteger(objectTypeText, 0, 0xFFFF, objectType) || !ParseInteger(objectIdText, 0, 0xFFFF, objectId))
    {
        // Parse failures here return false without logging, unlike the read/write path, which logs
        // each one.
        return false;
    }
    SetModbusIdentification(TYPE_IDENTIFICATION, aIdentifier, static_cast<uint8_t>(slave));
    SetRequestType(REQUEST_TYPE_INSTANTANEOUS);
    // Object type and object identifier travel through the parameter overload that takes two
    // 16-bit values.
    SetParameters(static_cast<uint16_t>(objectType), static_cast<uint16_t>(objectId));
    return true;
}

bool ModbusBlockRequest::SetTimeSynchroFromContainer(uint64_t aIdentifier, ModbusContainer& /*arContainer*/)
{
    // Slave 0 is the Modbus broadcast address; the container is ignored and the block carries no
    // data.
    SetModbusIdentification(TYPE_TIME_SYNC, aIdentifier, static_cast<uint8_t>(0));
    SetRequestType(REQUEST_TYPE_LONG_TIME);
    SetParameters(std::vector<uint8_t>());
    SetLongTimePeriod(gscTimeSynchroPeriodMs);
    return true;
}

bool ModbusBlockRequest::SplitFromSeparator(const std::string& arInputString, char aSeparator,
                                            std::vector<uint8_t>& arSplittedData)
{
    std::vector<uint8_t> registers;
    size_t start = 0;
    for (;;)
    {
        // Each pass takes the text up to the next separator; the last piece runs to the end of the
        // string.
        const size_t end = arInputString.find(aSeparator, start);
        const std::string piece =
            arInputString.substr(start, end == std::string::npos ? std::string::npos : end - start);
        long long value = 0;
        try
        {
            // Reading stops at the first character that cannot continue the number ("1," is 1).
            value = std::stoll(piece, nullptr, 10);
        }
        catch (const std::exception&)
        {
            // An empty piece, from a leading, trailing or doubled separator ("10  20"), makes
            // stoll throw and the whole text fail.
            return false;
        }
        // Only the low 16 bits are kept: "70000" gives 0x1170 and "-1" gives 0xFFFF; "10 20"
        // yields the bytes 00 0A 00 14.
        const uint16_t word = static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xFFFFu);
        registers.push_back(static_cast<uint8_t>(word >> 8));
        registers.push_back(static_cast<uint8_t>(word & 0xFF));
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    // Bytes are appended, not assigned, and only after every piece has parsed, so on failure
    // arSplittedData is unchanged.
    arSplittedData.insert(arSplittedData.end(), registers.begin(), registers.end());
    return true;
}

} // namespace ExtensionModule
