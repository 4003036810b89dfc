// libSERIALBUS.so loaded the way the backend loads it. This program holds none of
// the driver's classes itself: everything below reaches the plug-in's own code.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/Fieldbus/SerialBUS/SerialBusTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{

using namespace ExtensionModule;
using namespace SerialBusTests;

// Builds the catalogue entry the server loads a fieldbus from: id 3, driver name SERIALBUS, and
// the serial settings as strings, with the port of the simulated line.
ConfigurationModule::sFieldbusConfigurationType Catalogue(const std::string& device)
{
    ConfigurationModule::sFieldbusConfigurationType record;
    record.mId = 3;
    record.mName = "SERIALBUS";
    record.mSettings = {{"serialPort", device}, {"baudRate", "38400"}, {"dataLength", "8"}, {"stopBits", "1"},
                        {"parity", "N"},        {"timeout", "0.5"},    {"nbRetry", "1"}};
    return record;
}

TEST(SerialBusPlugin, LoadedFromTheCatalogueItPollsTheLine)
{
    Line line;
    // Slave 5 holds 0x0102 and 0x0304 at register 100, read back below as bytes 1, 2, 3, 4.
    line->SetHoldingRegisters(5, 100, {0x0102, 0x0304});
    TestSupport::LogCapture log;
    Answers answers;
    ExtensionManager manager(TARVO_SERIALBUS_PLUGIN_DIR);
    FieldbusServer server(&manager, std::weak_ptr<ConfigurationModule::IConfigurationService>());
    ExtensionMI extensionMI(nullptr, &server);

    // On failure, prints the captured log lines, which tell why loading failed.
    ASSERT_TRUE(server.AddNewFieldbusToServer(Catalogue(line.Device()))) << ::testing::PrintToString(log.Texts());
    EXPECT_TRUE(log.Contains("Extension version 2.0 for engine version 1.8.7"));
    EXPECT_TRUE(log.Contains("Driver 'SERIALBUS' initialized successfully!"));
    EXPECT_EQ(manager.GetLoadedExtensionsInformations(), (std::map<std::string, std::string>{{"SERIALBUS", "1.8.7"}}));
    EXPECT_TRUE(server.Activate());
    server.Start();

    std::shared_ptr<IFieldbusDriver> driver = server.GetFieldbusDriver("SERIALBUS").lock();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->GetVersion(), "2.0");
    // A container of this program's own copy of the container code.
    std::unique_ptr<ModbusContainer> container = answers.Read(MODBUS_REQ_DATA_CYCLIC_READ, 5, 100, 2);
    container->AddRequestParameter(MODBUS_REQ_PARAM_DATA_PRIORITY, "1");
    ASSERT_EQ(driver->Request(container.get()), NO_ERROR);
    // Two answers can come only from a cyclic read polled twice.
    ASSERT_TRUE(answers.WaitFor(2));
    EXPECT_EQ(answers.All()[0].mError, NO_ERROR);
    EXPECT_EQ(answers.All()[0].mBytes, (std::vector<unsigned char>{1, 2, 3, 4}));
    // The first frame on the line: slave 5, function 03, start 0x0064 = 100, count 2, then the
    // two-byte Modbus RTU CRC.
    EXPECT_EQ(line.Hex().at(0), "05 03 00 64 00 02 84 50");

    std::map<int, std::map<eStatisticIdentifier, unsigned int>> stats;
    EXPECT_TRUE(driver->GetStatisticRecord(stats, -1, STATS_ALL_VALUES));
    // At least two OK frames in the bus-wide record, one per answer waited for.
    EXPECT_GE(stats[-1][STATS_PRODUCT_OK_FRAMES_SUM_X1], 2u);

    container->SetContainerRequestType(MODBUS_REQ_REMOVE);
    EXPECT_EQ(driver->Request(container.get()), NO_ERROR);
    // Releases this test's handle on the driver before its fieldbus is deleted, so nothing here
    // still holds the plug-in's object when the loaded count is checked.
    driver.reset();
    server.DeleteFieldbus(3);
    EXPECT_EQ(manager.GetLoadedExtensionsCount(), 0u);
    EXPECT_FALSE(log.Contains("[error]")) << ::testing::PrintToString(log.Texts());
}

} // namespace
