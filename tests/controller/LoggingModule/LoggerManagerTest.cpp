/*
 * Checks LoggerManager's static logging calls through a LogCapture that, for its lifetime, sets a
 * level keyword and a list of active modules and records each written line's text and priority.
 * The tests cover level filtering and the syslog priorities, the line written on a level change,
 * module-list parsing, module filtering and the keyword/enum conversions, and finally a
 * LoggerManager object. Each case builds its own capture so that one case's level and modules do
 * not reach the next. The last test relies on the logger left after the manager's end writing
 * nothing.
 */
#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <syslog.h>
#include <vector>

using LoggingModule::Logger;
using LoggingModule::LoggerManager;
using TestSupport::LogCapture;

namespace
{

// Writes one line at each of five levels under the io module. The fatal line goes straight to the
// logger instance with no module or label, so its expected text is only "[fatal] f".
class Writer
{
public:
    void WriteAll()
    {
        // The expected texts hold this label exactly as LogLabel builds it for a Writer.
        const std::string where = LoggingModule::LogLabel(this, "WriteAll");
        LoggerManager::LogDebugMessage(LoggerManager::LOG_IO_MODULE, where, "d");
        LoggerManager::LogInformationMessage(LoggerManager::LOG_IO_MODULE, where, "i");
        LoggerManager::LogWarnMessage(LoggerManager::LOG_IO_MODULE, where, "w");
        LoggerManager::LogErrorMessage(LoggerManager::LOG_IO_MODULE, where, "e");
        LoggerManager::GetLoggerInstance()->logFatal("f");
    }
};

// A level keyword and the exact lines Writer must leave under it, in order.
struct LevelCase
{
    const char* level;
    std::vector<std::string> written;
};

TEST(LoggerManager, LevelLetsThroughItsLevelAndAboveAtTheirPriorities)
{
    // Each level lets through itself and the levels above it. "none", the unknown "verbose" and
    // the empty string write nothing, not even the fatal line.
    const LevelCase cases[] = {
        {"debug",
         {"[debug] [io] PN12_GLOBAL__N_16WriterE::WriteAll, d", "[info] [io] PN12_GLOBAL__N_16WriterE::WriteAll, i",
          "[warning] [io] PN12_GLOBAL__N_16WriterE::WriteAll, w", "[error] [io] PN12_GLOBAL__N_16WriterE::WriteAll, e",
          "[fatal] f"}},
        {"warning",
         {"[warning] [io] PN12_GLOBAL__N_16WriterE::WriteAll, w", "[error] [io] PN12_GLOBAL__N_16WriterE::WriteAll, e",
          "[fatal] f"}},
        {"error", {"[error] [io] PN12_GLOBAL__N_16WriterE::WriteAll, e", "[fatal] f"}},
        {"fatal", {"[fatal] f"}},
        {"none", {}},
        {"verbose", {}},
        {"", {}},
    };
    for (const LevelCase& test : cases)
    {
        // A fresh capture per case, with only io active, so that each case's lines are counted
        // alone.
        LogCapture log(test.level, {"io"});
        Writer().WriteAll();
        EXPECT_EQ(log.Texts(), test.written) << test.level;
    }
    // A second pass at debug checks priorities: info is written at LOG_NOTICE and fatal at
    // LOG_CRIT.
    LogCapture log("debug", {"io"});
    Writer().WriteAll();
    std::vector<int> priorities;
    for (const TestSupport::LogLine& line : log.Lines())
    {
        priorities.push_back(line.priority);
    }
    EXPECT_EQ(priorities, (std::vector<int>{LOG_DEBUG, LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_CRIT}));
}

TEST(LoggerManager, NewLevelLineIsWrittenOnlyAtDebugAndInfo)
{
    // Starting at "none" with no module active, the "[Log]" lines below still appear. This shows
    // they are not governed by the module list.
    LogCapture log("none", {});
    const char* const levels[] = {"debug", "info", "warning", "error"};
    for (const char* level : levels)
    {
        std::string text = level;
        // Each change writes an info line. At "warning" and "error" that line is itself filtered
        // out, so only the first two switches leave one.
        LoggerManager::UpdateLogLevel(text);
    }
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"[info] [Log] LoggerManager::NewLogLevel, level: debug",
                                                     "[info] [Log] LoggerManager::NewLogLevel, level: info"}));
}

struct ModulesCase
{
    std::list<std::string> modules;
    std::string listText;
    std::vector<LoggerManager::eLogModuleType> active;
};

TEST(LoggerManager, ModuleListActivatesKnownKeywordsAndAllStopsTheWalk)
{
    typedef LoggerManager M;
    // Known keywords are kept in order, each followed by a comma. "all" activates all seven
    // modules, the list text becomes "all", and the "io" after it is never reached. Unknown
    // keywords are skipped silently.
    const ModulesCase cases[] = {
        {{"io", "led"}, "io,led,", {M::LOG_IO_MODULE, M::LOG_LED_MODULE}},
        {{"core", "all", "io"},
         "all",
         {M::LOG_CORE_MODULE, M::LOG_COMMUNICATION_MODULE, M::LOG_EVENT_MODULE, M::LOG_IO_MODULE, M::LOG_LED_MODULE,
          M::LOG_SUPERVISION_MODULE, M::LOG_UTILITIES_MODULE}},
        {{"bogus"}, "", {}},
        {{"supervision", "bogus", "utilities"},
         "supervision,utilities,",
         {M::LOG_SUPERVISION_MODULE, M::LOG_UTILITIES_MODULE}},
    };
    for (const ModulesCase& test : cases)
    {
        LogCapture log("debug", {});
        LoggerManager::NewModulesList(test.modules);
        EXPECT_EQ(log.Texts(),
                  std::vector<std::string>{"[info] LoggerManager::NewModulesList, modules: " + test.listText})
            << test.listText;
        // Every enum value from 0 to 6 is checked, so a wrongly activated extra module fails too.
        for (int module = 0; module < 7; ++module)
        {
            const M::eLogModuleType type = static_cast<M::eLogModuleType>(module);
            const bool expected = std::find(test.active.begin(), test.active.end(), type) != test.active.end();
            EXPECT_EQ(LoggerManager::IsModuleLogActivated(type), expected) << test.listText << " module " << module;
        }
    }
}

TEST(LoggerManager, InactiveModuleWritesNothingAndKeywordsMapBothWays)
{
    // Only event is active, so the io error is dropped even though error is above debug.
    LogCapture log("debug", {"event"});
    LoggerManager::LogErrorMessage(LoggerManager::LOG_IO_MODULE, "X::Y", "dropped");
    // Writes at debug with the label alone. An empty message also leaves only the label, with no
    // ", " suffix.
    LoggerManager::LogInformationObjectMethod(LoggerManager::LOG_EVENT_MODULE, "X::Y");
    LoggerManager::LogInformationMessage(LoggerManager::LOG_EVENT_MODULE, "X::Z", std::string());
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"[debug] [event] X::Y", "[info] [event] X::Z"}));

    // "communication" maps to 1 and "utilities" to 6. "all" maps to -1, which is not a module. The
    // out-of-range value 7 maps to "", and -1 reports not activated. For levels, "warning" is 2
    // and "none" is 5.
    EXPECT_EQ(LoggerManager::LogModuleTypeStringToEnum("communication"), 1);
    EXPECT_EQ(LoggerManager::LogModuleTypeStringToEnum("utilities"), 6);
    EXPECT_EQ(LoggerManager::LogModuleTypeStringToEnum("all"), -1);
    EXPECT_EQ(LoggerManager::LogModuleTypeEnumToString(LoggerManager::LOG_LED_MODULE), "led");
    EXPECT_EQ(LoggerManager::LogModuleTypeEnumToString(static_cast<LoggerManager::eLogModuleType>(7)), "");
    EXPECT_FALSE(LoggerManager::IsModuleLogActivated(static_cast<LoggerManager::eLogModuleType>(-1)));
    EXPECT_EQ(Logger::LogLevelTypeStringToEnum("warning"), 2);
    EXPECT_EQ(Logger::LogLevelTypeStringToEnum("none"), 5);
}

TEST(LoggerManager, ManagerSetsLevelAndModulesAndItsEndMakesANewSilentLogger)
{
    LogCapture capture("none", {});
    {
        // Construction applies the level and the modules, writing one line for each. The debug
        // line below is then dropped under info.
        LoggerManager manager("info", {"led"});
        EXPECT_TRUE(LoggerManager::IsModuleLogActivated(LoggerManager::LOG_LED_MODULE));
        LoggerManager::LogInformationMessage(LoggerManager::LOG_LED_MODULE, "L::M", "on");
        LoggerManager::LogDebugMessage(LoggerManager::LOG_LED_MODULE, "L::M", "dropped");
    }
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"[info] [Log] LoggerManager::NewLogLevel, level: info",
                                                         "[info] LoggerManager::NewModulesList, modules: led,",
                                                         "[info] [led] L::M, on"}));
    // Past the manager's scope, even a fatal line is not written.
    capture.Clear();
    LoggerManager::GetLoggerInstance()->logFatal("a fresh logger writes nothing");
    EXPECT_TRUE(capture.Texts().empty());
}

} // namespace
