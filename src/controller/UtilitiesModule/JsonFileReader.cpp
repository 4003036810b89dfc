/*
 * Loads the log level and module list from a JSON file: it opens and reads the whole file, parses
 * it as an object, then scans the members for "level" and "modules". Any failure is thrown and
 * caught in one place, and unless both pieces were found the defaults replace the outputs.
 */
#include "UtilitiesModule/JsonFileReader.h"

#include "CommunicationModule/InterprocessMessage.h"
#include "LoggingModule/LoggerManager.h"

#include <fstream>
#include <sstream>

using CommunicationModule::InterprocessMessage;
using CommunicationModule::JsonArray;
using CommunicationModule::JsonValue;
using LoggingModule::LoggerManager;

namespace UtilitiesModule
{

namespace
{
const char* const gscLevelKey = "level";
const char* const gscModulesKey = "modules";
} // namespace

JsonFileReader::JsonFileReader() {}

JsonFileReader::~JsonFileReader() {}

bool JsonFileReader::RetrieveConfiguration(const std::string& fileName, std::string& level,
                                           std::list<std::string>& modules)
{
    // Both flags must end true for the file's values to be kept.
    bool levelFound = false;
    bool modulesFound = false;
    try
    {
        std::ifstream file(fileName);
        if (!file.is_open())
        {
            // Open, parse and type errors are all thrown, so the single catch below logs each of
            // them the same way.
            throw std::runtime_error("cannot open " + fileName);
        }
        std::ostringstream content;
        content << file.rdbuf();
        // The messages' reader, so the file takes what a message may hold:
        // comments, text after the object, strings that are not UTF-8.
        JsonValue root;
        if (!InterprocessMessage::ReadJson(content.str(), root) || !root.is_object())
        {
            throw std::runtime_error("not an object");
        }
        // Members in ascending order of their names; what was read before a
        // failure still counts.
        for (const auto& member : root.items())
        {
            if (member.key() == gscLevelKey)
            {
                // get_ref throws when the value is not a string, before level is assigned.
                level = member.value().get_ref<const std::string&>();
                levelFound = true;
            }
            else if (member.key() == gscModulesKey)
            {
                const JsonArray& names = member.value().get_ref<const JsonArray&>();
                // An empty array leaves modulesFound false, so the defaults apply.
                modules.clear();
                for (const JsonValue& name : names)
                {
                    // A non-string element throws mid-array. For
                    // {"level":"info","modules":["a",1]}, "level" is read first, "a" is kept, 1
                    // throws, and the result is true with ["a"].
                    modules.push_back(name.get_ref<const std::string&>());
                    modulesFound = true;
                }
            }
        }
    }
    catch (const std::exception&)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_UTILITIES_MODULE,
                                       LoggingModule::LogLabel(this, "RetrieveConfiguration"),
                                       "Unable to read configuration");
    }
    if (levelFound && modulesFound)
    {
        return true;
    }
    // The defaults overwrite even a level that was read, when no module name was.
    level = "error";
    modules.clear();
    modules.push_back("all");
    return false;
}

} // namespace UtilitiesModule
