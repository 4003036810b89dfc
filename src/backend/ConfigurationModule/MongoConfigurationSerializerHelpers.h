#ifndef CONFIGURATIONMODULE_MONGOCONFIGURATIONSERIALIZERHELPERS_H
#define CONFIGURATIONMODULE_MONGOCONFIGURATIONSERIALIZERHELPERS_H

// Shared by the document decoders only.

#include "LoggingModule/LoggerManager.h"

#include <mongo/bson/bson.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

namespace ConfigurationModule
{
namespace SerializerHelpers
{

inline std::string Label(const char* operation) { return std::string("MongoConfigurationSerializer::") + operation; }

inline void LogError(const char* operation, const std::string& text)
{
    LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_CONFIGURATION_MODULE,
                                                  Label(operation), text);
}

inline void LogInformation(const char* operation, const std::string& text)
{
    LoggingModule::LoggerManager::LogInformationMessage(LoggingModule::LoggerManager::LOG_CONFIGURATION_MODULE,
                                                        Label(operation), text);
}

inline void LogWarning(const char* operation, const std::string& text)
{
    LoggingModule::LoggerManager::LogWarnMessage(LoggingModule::LoggerManager::LOG_CONFIGURATION_MODULE,
                                                 Label(operation), text);
}

inline bool IsUsable(const mongo::BSONObj& document) { return document.isValid() && !document.isEmpty(); }

inline bool IsInt32(const mongo::BSONElement& element) { return element.type() == mongo::NumberInt; }

// A "number" is an int32 or a double.
inline bool IsNumber(const mongo::BSONElement& element)
{
    return element.type() == mongo::NumberInt || element.type() == mongo::NumberDouble;
}

inline uint16_t LowUnsigned16(const mongo::BSONElement& element)
{
    return static_cast<uint16_t>(static_cast<uint32_t>(element._numberInt()) & 0xFFFFu);
}

inline int16_t LowSigned16(const mongo::BSONElement& element) { return static_cast<int16_t>(LowUnsigned16(element)); }

// Integer of any numeric element, 0 for anything else. Unlike the library's own
// accessor it never casts a number outside the int range: such a number gives the
// nearest bound, never another identifier.
inline int AnyNumberAsInt(const mongo::BSONElement& element)
{
    switch (element.type())
    {
    case mongo::NumberInt: return element._numberInt();
    case mongo::NumberLong:
    {
        const long long value = element._numberLong();
        return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int>(value));
    }
    case mongo::NumberDouble:
    {
        const double value = element._numberDouble();
        if (std::isnan(value))
        {
            return 0;
        }
        if (value >= static_cast<double>(INT_MAX))
        {
            return INT_MAX;
        }
        if (value <= static_cast<double>(INT_MIN))
        {
            return INT_MIN;
        }
        return static_cast<int>(value);
    }
    default: return 0;
    }
}

// ---- ranges of stored numbers
//
// A number that does not fit the member it goes to is never cut to fit: the element or
// record holding it is refused with one line. Each check below gives the fault as the
// text of that line, empty when the number fits.

// A number as the database holds it: integers without a fraction, "nan", "inf".
inline std::string NumberText(double value)
{
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e18)
    {
        return std::to_string(static_cast<long long>(value));
    }
    std::ostringstream text;
    text << value;
    return text.str();
}

inline std::string RangeText(long long low, long long high)
{
    return "[" + std::to_string(low) + ", " + std::to_string(high) + "]";
}

inline std::string OutsideFault(const char* field, long long value, long long low, long long high)
{
    if (value >= low && value <= high)
    {
        return std::string();
    }
    return std::string("'") + field + "' " + std::to_string(value) + " is outside " + RangeText(low, high);
}

inline std::string FiniteFault(const char* field, double value)
{
    if (std::isfinite(value))
    {
        return std::string();
    }
    return std::string("'") + field + "' " + NumberText(value) + " is not a finite number";
}

// The integer of any numeric element (int32, int64, or a double with its fraction
// dropped, as AnyNumberAsInt takes it) within [low, high]; value holds it when the
// fault is empty.
inline std::string IntegerFault(const mongo::BSONElement& element, const char* field, long long low, long long high,
                                long long& value)
{
    switch (element.type())
    {
    case mongo::NumberInt: value = element._numberInt(); break;
    case mongo::NumberLong: value = element._numberLong(); break;
    case mongo::NumberDouble:
    {
        const double number = element._numberDouble();
        const double whole = std::trunc(number);
        if (!(whole >= static_cast<double>(low) && whole <= static_cast<double>(high)))
        {
            return std::string("'") + field + "' " + NumberText(number) + " is outside " + RangeText(low, high);
        }
        value = static_cast<long long>(whole);
        break;
    }
    default: return std::string("'") + field + "' is missing or not a number";
    }
    return OutsideFault(field, value, low, high);
}

// The most registers one frame may read, and write.
constexpr long long gscMostRegistersRead = 125;
constexpr long long gscMostRegistersWritten = 123;

// Registers of one frame: the first within the register space, 1 to most of them, the
// last within the register space too.
inline std::string RegisterSpanFault(long long address, long long count, long long most = gscMostRegistersRead)
{
    std::string fault = OutsideFault("address", address, 0, 65535);
    if (fault.empty())
    {
        fault = OutsideFault("wordCount", count, 1, most);
    }
    if (fault.empty() && address + count > 65536)
    {
        fault = "'address' " + std::to_string(address) + " and 'wordCount' " + std::to_string(count) +
                " end past register 65535";
    }
    return fault;
}

// The first fault of a list, empty when there is none.
inline std::string FirstFault(std::initializer_list<std::string> faults)
{
    for (const std::string& fault : faults)
    {
        if (!fault.empty())
        {
            return fault;
        }
    }
    return std::string();
}

// Field names in ascending byte order, each once.
inline std::set<std::string> SortedFieldNames(const mongo::BSONObj& object)
{
    std::set<std::string> names;
    mongo::BSONObjIterator it(object);
    while (it.more())
    {
        names.insert(it.next().fieldName());
    }
    return names;
}

} // namespace SerializerHelpers
} // namespace ConfigurationModule

#endif
