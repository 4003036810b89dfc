/*
 * Exercises the extension loader against real shared-library plug-ins from the fixture's plug-in
 * folder. The tests check return values, the exact log lines it writes, the driver count on the
 * fieldbus server and the last error motive. Most tests first build an ExtensionMI bound to the
 * fixture's fieldbus server, because a load made without one fails at registration. Expected log
 * lines are built with Label, so a change to the loader's message text or its prefix breaks them.
 * Each TEST_F gets a fresh fixture, so loaded extensions and registered drivers never carry over
 * between tests.
 */
#include "ExtensionModule/Extension.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/SharedLibrary.h"
#include "ExtensionTestSupport.h"
#include "ProductModule/IProductMI.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

using namespace ExtensionModule;
using namespace ExtensionTests;
using testing::_;
using testing::Return;

namespace
{

// Builds the prefix expected before each loader message: a tag, the compiler-specific type name of
// ExtensionManager* from typeid, the method name and a comma. That name differs between compilers,
// so the expected lines are computed rather than written out as text.
std::string Label(const char* method)
{
    return std::string("[extension] ") + typeid(ExtensionManager*).name() + "::" + method + ", ";
}

// Lets a test script what RegisterNewProduct answers; the other two methods are never called in
// this file.
class MockProductMI : public ProductModule::IProductMI
{
public:
    MOCK_METHOD(CoreModule::SystemData*, GetVirtualProductSystemData, (int, int, unsigned short), (override));
    MOCK_METHOD(bool, RegisterNewProduct, (std::shared_ptr<ProductModule::VirtualProduct>, int), (override));
    MOCK_METHOD(unsigned char, GetDeviceCommStatus, (const std::string&, unsigned char), (override));
};

class ExtensionManagerTest : public ServerFixture
{
};

// Each extension version is compared with engine 1.8.7 and passes when it is at least as new.
// Parts compare as numbers, so "1.10" passes although as text it sorts before "1.8.7". "1.8" falls
// short of 1.8.7 and a lone "1" fails. A leading space, a "-rc1" suffix and a fourth part still
// pass. A leading minus, letters and the empty string fail, while a first part too large for any
// integer type passes.
TEST(ExtensionManagerVersion, EqualOrNewerEngineVersionsPass)
{
    ExtensionManager manager;
    struct Case
    {
        const char* extension;
        bool compatible;
    };
    const Case cases[] = {
        {"1.8.7", true},     {"1.8.9", true},   {"1.9.0", true},
        {"1.10", true},      {"2.0", true},     {"1.9", true},
        {"1.8.7-rc1", true}, {"1.8.7.5", true}, {" 1.8.7", true},
        {"1.8.6", false},    {"1.7.99", false}, {"0.9.9", false},
        {"", false},         {"abc", false},    {"1", false},
        {"1.8", false},      {"-1.9.9", false}, {"99999999999999999999.0.0", true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(manager.CheckVersionCompatibility("1.8.7", c.extension), c.compatible) << c.extension;
    }
    // Two empty versions count as compatible, even though an empty extension version against 1.8.7
    // is refused above; extension 2.0 against engine 2.0.1 is refused as older.
    EXPECT_TRUE(manager.CheckVersionCompatibility("", ""));
    EXPECT_FALSE(manager.CheckVersionCompatibility("2.0.1", "2.0"));
}

TEST_F(ExtensionManagerTest, LoadsDriverPluginOnceAndRegistersItsDriver)
{
    // Must stay alive for the whole test: it gives the loaded plug-in the server to register its
    // driver with.
    ExtensionMI extensionMI(nullptr, &mServer);
    ASSERT_TRUE(mManager.LoadExtension("TESTBUS", "TESTBUS", 3));
    EXPECT_TRUE(mLog.Contains(Label("LoadExtension") + "Extension not already loaded, call Extension interface"));
    EXPECT_TRUE(mLog.Contains("[info] " + Label("LoadExtension") + "Extension version 0.0.1 for engine version 1.8.7"));
    EXPECT_TRUE(mLog.Contains("[info] " + Label("LoadExtension") + "Extension loaded: TESTBUS"));

    std::shared_ptr<IFieldbusDriver> driver = mServer.GetFieldbusDriver(3).lock();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->GetName(), "TESTBUS");

    // A second load of the key neither opens the plug-in nor registers again.
    mLog.Clear();
    // Returns true even though id 4 differs from the first load, so the result alone does not show
    // that the new id was ignored.
    EXPECT_TRUE(mManager.LoadExtension("TESTBUS", "TESTBUS", 4));
    EXPECT_TRUE(mLog.Contains("[debug] " + Label("LoadExtension") + "extension already loaded"));
    EXPECT_FALSE(mLog.Contains("Extension not already loaded"));
    EXPECT_EQ(mServer.GetDriverCount(), 1u);
    EXPECT_FALSE(mServer.GetFieldbusDriver(4).lock());

    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 1u);
    // Maps each key to the engine version the extension declares (1.8.7), not to its own version
    // (0.0.1).
    EXPECT_EQ(mManager.GetLoadedExtensionsInformations(), (std::map<std::string, std::string>{{"TESTBUS", "1.8.7"}}));
    std::shared_ptr<Extension> extension = mManager.GetExtension("TESTBUS").lock();
    ASSERT_TRUE(extension);
    EXPECT_EQ(extension->GetExtensionName(), "TESTBUS");
    {
        Extension copy(*extension); // shares the library; its end leaves the original usable
        EXPECT_EQ(copy.GetExtensionVersion(), "0.0.1");
    }
    EXPECT_EQ(extension->GetExtensionModuleVersion(), "1.8.7");
    // Zero after a clean load; the refusal tests below pin other values.
    EXPECT_EQ(mManager.GetLastErrorMotive(), 0);
}

// Each library is refused for a different reason: an incompatible version, a missing exported
// function, no file at all, or a plug-in that refuses to register. Every refusal must write its
// lines, log no "loaded" line, leave nothing loaded and set the listed motive.
TEST_F(ExtensionManagerTest, RefusedPluginsAreReportedAndNotRegistered)
{
    ExtensionMI extensionMI(nullptr, &mServer);
    struct Case
    {
        const char* library;
        std::vector<std::string> lines;
        uint16_t motive;
    };
    const std::string dir = PluginDirectory();
    const std::vector<Case> cases = {
        {"OLDBUS",
         {"[error] " + Label("LoadExtension") + "Extension is not compatible",
          "[debug] " + Label("LoadExtension") + "Extension not compatible with the current version of the application"},
         7},
        {"NONAMEBUS",
         {std::string("[error] [extension] ") + typeid(Extension*).name() +
              "::Extension, Could not find exported function with error ",
          "[debug] " + Label("LoadExtension") + "Could not find exported function with error "},
         0},
        {"MISSING",
         {"[debug] " + Label("LoadExtension") + "Could not load '" + dir + "/libMISSING.so' with error: "},
         0},
        {"THROWBUS", {"[debug] " + Label("LoadExtension") + "test plug-in refuses to register"}, 0},
    };
    for (const Case& c : cases)
    {
        // A new manager for each case keeps one refusal's count and motive from leaking into the
        // next case.
        ExtensionManager manager(dir);
        mLog.Clear();
        EXPECT_FALSE(manager.LoadExtension(c.library, c.library, 5)) << c.library;
        for (const std::string& line : c.lines)
        {
            EXPECT_TRUE(mLog.Contains(line)) << c.library << ": " << line;
        }
        EXPECT_FALSE(mLog.Contains("Extension loaded:")) << c.library;
        EXPECT_EQ(manager.GetLoadedExtensionsCount(), 0u) << c.library;
        EXPECT_EQ(manager.GetLastErrorMotive(), c.motive) << c.library;
    }
    // None of the refused plug-ins left a driver on the shared server.
    EXPECT_EQ(mServer.GetDriverCount(), 0u);
}

TEST_F(ExtensionManagerTest, NewerEngineVersionAndPlusInNameAreAccepted)
{
    ExtensionMI extensionMI(nullptr, &mServer);
    EXPECT_TRUE(mManager.LoadExtension("TEST+BUS", "TEST+BUS", 6));
    EXPECT_TRUE(mLog.Contains("Extension version 0.0.1 for engine version 1.9"));
    ASSERT_TRUE(mServer.GetFieldbusDriver(6).lock());
}

TEST_F(ExtensionManagerTest, NamesOutsideTheSafeSetNeverReachTheLoader)
{
    ExtensionMI extensionMI(nullptr, &mServer);
    // The list covers empty, parent-folder steps, a slash, a space, a file suffix, a semicolon, a
    // newline, a wildcard and bytes outside plain ASCII; each must be refused by its name alone.
    const std::string names[] = {
        "",           "../extensions/TESTBUS", "TEST BUS", "TESTBUS.so", "a/b", "TESTBUS;x", "TEST\nBUS", "TESTBUS*",
        "T\xc3\xa9ST"};
    for (const std::string& name : names)
    {
        mLog.Clear();
        EXPECT_FALSE(mManager.LoadExtension("key", name, 1));
        // Exactly one name error for each name, and none of the later load messages, shows that
        // the name check runs before any file is opened.
        EXPECT_EQ(mLog.Count("[error] " + Label("LoadExtension") + "Extension name '"), 1) << name;
        EXPECT_FALSE(mLog.Contains("Extension not already loaded")) << name;
        EXPECT_FALSE(mLog.Contains("Could not load")) << name;
        // The library helper rejects the same names by itself with std::runtime_error, so a caller
        // that bypasses the manager is checked too.
        EXPECT_THROW(SharedLibrary::LoadFromSpecificPath(name, PluginDirectory()), std::runtime_error) << name;
    }
    // A control character never reaches a log line.
    for (const std::string& text : mLog.Texts())
    {
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 0u);
    EXPECT_EQ(mServer.GetDriverCount(), 0u);
}

TEST_F(ExtensionManagerTest, RegistrationFailsWithoutAReceiver)
{
    // No extension message interface: no fieldbus server to hand the driver to.
    EXPECT_FALSE(mManager.LoadExtension("TESTBUS", "TESTBUS", 3));
    // The load fails with motive 8 and leaves nothing loaded.
    EXPECT_TRUE(mLog.Contains("[error] " + Label("LoadExtension") + "Failed to register extension"));
    EXPECT_EQ(mManager.GetLastErrorMotive(), 8);
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 0u);

    // No product interface exists before Initialize, so adding a product fails.
    EXPECT_FALSE(mManager.AddVirtualProduct(nullptr, 9));

    MockProductMI productMI;
    EXPECT_CALL(productMI, RegisterNewProduct(_, 9)).WillOnce(Return(true));
    EXPECT_CALL(productMI, RegisterNewProduct(_, 10)).WillOnce(Return(false));
    // From here on, AddVirtualProduct hands its id to RegisterNewProduct and returns that call's
    // answer: true for 9, false for 10.
    EXPECT_TRUE(mManager.Initialize(&productMI));
    EXPECT_TRUE(mManager.AddVirtualProduct(nullptr, 9));
    EXPECT_FALSE(mManager.AddVirtualProduct(nullptr, 10));
}

// An unknown key makes both UnloadExtension and GetExtension throw std::runtime_error, sets motive
// 5 and leaves the loaded count unchanged.
TEST_F(ExtensionManagerTest, UnknownKeysRaiseAndLeaveTheRegistryAlone)
{
    ExtensionMI extensionMI(nullptr, &mServer);
    ASSERT_TRUE(mManager.LoadExtension("TESTBUS", "TESTBUS", 3));
    try
    {
        mManager.UnloadExtension("SERIALBUS");
        FAIL() << "no error raised";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "cant find requested Extension");
    }
    EXPECT_EQ(mManager.GetLastErrorMotive(), 5);
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 1u);
    EXPECT_THROW(mManager.GetExtension("SERIALBUS"), std::runtime_error);

    ASSERT_TRUE(mManager.LoadExtension("TEST+BUS", "TEST+BUS", 6));
    // Unloading by key removes only that entry; UnloadAllExtensions then clears the rest.
    mManager.UnloadExtension("TESTBUS");
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 1u);
    mManager.UnloadAllExtensions();
    EXPECT_EQ(mManager.GetLoadedExtensionsCount(), 0u);
    // The drivers the plug-ins made are still usable: their code stays loaded.
    std::shared_ptr<IFieldbusDriver> driver = mServer.GetFieldbusDriver(3).lock();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->GetName(), "TESTBUS");
    EXPECT_EQ(driver->GetVersion(), "0.0.1");
}

// With nothing loaded, only the count line is written. With two loaded, entries follow key order,
// so TEST+BUS comes before TESTBUS because '+' sorts before 'B'. Each entry shows the engine
// version, not the extension's 0.0.1.
TEST_F(ExtensionManagerTest, LogsEveryLoadedExtensionInKeyOrder)
{
    mManager.LogInformationsForAllLoadedExtensions();
    EXPECT_EQ(mLog.Texts(), (std::vector<std::string>{"[info] " + Label("LogInformationsForAllLoadedExtensions") +
                                                      "Nb of Extensions loaded: 0"}));

    ExtensionMI extensionMI(nullptr, &mServer);
    ASSERT_TRUE(mManager.LoadExtension("TESTBUS", "TESTBUS", 3));
    ASSERT_TRUE(mManager.LoadExtension("TEST+BUS", "TEST+BUS", 6));
    mLog.Clear();
    mManager.LogInformationsForAllLoadedExtensions();
    const std::string label = "[info] " + Label("LogInformationsForAllLoadedExtensions");
    EXPECT_EQ(mLog.Texts(),
              (std::vector<std::string>{label + "Nb of Extensions loaded: 2", label + "Extension TEST+BUS, version 1.9",
                                        label + "Extension TESTBUS, version 1.8.7"}));
}

} // namespace
