#ifndef TESTS_CONFIGURATIONMODULE_SERIALIZERTESTSUPPORT_H
#define TESTS_CONFIGURATIONMODULE_SERIALIZERTESTSUPPORT_H

#include "support/LogCapture.h"

#include <mongo/client/dbclient.h>
#include <mongo/db/json.h>

#include <string>
#include <vector>

namespace SerializerTest
{

// Documents are written as JSON: an integer is an int32 (int64 when it does not
// fit), a number with a fraction or exponent a double. int64 values that fit in 32
// bits need a builder (the parser narrows them).
inline mongo::BSONObj Json(const std::string& text) { return mongo::fromjson(text); }

inline std::string Error(const std::string& operation, const std::string& text)
{
    return "[error] [configuration] MongoConfigurationSerializer::" + operation + ", " + text;
}

inline std::string Info(const std::string& operation, const std::string& text)
{
    return "[info] [configuration] MongoConfigurationSerializer::" + operation + ", " + text;
}

// Lines of the configuration module, in order.
inline std::vector<std::string> ConfigurationLines(TestSupport::LogCapture& log)
{
    std::vector<std::string> lines;
    for (const std::string& line : log.Texts())
    {
        if (line.find("[configuration] ") != std::string::npos)
        {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace SerializerTest

#endif
