/*
 * Tests the static LoggerManager through a LogCapture that collects each emitted line with its
 * syslog priority and text. The tests cover the line format "[level] [module] label, text", the
 * keyword tables for modules and levels, and filtering by module list and level, which both the
 * log calls and IsLogActive apply. They also cover Initialize from a configuration service, a
 * closed logger being rebuilt under concurrent writers, and LogLabel. The settings are
 * process-wide, and several tests expect every module and level to be active when they start.
 */
#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"

#include "support/ConfigurationServiceStub.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <thread>
#include <vector>

namespace
{

using LoggingModule::LoggerManager;
using M = LoggingModule::LoggerManager::eLogModuleType;

// Answers the logging query only; the other queries are never made here.
class LoggingOnlyService : public TestSupport::ConfigurationServiceStub
{
public:
    // Both the return value of GetLoggingConfiguration and the gate on copying mLogging; while
    // false the caller's structure is left as it was.
    bool mAvailable = true;
    ConfigurationModule::sLoggingConfiguration mLogging;

    bool GetLoggingConfiguration(ConfigurationModule::sLoggingConfiguration& configuration) override
    {
        if (mAvailable)
            configuration = mLogging;
        return mAvailable;
    }
};

// Logs one line of each level for a module and returns what came out.
std::vector<std::string> LogEveryLevel(TestSupport::LogCapture& log, M module)
{
    // Clearing first means Texts() holds only these five lines, in order debug, info, warning,
    // error, fatal, minus any the filter drops.
    log.Clear();
    LoggerManager::LogDebugMessage(module, "W", "d");
    LoggerManager::LogInformationMessage(module, "W", "i");
    LoggerManager::LogWarnMessage(module, "W", "w");
    LoggerManager::LogErrorMessage(module, "W", "e");
    LoggerManager::LogFatalMessage(module, "W", "f");
    return log.Texts();
}

// Which of debug, info, warning, error and fatal IsLogActive reports for a module.
std::vector<bool> ActiveLevels(M module)
{
    std::vector<bool> active;
    // Walks the enum as consecutive integers from debug to fatal inclusive, so the vector has one
    // entry per level; the keyword table test shows these are 0 to 4, which gives five entries.
    for (int level = LoggerManager::LOG_LEVEL_DEBUG; level <= LoggerManager::LOG_LEVEL_FATAL; ++level)
        active.push_back(LoggerManager::IsLogActive(module, static_cast<LoggerManager::eLogLevelType>(level)));
    return active;
}

TEST(LoggerManager, DefaultsWriteEveryLevelWithPrioritiesAndFormat)
{
    TestSupport::LogCapture log;
    LogEveryLevel(log, LoggerManager::LOG_CORE_MODULE);
    const std::vector<TestSupport::LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 5u);
    // Info is written at LOG_NOTICE rather than LOG_INFO, and fatal at LOG_CRIT; each line carries
    // "[level] [module] " before "label, text".
    const std::vector<std::pair<int, std::string>> expected = {{LOG_DEBUG, "[debug] [core] W, d"},
                                                               {LOG_NOTICE, "[info] [core] W, i"},
                                                               {LOG_WARNING, "[warning] [core] W, w"},
                                                               {LOG_ERR, "[error] [core] W, e"},
                                                               {LOG_CRIT, "[fatal] [core] W, f"}};
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(lines[i].priority, expected[i].first);
        EXPECT_EQ(lines[i].text, expected[i].second);
    }
}

TEST(LoggerManager, FormatAndKeywordTables)
{
    // With an empty text the ", text" part is dropped entirely, leaving only the module tag and
    // the label.
    EXPECT_EQ(LoggerManager::FormatLogMessage(LoggerManager::LOG_EVENT_MODULE, "PN1X1YE::Run", ""),
              "[event] PN1X1YE::Run");
    // Value 8 has no keyword (the table below skips it) and 40 is past every entry, so both give
    // empty brackets; the percent sign in the second text comes out unchanged.
    EXPECT_EQ(LoggerManager::FormatLogMessage(static_cast<M>(8), "L", "t"), "[] L, t");
    EXPECT_EQ(LoggerManager::FormatLogMessage(static_cast<M>(40), "L", "100% done"), "[] L, 100% done");

    // Lookup is case-sensitive ("Core" fails), and "all" is not a module keyword even though
    // NewModulesList accepts it; every unknown name gives -1.
    const std::vector<std::pair<std::string, int>> modules = {
        {"core", 0},       {"vrsobject", 1}, {"communication", 2}, {"configuration", 3}, {"qmet", 4},  {"energy", 5},
        {"electrical", 6}, {"extension", 7}, {"product", 9},       {"utilities", 10},    {"time", 11}, {"event", 12},
        {"Core", -1},      {"", -1},         {"all", -1}};
    for (const auto& row : modules)
    {
        EXPECT_EQ(LoggerManager::LogModuleTypeStringToEnum(row.first), row.second) << row.first;
        // Only known keywords are checked in reverse, so each valid row must map back to the same
        // string.
        if (row.second >= 0)
        {
            EXPECT_EQ(LoggerManager::LogModuleTypeEnumToString(static_cast<M>(row.second)), row.first);
        }
    }
    // Wrong case, "none" and the empty string all give 5, so an unknown level keyword is
    // indistinguishable from "none".
    const std::vector<std::pair<std::string, int>> levels = {{"debug", 0}, {"info", 1}, {"warning", 2}, {"error", 3},
                                                             {"fatal", 4}, {"INFO", 5}, {"none", 5},    {"", 5}};
    for (const auto& row : levels)
        EXPECT_EQ(LoggerManager::LogLevelTypeStringToEnum(row.first), row.second) << row.first;
}

TEST(LoggerManager, LevelAndModulesFilter)
{
    TestSupport::LogCapture log;
    // The logged module list puts ", " after every name, including the last one, which is why the
    // expected text ends in a comma and space.
    LoggerManager::NewModulesList({"core", "product"});
    LoggerManager::NewLogLevel("warning");
    EXPECT_TRUE(log.Contains("[info] [Log] LoggerManager::NewModulesList, modules: core, product, "));
    EXPECT_TRUE(log.Contains("[info] [Log] LoggerManager::NewLogLevel, level: warning"));

    EXPECT_EQ(LogEveryLevel(log, LoggerManager::LOG_CORE_MODULE),
              (std::vector<std::string>{"[warning] [core] W, w", "[error] [core] W, e", "[fatal] [core] W, f"}));
    // A module missing from the list writes nothing at any level, and LOG_NO_MODULE writes nothing
    // even when a list is set.
    EXPECT_TRUE(LogEveryLevel(log, LoggerManager::LOG_EXTENSION_MODULE).empty());
    EXPECT_TRUE(LogEveryLevel(log, LoggerManager::LOG_NO_MODULE).empty());

    // The cheap question gives the filter's answer.
    EXPECT_EQ(ActiveLevels(LoggerManager::LOG_CORE_MODULE), (std::vector<bool>{false, false, true, true, true}));
    // IsLogActive combines the same module and level checks as the log calls, so the results here
    // mirror the empty outputs above.
    EXPECT_EQ(ActiveLevels(LoggerManager::LOG_EXTENSION_MODULE), std::vector<bool>(5, false));
    EXPECT_EQ(ActiveLevels(LoggerManager::LOG_NO_MODULE), std::vector<bool>(5, false));
    // The NONE level itself is never active, even for a module that is in the list.
    EXPECT_FALSE(LoggerManager::IsLogActive(LoggerManager::LOG_CORE_MODULE, LoggerManager::LOG_LEVEL_NONE));
    LoggerManager::NewLogLevel("none");
    EXPECT_EQ(ActiveLevels(LoggerManager::LOG_CORE_MODULE), std::vector<bool>(5, false));
    // ResetToDefaults brings back every module and level; extension, which the list above
    // excluded, is active again at all five levels.
    LoggerManager::ResetToDefaults();
    EXPECT_EQ(ActiveLevels(LoggerManager::LOG_EXTENSION_MODULE), std::vector<bool>(5, true));
}

TEST(LoggerManager, ModulesListRules)
{
    TestSupport::LogCapture log;
    // "all" overrides the other names: the confirmation shows only "modules: all", with no
    // trailing comma.
    LoggerManager::NewModulesList({"core", "all"});
    EXPECT_TRUE(log.Contains("modules: all"));
    EXPECT_FALSE(log.Contains("modules: all,"));
    EXPECT_TRUE(LoggerManager::IsModuleLogActivated(LoggerManager::LOG_EVENT_MODULE));
    // With "all", module value 31 is active and 32 is not, so out-of-table values are accepted up
    // to 31 but not beyond.
    EXPECT_TRUE(LoggerManager::IsModuleLogActivated(static_cast<M>(31)));
    EXPECT_FALSE(LoggerManager::IsModuleLogActivated(static_cast<M>(32)));
    EXPECT_FALSE(LoggerManager::IsModuleLogActivated(LoggerManager::LOG_NO_MODULE));

    log.Clear();
    // An unknown name is dropped from both the list and the confirmation line without any error,
    // while the valid names stay.
    LoggerManager::NewModulesList({"core", "nonsense"});
    EXPECT_TRUE(log.Contains("modules: core, "));
    EXPECT_FALSE(log.Contains("nonsense"));
    EXPECT_TRUE(LoggerManager::IsModuleLogActivated(LoggerManager::LOG_CORE_MODULE));
    EXPECT_FALSE(LoggerManager::IsModuleLogActivated(LoggerManager::LOG_PRODUCT_MODULE));

    // An empty list switches every module off.
    LoggerManager::NewModulesList({});
    EXPECT_FALSE(LoggerManager::IsModuleLogActivated(LoggerManager::LOG_CORE_MODULE));
}

TEST(LoggerManager, UnknownLevelSilencesEverythingButDirectLines)
{
    TestSupport::LogCapture log;
    // "INFO" is not a keyword, so it acts like "none"; the confirmation line still appears.
    LoggerManager::NewLogLevel("INFO");
    EXPECT_TRUE(log.Contains("[info] [Log] LoggerManager::NewLogLevel, level: INFO"));
    EXPECT_TRUE(LogEveryLevel(log, LoggerManager::LOG_CORE_MODULE).empty());
    // Lines written straight to the logger instance skip the module and level filter and carry no
    // module tag.
    LoggerManager::GetLoggerInstance()->logInfo("Application starting...");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"[info] Application starting..."});
}

TEST(LoggerManager, DebugLevelShowsObjectMethodTraceWithoutComma)
{
    TestSupport::LogCapture log;
    LoggerManager::NewLogLevel("debug");
    // The object-method trace is written at debug priority with a "[debug]" tag and no comma, so
    // at the info level it is filtered out.
    LoggerManager::LogInformationObjectMethod(LoggerManager::LOG_UTILITIES_MODULE, "PN15UtilitiesModule5TimerE::Run");
    EXPECT_EQ(log.Lines().back().priority, LOG_DEBUG);
    EXPECT_EQ(log.Texts().back(), "[debug] [utilities] PN15UtilitiesModule5TimerE::Run");
    LoggerManager::NewLogLevel("info");
    log.Clear();
    LoggerManager::LogInformationObjectMethod(LoggerManager::LOG_UTILITIES_MODULE, "X::Run");
    EXPECT_TRUE(log.Texts().empty());
}

TEST(LoggerManager, InitializeAppliesTheLoggingDocumentOrKeepsDefaults)
{
    TestSupport::LogCapture log;
    auto service = std::make_shared<LoggingOnlyService>();

    service->mAvailable = false;
    // An unavailable configuration logs nothing and leaves the defaults, so all five levels of the
    // event module still come out.
    LoggerManager::Initialize(service);
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(LogEveryLevel(log, LoggerManager::LOG_EVENT_MODULE).size(), 5u);

    std::weak_ptr<ConfigurationModule::IConfigurationService> expired;
    // An expired weak_ptr is handled the same way: no change to the settings.
    LoggerManager::Initialize(expired);
    EXPECT_EQ(LogEveryLevel(log, LoggerManager::LOG_EVENT_MODULE).size(), 5u);

    log.Clear();
    service->mAvailable = true;
    service->mLogging.mLevel = "error";
    service->mLogging.mModules = {"event"};
    LoggerManager::Initialize(service);
    // Modules first, then the level.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"[info] [Log] LoggerManager::NewModulesList, modules: event, ",
                                                     "[info] [Log] LoggerManager::NewLogLevel, level: error"}));
    // With level "error" only the error and fatal lines pass (2 of 5), and core is off because
    // only "event" is listed.
    EXPECT_EQ(LogEveryLevel(log, LoggerManager::LOG_EVENT_MODULE).size(), 2u);
    EXPECT_TRUE(LogEveryLevel(log, LoggerManager::LOG_CORE_MODULE).empty());
}

TEST(LoggerManager, ClosedLoggerIsRecreatedOnceWithItsFirstLine)
{
    TestSupport::LogCapture log;
    // After CloseLogger the next write must rebuild the logger, and eight threads race to make
    // that write.
    LoggerManager::CloseLogger();
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([]() { LoggerManager::LogErrorMessage(LoggerManager::LOG_CORE_MODULE, "W", "late"); });
    for (std::thread& writer : writers)
        writer.join();
    // The start-up line appears exactly once, so only one thread recreates the logger; the other
    // seven still get their lines written (eight in total).
    EXPECT_EQ(log.Count("[info] [Log] Logger::initialize Program started by User " + std::to_string(getuid())), 1);
    EXPECT_EQ(log.Count("[error] [core] W, late"), 8);
}

TEST(LogLabel, IsTheMangledPointerTypeAndMethod)
{
    struct Local
    {
        // LogLabel builds typeid of the pointer type's name plus "::" plus the method, as the
        // expectation below rebuilds it.
        std::string Label() { return LoggingModule::LogLabel(this, "Method"); }
        std::string ConstLabel() const { return LoggingModule::LogLabel(this, "Method"); }
    };
    Local local;
    EXPECT_EQ(local.Label(), std::string(typeid(Local*).name()) + "::Method");
    // In a const member this is a pointer to const, so the type name differs; the test checks only
    // its "PK" start.
    EXPECT_EQ(local.ConstLabel().substr(0, 2), "PK");
    int* pointer = nullptr;
    // Only the pointer's static type is used, so a null pointer still yields a label.
    EXPECT_EQ(LoggingModule::LogLabel(pointer, "Run"), "Pi::Run");
}

} // namespace
