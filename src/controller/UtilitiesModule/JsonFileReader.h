#ifndef UTILITIESMODULE_JSONFILEREADER_H
#define UTILITIESMODULE_JSONFILEREADER_H

#include <list>
#include <string>

namespace UtilitiesModule
{

// Reads the controller's log configuration: a JSON object whose "level" is a
// level keyword and whose "modules" is an array of module keywords, read by the
// messages' reader (InterprocessMessage::ReadJson) and so as leniently.
//
// Threads: used once, on the main thread, before any other runs.
class JsonFileReader
{
public:
    JsonFileReader();
    virtual ~JsonFileReader();

    // True when the file gave a level and at least one module name. Otherwise
    // the level is "error" and the list ["all"], and the result is false.
    bool RetrieveConfiguration(const std::string& fileName, std::string& level, std::list<std::string>& modules);
};

} // namespace UtilitiesModule

#endif
