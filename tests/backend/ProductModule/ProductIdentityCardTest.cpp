/*
 * Tests ProductIdentityCard, built from a single catalogue record, through its lookups of groups,
 * services, settings, command steps and periodic commands. Catalogue() builds that record with two
 * fieldbuses chosen to hit each lookup rule: a lone configurable service, mixed services,
 * composite and authenticated commands, a mis-cased authentication type and a composite with a
 * missing member. Each test fills the output arguments with sentinel values and checks that a
 * failure leaves them as they were. A LogCapture checks the exact error lines, each prefixed by
 * the card's log label.
 */
#include "ProductModule/ProductIdentityCard.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{

using ConfigurationModule::DictionnaryType;
using ProductModule::ProductIdentityCard;

// The card's log label prefix, which every error line expected below carries after "[error]
// [product] ".
const std::string gscLabel = "PN13ProductModule19ProductIdentityCardE::";

// One command step as a single-entry dictionary; Names reads the "step" values back so step order
// can be compared.
DictionnaryType Step(const std::string& name) { return {{"step", name}}; }

ConfigurationModule::sServiceConfigType Service(uint16_t id, bool configurable, uint16_t address)
{
    ConfigurationModule::sServiceConfigType service;
    service.mId = id;
    service.mConfigurable = configurable;
    service.mAddress = address;
    return service;
}

ConfigurationModule::sProductConfigurationType Catalogue()
{
    ConfigurationModule::sProductConfigurationType record;
    record.mId = 42;
    record.mName = "VR900";
    record.mType = "product";
    record.mSupportedFieldbus = {"SERIALBUS", "ONBOARDIO"};

    // operator[] creates the fieldbus, channel and command entries as they are first named.
    ConfigurationModule::sFieldbusContentType& bus = record.mFieldbusContent["SERIALBUS"];
    // Channel 1: one configurable service describes them all.
    bus.mChannels[1].mServices[5] = Service(5, true, 100);
    // Channel 2: two services, one of them configurable.
    bus.mChannels[2].mServices[1] = Service(1, true, 200);
    // Not configurable, so channel 2 cannot use the rule that one configurable service answers
    // every identifier.
    bus.mChannels[2].mServices[2] = Service(2, false, 202);
    ConfigurationModule::sSettingConfigType setting;
    setting.mId = 3;
    setting.mAddress = 300;
    bus.mChannels[2].mSettings[3] = setting;
    // The test later reads the second field as mAddress (200) and the third as mLength (4).
    bus.mGroups[1] = {1, 100, 10};
    bus.mGroups[2] = {2, 200, 4};

    ConfigurationModule::sCommandConfigType plain;
    plain.mAuthenticationType = "none";
    plain.mSteps = {Step("p1"), Step("p2"), Step("p3")};
    bus.mCommands["PLAIN"] = plain;
    ConfigurationModule::sCommandConfigType a;
    a.mAuthenticationType = "T";
    // Periodic, front and back authentication "T", and a composite member B whose steps are placed
    // after A's own.
    a.mPeriodic = true;
    a.mSteps = {Step("a1"), Step("a2")};
    a.mComposite = {"B"};
    bus.mCommands["A"] = a;
    ConfigurationModule::sCommandConfigType b;
    b.mAuthenticationType = "U"; // ignored when B is a composite member
    // B's own composite member PLAIN is not followed when B is used inside A; the expected order
    // in the command-steps test has no p steps.
    b.mComposite = {"PLAIN"};
    b.mSteps = {Step("b1")};
    b.mPeriodic = true;
    bus.mCommands["B"] = b;
    ConfigurationModule::sCommandConfigType wrongCase;
    // The type differs from the keyword "none" only in case, so it is looked up as an
    // authentication type and fails.
    wrongCase.mAuthenticationType = "None";
    wrongCase.mSteps = {Step("n1")};
    bus.mCommands["WRONGCASE"] = wrongCase;
    ConfigurationModule::sCommandConfigType broken;
    broken.mAuthenticationType = "none";
    broken.mSteps = {Step("x1")};
    // One existing and one missing member, so building the command fails partway through.
    broken.mComposite = {"PLAIN", "MISSING"};
    bus.mCommands["BROKEN"] = broken;
    bus.mAuthentications["T"].mStepFront = {Step("t1"), Step("t2")};
    bus.mAuthentications["T"].mStepBack = {Step("t3")};

    // A fieldbus without groups or periodic commands.
    ConfigurationModule::sFieldbusContentType& io = record.mFieldbusContent["ONBOARDIO"];
    // This fieldbus has no groups and no periodic command; RESET reuses PLAIN's settings, which
    // are not periodic.
    io.mChannels[1].mServices[1] = Service(1, false, 0);
    io.mCommands["RESET"] = plain;
    return record;
}

std::vector<std::string> Names(const std::vector<DictionnaryType>& steps)
{
    std::vector<std::string> names;
    for (const DictionnaryType& step : steps)
    {
        names.push_back(step.at("step"));
    }
    return names;
}

TEST(ProductIdentityCard, AnyRecordIsValidAndKeptWhole)
{
    // A record left entirely at its defaults still counts as valid.
    const ProductIdentityCard empty(ConfigurationModule::sProductConfigurationType{});
    EXPECT_TRUE(empty.IsValid());
    const ProductIdentityCard card(Catalogue());
    const ProductIdentityCard copy(card);
    for (const ProductIdentityCard* each : {&card, &copy})
    {
        EXPECT_TRUE(each->IsValid());
        EXPECT_EQ(each->GetProductIdentifier(), 42);
        EXPECT_EQ(each->GetProductName(), "VR900");
        EXPECT_EQ(each->GetProductType(), "product");
        EXPECT_EQ(each->GetSupportedFieldbus(), (std::list<std::string>{"SERIALBUS", "ONBOARDIO"}));
    }
}

TEST(ProductIdentityCard, GroupData)
{
    TestSupport::LogCapture log;
    ProductIdentityCard card(Catalogue());
    ConfigurationModule::GroupsConfigMap groups;
    // A pre-filled entry with key 9 is gone after the call, so the call replaces the map instead
    // of merging into it.
    groups[9] = {9, 9, 9};
    ASSERT_TRUE(card.GetGroupData("SERIALBUS", groups));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups.at(2).mAddress, 200);
    EXPECT_EQ(groups.at(2).mLength, 4);

    // A known fieldbus without groups also replaces the map, leaving it empty.
    EXPECT_TRUE(card.GetGroupData("ONBOARDIO", groups)) << "a fieldbus without groups answers an empty map";
    EXPECT_TRUE(groups.empty());

    groups[9] = {9, 9, 9};
    // An unknown fieldbus returns false, leaves the map untouched and logs exactly one error.
    EXPECT_FALSE(card.GetGroupData("KNX", groups));
    EXPECT_EQ(groups.size(), 1u) << "untouched on failure";
    EXPECT_TRUE(log.Contains("[error] [product] " + gscLabel + "GetGroupData, Unknown fieldbus : KNX"));
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(ProductIdentityCard, ServiceLookups)
{
    ProductIdentityCard card(Catalogue());
    struct Case
    {
        std::string mFieldbus;
        int mChannel;
        uint16_t mId;
        int mExpectedAddress; // -1: not found
        std::string mError;
    };
    // The channel is reduced to 16 bits before lookup, so 65537 finds channel 1; for ONBOARDIO,
    // 65538 becomes channel 2, which does not exist, yet the message prints 65538.
    const Case cases[] = {
        // The lone configurable service answers every identifier with its own.
        {"SERIALBUS", 1, 1, 100, ""},
        {"SERIALBUS", 1, 7, 100, ""},
        {"SERIALBUS", 1, 300, 100, ""},
        // Channels are taken as 16-bit.
        {"SERIALBUS", 65536 + 1, 7, 100, ""},
        // With two services only the exact identifier is found.
        {"SERIALBUS", 2, 1, 200, ""},
        {"SERIALBUS", 2, 2, 202, ""},
        {"SERIALBUS", 2, 7, -1, "GetServiceData, Service not available in SERIALBUS for tuple: (2,7)"},
        {"SERIALBUS", 3, 1, -1, "GetServiceData, Unknown channel (3) from fieldbus : SERIALBUS"},
        {"ONBOARDIO", 65536 + 2, 1, -1, "GetServiceData, Unknown channel (65538) from fieldbus : ONBOARDIO"},
        {"NO_DRV", 1, 1, -1, "GetServiceData, Unknown fieldbus : NO_DRV"},
    };
    for (const Case& each : cases)
    {
        TestSupport::LogCapture log;
        // The 999 sentinels show whether the lookup wrote the output.
        ConfigurationModule::sServiceConfigType service = Service(999, false, 999);
        const bool found = card.GetServiceData(each.mFieldbus, each.mChannel, each.mId, service);
        SCOPED_TRACE(each.mFieldbus + " " + std::to_string(each.mChannel) + " " + std::to_string(each.mId));
        EXPECT_EQ(found, each.mExpectedAddress >= 0);
        if (found)
        {
            EXPECT_EQ(service.mAddress, each.mExpectedAddress);
            // A successful lookup writes a catalogue service, so the sentinel identifier is
            // replaced and no line is logged.
            EXPECT_NE(service.mId, 999);
            EXPECT_TRUE(log.Lines().empty());
        }
        else
        {
            EXPECT_EQ(service.mAddress, 999) << "untouched on failure";
            EXPECT_EQ(service.mId, 999);
            EXPECT_TRUE(log.Contains("[error] [product] " + gscLabel + each.mError)) << each.mError;
            EXPECT_EQ(log.Lines().size(), 1u);
        }
    }
    ConfigurationModule::sServiceConfigType service;
    ASSERT_TRUE(card.GetServiceData("SERIALBUS", 1, 300, service));
    // Asking for identifier 300 on channel 1 returns the lone service with its own identifier 5,
    // not the one asked for.
    EXPECT_EQ(service.mId, 5) << "the catalogue's own identifier is kept";
}

TEST(ProductIdentityCard, SettingLookups)
{
    TestSupport::LogCapture log;
    ProductIdentityCard card(Catalogue());
    ConfigurationModule::sSettingConfigType setting;
    ASSERT_TRUE(card.GetSettingData("SERIALBUS", 2, 3, setting));
    EXPECT_EQ(setting.mAddress, 300);

    setting.mAddress = 7;
    // Channel 1 exists but has no settings, so it reports "Setting not available" rather than
    // "Unknown channel"; each failure leaves mAddress at 7.
    EXPECT_FALSE(card.GetSettingData("SERIALBUS", 2, 4, setting));
    EXPECT_FALSE(card.GetSettingData("SERIALBUS", 1, 3, setting)) << "channel 1 has no setting";
    EXPECT_FALSE(card.GetSettingData("SERIALBUS", 9, 3, setting));
    EXPECT_FALSE(card.GetSettingData("KNX", 2, 3, setting));
    EXPECT_EQ(setting.mAddress, 7);
    EXPECT_EQ(
        log.Texts(),
        (std::vector<std::string>{
            "[error] [product] " + gscLabel + "GetSettingData, Setting not available in SERIALBUS for tuple: (2,4)",
            "[error] [product] " + gscLabel + "GetSettingData, Setting not available in SERIALBUS for tuple: (1,3)",
            "[error] [product] " + gscLabel + "GetSettingData, Unknown channel (9) from fieldbus : SERIALBUS",
            "[error] [product] " + gscLabel + "GetSettingData, Unknown fieldbus : KNX",
        }));
}

TEST(ProductIdentityCard, CommandStepsInExecutionOrder)
{
    ProductIdentityCard card(Catalogue());
    std::string bus = "SERIALBUS";
    std::vector<DictionnaryType> steps;

    std::string command = "PLAIN";
    // PLAIN's authentication "none" adds no authentication steps, so only its three own steps come
    // back.
    ASSERT_TRUE(card.RetrieveCommandSteps(bus, command, steps));
    EXPECT_EQ(Names(steps), (std::vector<std::string>{"p1", "p2", "p3"}));

    // Front authentication, own steps, the composite member's own steps only, back authentication.
    command = "A";
    ASSERT_TRUE(card.RetrieveCommandSteps(bus, command, steps));
    EXPECT_EQ(Names(steps), (std::vector<std::string>{"t1", "t2", "a1", "a2", "b1", "t3"}));
}

TEST(ProductIdentityCard, CommandFailures)
{
    ProductIdentityCard card(Catalogue());
    std::string bus = "SERIALBUS";
    // The sentinel step shows whether a failed call left the steps as they were.
    const std::vector<DictionnaryType> before = {Step("kept")};
    struct Case
    {
        std::string mFieldbus;
        std::string mCommand;
        std::vector<std::string> mLog;
    };
    const Case cases[] = {
        {"SERIALBUS", "NOPE", {"GetCommandConfig, Unknown command NOPE available for the fieldbus SERIALBUS"}},
        {"KNX", "A", {"GetCommandConfig, No command available for the fieldbus KNX"}},
        // An authentication type is case-sensitive: "None" is looked up.
        {"SERIALBUS",
         "WRONGCASE",
         {"GetAuthenticationConfig, No authent (None) for the fieldbus SERIALBUS",
          "RetrieveCommandSteps, Failed to build command because authentication type unknwon"}},
        {"SERIALBUS",
         "BROKEN",
         {"GetCommandConfig, Unknown command MISSING available for the fieldbus SERIALBUS",
          "RetrieveCommandSteps, Failed to build composit command because one is unknwon"}},
    };
    for (const Case& each : cases)
    {
        TestSupport::LogCapture log;
        std::string fieldbus = each.mFieldbus;
        std::string command = each.mCommand;
        std::vector<DictionnaryType> steps = before;
        EXPECT_FALSE(card.RetrieveCommandSteps(fieldbus, command, steps)) << command;
        std::vector<std::string> expected;
        for (const std::string& line : each.mLog)
        {
            expected.push_back("[error] [product] " + gscLabel + line);
        }
        EXPECT_EQ(log.Texts(), expected);
        // Single-line cases fail while the command is looked up, before any steps are built; the
        // two-line cases may already have changed steps, so those are not checked.
        if (each.mLog.size() == 1)
        {
            EXPECT_EQ(Names(steps), Names(before)) << "a command that is not found leaves steps untouched";
        }
    }

    TestSupport::LogCapture log;
    ConfigurationModule::sCommandConfigType config;
    config.mAuthenticationType = "kept";
    // A failed lookup leaves the output config as it was.
    EXPECT_FALSE(card.GetCommandConfig(bus, "NOPE", config));
    EXPECT_EQ(config.mAuthenticationType, "kept");
    ConfigurationModule::sAuthentConfigType authentication;
    authentication.mStepBack = {Step("kept")};
    EXPECT_FALSE(card.GetAuthenticationConfig("KNX", "T", authentication));
    EXPECT_EQ(Names(authentication.mStepBack), (std::vector<std::string>{"kept"}));
    // An unknown fieldbus gives "No authent available", while an unknown type on a known fieldbus
    // gives "No authent (type)".
    EXPECT_TRUE(log.Contains(gscLabel + "GetAuthenticationConfig, No authent available for the fieldbus KNX"));
    ASSERT_TRUE(card.GetAuthenticationConfig(bus, "T", authentication));
    EXPECT_EQ(Names(authentication.mStepFront), (std::vector<std::string>{"t1", "t2"}));
}

TEST(ProductIdentityCard, PeriodicCommandList)
{
    TestSupport::LogCapture log;
    ProductIdentityCard card(Catalogue());
    std::list<std::string> commands = {"EARLIER"};
    // Periodic command names are appended after the existing entry, not written over it.
    EXPECT_TRUE(card.GetPeriodicCommandList("SERIALBUS", commands));
    EXPECT_EQ(commands, (std::list<std::string>{"EARLIER", "A", "B"}));

    // A fieldbus whose commands include none that are periodic returns false without logging, and
    // the list is unchanged.
    EXPECT_FALSE(card.GetPeriodicCommandList("ONBOARDIO", commands)) << "commands, none periodic";
    EXPECT_EQ(commands.size(), 3u);
    EXPECT_TRUE(log.Lines().empty());

    // Only an unknown fieldbus produces an error line.
    EXPECT_FALSE(card.GetPeriodicCommandList("KNX", commands));
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"[error] [product] " + gscLabel +
                                        "GetPeriodicCommandList, No command available for the fieldbus KNX"}));
}

} // namespace
