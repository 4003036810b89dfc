/*
 * Checks the keyed settings store of a fieldbus. Adding refuses an existing key and setting
 * refuses an absent one. A lookup leaves the caller's string unchanged on a miss. Building from a
 * configuration record or by copy carries the identifier, name and settings.
 */
#include "ExtensionModule/FieldbusSettings.h"

#include <gtest/gtest.h>

namespace
{

// Parity is added as N, so the later add of E is refused and N remains; baudRate can only be set
// after it has been added.
TEST(FieldbusSettings, AddSetRemoveRules)
{
    ExtensionModule::FieldbusSettings settings(4, "SERIALBUS");
    EXPECT_TRUE(settings.AddSetting("parity", "N"));
    EXPECT_FALSE(settings.AddSetting("parity", "E"));
    EXPECT_FALSE(settings.SetSetting("baudRate", "9600"));
    EXPECT_FALSE(settings.IsSettingSet("baudRate"));
    EXPECT_TRUE(settings.AddSetting("baudRate", "9600"));
    EXPECT_TRUE(settings.SetSetting("baudRate", "19200"));
    EXPECT_TRUE(settings.AddSetting("dataLength", "8"));

    std::string value = "default";
    EXPECT_FALSE(settings.GetSettingValue("stopBits", value));
    EXPECT_EQ(value, "default");
    EXPECT_TRUE(settings.GetSettingValue("parity", value));
    EXPECT_EQ(value, "N");
    EXPECT_TRUE(settings.GetSettingValue("baudRate", value));
    EXPECT_EQ(value, "19200");
    // Keys come back sorted by name, not in the insertion order parity, baudRate, dataLength.
    EXPECT_EQ(settings.GetSettingList(), (std::list<std::string>{"baudRate", "dataLength", "parity"}));

    EXPECT_FALSE(settings.RemoveSetting("stopBits"));
    EXPECT_TRUE(settings.RemoveSetting("parity"));
    EXPECT_EQ(settings.GetNbSettings(), 2);
    // Clearing empties the settings but keeps the identifier and name given at construction.
    settings.ClearSettings();
    EXPECT_EQ(settings.GetNbSettings(), 0);
    EXPECT_EQ(settings.GetIdentifier(), 4);
    EXPECT_EQ(settings.GetName(), "SERIALBUS");
}

TEST(FieldbusSettings, BuiltFromARecordAndCopiedByValue)
{
    ConfigurationModule::sFieldbusConfigurationType record;
    record.mId = 7;
    record.mName = "ONBOARDIO";
    ExtensionModule::FieldbusSettings empty(record);
    EXPECT_EQ(empty.GetIdentifier(), 7);
    EXPECT_EQ(empty.GetName(), "ONBOARDIO");
    EXPECT_EQ(empty.GetNbSettings(), 0);

    record.mSettings = {{"port", "/dev/ttyS1"}};
    ExtensionModule::FieldbusSettings settings(record);
    // The copy holds its own settings: changing the original's port leaves the copy at /dev/ttyS1
    // until assignment brings /dev/ttyS2 over.
    ExtensionModule::FieldbusSettings copy(settings);
    settings.SetSetting("port", "/dev/ttyS2");
    std::string port;
    ASSERT_TRUE(copy.GetSettingValue("port", port));
    EXPECT_EQ(port, "/dev/ttyS1");
    copy = settings;
    ASSERT_TRUE(copy.GetSettingValue("port", port));
    EXPECT_EQ(port, "/dev/ttyS2");
}

} // namespace
