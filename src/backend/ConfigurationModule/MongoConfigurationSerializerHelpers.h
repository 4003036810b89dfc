#ifndef CONFIGURATIONMODULE_MONGOCONFIGURATIONSERIALIZERHELPERS_H
#define CONFIGURATIONMODULE_MONGOCONFIGURATIONSERIALIZERHELPERS_H

// Shared by the document decoders only.

#include "LoggingModule/LoggerManager.h"

#include <mongo/bson/bson.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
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
// accessor it never casts a double outside the int range.
inline int AnyNumberAsInt(const mongo::BSONElement& element)
{
    switch (element.type())
    {
    case mongo::NumberInt: return element._numberInt();
    case mongo::NumberLong: return static_cast<int>(static_cast<uint32_t>(element._numberLong()));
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
