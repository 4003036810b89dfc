/*
 * Checks how JsonFileReader reads a logger configuration: each case writes a file, calls
 * RetrieveConfiguration and compares the returned flag, level and module list. A good file fills
 * both outputs. A bad or missing one sets the defaults "error" and {"all"}, except where module
 * entries read before a fault are kept. The second test checks the log line written when no file
 * can be read.
 */
#include "UtilitiesModule/JsonFileReader.h"

#include "support/IpcTestPeer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <string>

using TestSupport::TempFolder;
using UtilitiesModule::JsonFileReader;

TEST(JsonFileReader, LogConfigurationFiles)
{
    struct sCase
    {
        const char* content; // nullptr: no file
        bool result;
        const char* level;
        std::list<std::string> modules;
    };
    // Every failing case expects the same defaults whatever was read before the fault, so a
    // failure overwrites any partial level as well.
    const sCase cases[] = {
        {R"({"level":"info","modules":["io"]})", true, "info", {"io"}},
        {R"({"modules":["led","all"],"level":"debug","other":1})", true, "debug", {"led", "all"}},
        {R"({"level":"debug"})", false, "error", {"all"}}, // both members are needed
        {R"({"level":"debug","modules":[]})", false, "error", {"all"}},
        {R"({"level":"warning","modules":["io",7]})", true, "warning", {"io"}}, // what came before the fault counts
        {R"({"level":7,"modules":["io"]})", false, "error", {"all"}},           // "level" is read first
        {R"({"level":"info","modules":"io"})", false, "error", {"all"}},
        {R"(["level","info"])", false, "error", {"all"}},
        // Read as the messages are: comments, text after the object and bytes
        // that are not UTF-8 inside strings are taken.
        {"/* set-up */ {\"level\":\"info\", // I/O only\n \"modules\":[\"io\"]}", true, "info", {"io"}},
        {"{\"level\":\"debug\",\"modules\":[\"led\"]}\nold: {\"level\":\"error\"}", true, "debug", {"led"}},
        {"{\"level\":\"warning\",\"modules\":[\"io\",\"led\"],\"note\":\"r\xe9glage\"}",
         true,
         "warning",
         {"io", "led"}},
        // What the message reader refuses falls back to the defaults.
        {R"({"level":"info","modules":["io",]})", false, "error", {"all"}},
        {R"({"level":"info", /* never closed "modules":["io"]})", false, "error", {"all"}},
        {"{\"level\":\"info\",\"modules\":[\"io\"]\xff}", false, "error", {"all"}},
        {"\xef\xbb\xbf{\"level\":\"info\",\"modules\":[\"io\"]}", false, "error", {"all"}}, // no mark skipped
        {"level: info", false, "error", {"all"}},
        {"", false, "error", {"all"}},
        {nullptr, false, "error", {"all"}},
    };
    TempFolder folder;
    for (const sCase& test : cases)
    {
        const std::string path = folder.Path("logger.conf");
        // The file is removed first, so the final nullptr case finds none and no earlier content
        // carries into a later case.
        std::remove(path.c_str());
        if (test.content != nullptr)
        {
            std::ofstream(path) << test.content;
        }
        // The outputs start at values no case expects, so each comparison proves the reader wrote
        // them.
        std::string level = "none";
        std::list<std::string> modules = {"core"};
        const std::string name = test.content != nullptr ? test.content : "(no file)";
        JsonFileReader reader;
        EXPECT_EQ(reader.RetrieveConfiguration(path, level, modules), test.result) << name;
        EXPECT_EQ(level, test.level) << name;
        EXPECT_EQ(modules, test.modules) << name;
    }
}

TEST(JsonFileReader, AFaultIsLoggedWhenTheUtilitiesModuleIsActive)
{
    // With the utilities module logged at error level, the missing file must yield exactly one
    // captured line.
    TestSupport::LogCapture log("error", {"utilities"});
    TempFolder folder;
    std::string level;
    std::list<std::string> modules;
    JsonFileReader reader;
    EXPECT_FALSE(reader.RetrieveConfiguration(folder.Path("missing.conf"), level, modules));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"[error] [utilities] PN15UtilitiesModule14JsonFileReaderE::"
                                                    "RetrieveConfiguration, Unable to read configuration"});
}
