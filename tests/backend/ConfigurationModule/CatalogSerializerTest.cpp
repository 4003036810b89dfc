// Logging, fieldbus catalogue and product catalogue documents.

#include "ConfigurationModule/MongoConfigurationSerializer.h"

#include "ConfigurationModule/SerializerTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using ConfigurationModule::DictionnaryType;
using ConfigurationModule::MongoConfigurationSerializer;
using ConfigurationModule::sFieldbusConfigurationType;
using ConfigurationModule::sFieldbusContentType;
using ConfigurationModule::sLoggingConfiguration;
using ConfigurationModule::sProductConfigurationType;
using ConfigurationModule::sServiceConfigType;
using ConfigurationModule::sSettingConfigType;
using SerializerTest::ConfigurationLines;
using SerializerTest::Error;
using SerializerTest::Info;
using SerializerTest::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace
{

// ---------------------------------------------------------------- logging

struct LoggingCase
{
    // Shown as the test name, through PrintTo and the name generator below.
    const char* name;
    const char* document;
    // The value Deserialize must return.
    bool result;
    const char* message; // expected error, null for none
};

// Test names in CTest show the case name, not the bytes.
void PrintTo(const LoggingCase& value, std::ostream* out) { *out << value.name; }

// Parameterised fixture; each LoggingCase runs as one test named after its case.
class LoggingDocument : public ::testing::TestWithParam<LoggingCase>
{
};

TEST_P(LoggingDocument, DecodesOrNamesTheFault)
{
    TestSupport::LogCapture log;
    sLoggingConfiguration configuration;
    // The return must match the case, whatever the error lines are.
    EXPECT_EQ(GetParam().result, MongoConfigurationSerializer::Deserialize(Json(GetParam().document), configuration));
    // With no expected message, no configuration line may be logged; otherwise exactly one error
    // from Deserialize.
    if (GetParam().message == nullptr)
    {
        EXPECT_THAT(ConfigurationLines(log), IsEmpty());
    }
    else
    {
        EXPECT_THAT(ConfigurationLines(log), ElementsAre(Error("Deserialize", GetParam().message)));
    }
}

// The last argument turns each case's name into its test name, so names must be unique and valid
// identifiers. The last two cases have no _id yet fail on the inner format, so a missing _id does
// not stop the logging section from being checked. A non-object logging value gives the same
// message as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingDocument,
    ::testing::Values(
        LoggingCase{"Valid", "{_id: 0, logging: {level: 'info', modules: ['core']}}", true, nullptr},
        LoggingCase{"Empty", "{}", false,
                    "Failed to deserialize configuration object due to invalid or empty BSON object."},
        LoggingCase{"NoLogging", "{_id: 0}", false,
                    "Failed to deserialize configuration object due to unavailable logging module configuration."},
        LoggingCase{"LoggingNotAnObject", "{_id: 0, logging: 'all'}", false,
                    "Failed to deserialize configuration object due to unavailable logging module configuration."},
        LoggingCase{"LevelNotText", "{logging: {level: 1, modules: []}}", false,
                    "Failed to deserialize logging configuration object due to invalid format."},
        LoggingCase{"ModulesNotArray", "{logging: {level: 'info', modules: 'core'}}", false,
                    "Failed to deserialize logging configuration object due to invalid format."}),
    [](const ::testing::TestParamInfo<LoggingCase>& info) { return std::string(info.param.name); });

// Entries that are not text (7 and an object) are skipped and the repeated 'event' is kept once.
TEST(LoggingDocumentContent, KeepsTextModulesOnceAndIgnoresOtherElements)
{
    sLoggingConfiguration configuration;
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(
        Json("{_id: 0, logging: {level: 'warning', modules: ['event', 'core', 7, 'event', {a: 1}]}}"), configuration));
    EXPECT_EQ("warning", configuration.mLevel);
    // The modules come out as core then event, not in document order.
    EXPECT_THAT(configuration.mModules, ElementsAre("core", "event"));
}

// ---------------------------------------------------------------- setting values

struct ValueCase
{
    const char* name;
    mongo::BSONObj holder; // the value is the field "v"
    bool result;
    // Expected output text, or "untouched" where the call must leave the preset value alone.
    const char* text;
};

void PrintTo(const ValueCase& value, std::ostream* out) { *out << value.name; }

class SettingValueText : public ::testing::TestWithParam<ValueCase>
{
};

TEST_P(SettingValueText, FollowsTheBsonType)
{
    TestSupport::LogCapture log;
    // Preset so a failed conversion can be seen to leave the output unchanged.
    std::string text = "untouched";
    EXPECT_EQ(GetParam().result, MongoConfigurationSerializer::SettingValueToString(GetParam().holder["v"], text));
    EXPECT_EQ(GetParam().text, text);
    // Lines are checked only on success; the error lines are checked in SettingValueTextError.
    if (GetParam().result)
    {
        EXPECT_THAT(ConfigurationLines(log), IsEmpty());
    }
}

// Appending a long long stores a 64-bit integer element, so the Int64 cases test that BSON type
// and not the 32-bit one the text gives.
mongo::BSONObj Int64Holder(long long value)
{
    mongo::BSONObjBuilder builder;
    builder.append("v", value);
    return builder.obj();
}

// Doubles are written with six decimals (0.5 becomes 0.500000, 230.0 becomes 230.000000), booleans
// as 1 or 0, 64-bit integers in full; null, array and object fail.
INSTANTIATE_TEST_SUITE_P(Types, SettingValueText,
                         ::testing::Values(ValueCase{"Int32", Json("{v: 9600}"), true, "9600"},
                                           ValueCase{"NegativeInt32", Json("{v: -42}"), true, "-42"},
                                           ValueCase{"Int64", Int64Holder(5), true, "5"},
                                           ValueCase{"LargeInt64", Int64Holder(-9000000000LL), true, "-9000000000"},
                                           ValueCase{"Double", Json("{v: 0.5}"), true, "0.500000"},
                                           ValueCase{"WholeDouble", Json("{v: 230.0}"), true, "230.000000"},
                                           ValueCase{"Text", Json("{v: 'N'}"), true, "N"},
                                           ValueCase{"True", Json("{v: true}"), true, "1"},
                                           ValueCase{"False", Json("{v: false}"), true, "0"},
                                           ValueCase{"Null", Json("{v: null}"), false, "untouched"},
                                           ValueCase{"Array", Json("{v: [1]}"), false, "untouched"},
                                           ValueCase{"Object", Json("{v: {a: 1}}"), false, "untouched"}),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(SettingValueTextError, NamesTheTypeCode)
{
    TestSupport::LogCapture log;
    std::string text;
    // Null and an array each fail with one line naming the BSON type code, 10 and 4 respectively,
    // as the expected messages show.
    EXPECT_FALSE(MongoConfigurationSerializer::SettingValueToString(Json("{v: null}")["v"], text));
    EXPECT_FALSE(MongoConfigurationSerializer::SettingValueToString(Json("{v: [1]}")["v"], text));
    EXPECT_THAT(ConfigurationLines(log),
                ElementsAre(Error("SettingValueToString", "Failed to convert setting value to string from type: 10"),
                            Error("SettingValueToString", "Failed to convert setting value to string from type: 4")));
}

// ---------------------------------------------------------------- fieldbus

TEST(FieldbusDocument, GivesEverySettingAsText)
{
    TestSupport::LogCapture log;
    sFieldbusConfigurationType fieldbus;
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(
        Json("{_id: 3, name: 'SERIALBUS', settings: {baudRate: 9600, timeout: 0.5, parity: 'N', debug: true}}"),
        fieldbus));
    EXPECT_EQ(3, fieldbus.mId);
    EXPECT_EQ("SERIALBUS", fieldbus.mName);
    // Each setting becomes text under its own key: timeout 0.5 as 0.500000, and debug true as 1.
    EXPECT_EQ((DictionnaryType{{"baudRate", "9600"}, {"timeout", "0.500000"}, {"parity", "N"}, {"debug", "1"}}),
              fieldbus.mSettings);
    // A fully valid fieldbus document logs nothing.
    EXPECT_THAT(ConfigurationLines(log), IsEmpty());
}

TEST(FieldbusDocument, BadSettingFailsButKeepsTheOthers)
{
    TestSupport::LogCapture log;
    sFieldbusConfigurationType fieldbus;
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(
        Json("{_id: 1, name: 'SERIALBUS', settings: {baudRate: 9600, port: null, list: [1], parity: 'E'}}"), fieldbus));
    // A bad setting makes the call return false but does not stop the loop: baudRate and parity,
    // before and after the bad ones, are still stored.
    EXPECT_EQ((DictionnaryType{{"baudRate", "9600"}, {"parity", "E"}}), fieldbus.mSettings);
    // Each bad setting logs two lines, the conversion error and then the Deserialize line naming
    // the key, in document order.
    EXPECT_THAT(
        ConfigurationLines(log),
        ElementsAre(
            Error("SettingValueToString", "Failed to convert setting value to string from type: 10"),
            Error("Deserialize",
                  "Failed to deserialize Fieldbus configuration object of type 'SERIALBUS', bad setting 'port'."),
            Error("SettingValueToString", "Failed to convert setting value to string from type: 4"),
            Error("Deserialize",
                  "Failed to deserialize Fieldbus configuration object of type 'SERIALBUS', bad setting 'list'.")));
}

TEST(FieldbusDocument, RefusesWrongHeaderFields)
{
    const std::string invalid = "Failed to deserialize Fieldbus configuration object due to invalid format.";
    // A 64-bit _id counts as a wrong type, just as the double 1.0 below does, so the id must be a
    // 32-bit integer.
    mongo::BSONObjBuilder int64Id;
    int64Id.append("_id", 1LL).append("name", "SERIALBUS").append("settings", mongo::BSONObj());
    // Only the empty document has its own message; every other header fault gives the single
    // invalid-format line.
    const struct
    {
        mongo::BSONObj document;
        std::string message;
    } cases[] = {
        {Json("{}"), "Failed to deserialize Fieldbus configuration object due to invalid or empty BSON object."},
        {Json("{name: 'SERIALBUS', settings: {}}"), invalid},
        {int64Id.obj(), invalid},
        {Json("{_id: 1.0, name: 'SERIALBUS', settings: {}}"), invalid},
        {Json("{_id: 1, name: 5, settings: {}}"), invalid},
        {Json("{_id: 1, name: 'SERIALBUS'}"), invalid},
        {Json("{_id: 1, name: 'SERIALBUS', settings: []}"), invalid},
    };
    for (const auto& c : cases)
    {
        TestSupport::LogCapture log;
        sFieldbusConfigurationType fieldbus;
        EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(c.document, fieldbus)) << c.document.toString();
        EXPECT_THAT(ConfigurationLines(log), ElementsAre(Error("Deserialize", c.message))) << c.document.toString();
        // The name stays empty on failure, even in cases whose name field is valid, so no header
        // field is kept from a refused document.
        EXPECT_TRUE(fieldbus.mName.empty());
    }
}

// ---------------------------------------------------------------- product: whole document

const char* const gsFullProduct = R"({
  _id: 7, name: 'J9+', type: 'J9+', idCardVersion: '1.2',
  fieldbus: {
    supportedFieldbus: ['SERIALBUS', 5],
    SERIALBUS: {
      groups: [ {groupId: 1, address: 20480, wordCount: 12}, {groupId: 2, address: 100, wordCount: 4},
                {groupId: 1, address: 30000, wordCount: 6} ],
      channels: [
        { channelId: 1,
          settings: [
            {settingId: 1, address: 16384, wordCount: 1, formatId: 2},
            {settingId: 2, address: 65534, wordCount: 2, formatId: 9, groupId: 32767, resolution: 0.1,
             valueMask: -1, valueIfNotAvail: '-1'},
            {settingId: 3, address: 1, wordCount: 1}
          ],
          services: [
            {serviceId: 1, resolution: 2, unitId: 41, address: 20480, wordCount: 2, formatId: 4, groupId: 1,
             priority: 1, valueMask: 255, littleEndian: true, configurable: true, valueIfNotAvail: 65535},
            {serviceId: 2, resolution: 0.5, unitId: 65535, formatId: 9, priority: 3, littleEndian: true,
             groupId: 2, valueMask: 3},
            {serviceId: 3, unitId: 1},
            {serviceId: 1.0, resolution: 1, unitId: 1}
          ] },
        { channelId: 2, services: [ {serviceId: 9, resolution: 1, unitId: 1, address: 1, wordCount: 1} ] }
      ],
      commands: {
        reset: {authenticationType: 'unlock', periodic: true,
                steps: [ {operation: 'write', registerAddress: '24576', regDataLength: '1', regValue: '1'}, 'skipped' ]},
        all: {composite: ['reset', 'time'], steps: [ {operation: 'read'} ]},
        time: {periodic: 'yes', steps: [ {operation: 'writeTime', registerAddress: '1', regDataLength: '3', regValue: ''} ]}
      },
      authentications: {
        unlock: {stepFront: [ {operation: 'write', registerAddress: '9', regDataLength: '2', regValue: '12, 34'} ],
                 stepBack: [ {operation: 'write', registerAddress: '9', regDataLength: '2', regValue: '0, 0'} ]}
      }
    }
  }
})";

// The full document mixes good and bad elements: a repeated group id, a setting without formatId,
// a service without resolution, one with a double id, a numeric fieldbus name, a non-object step
// and a composite command.
TEST(ProductDocument, DecodesTheWholeTree)
{
    TestSupport::LogCapture log;
    sProductConfigurationType product;
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(gsFullProduct), product));

    EXPECT_EQ(7, product.mId);
    EXPECT_EQ("J9+", product.mName);
    EXPECT_EQ("J9+", product.mType);
    EXPECT_EQ("1.2", product.mIdCardVersion);
    // The number 5 in supportedFieldbus is skipped, leaving only the text name.
    EXPECT_THAT(product.mSupportedFieldbus, ElementsAre("SERIALBUS"));
    ASSERT_EQ(1u, product.mFieldbusContent.count("SERIALBUS"));
    const sFieldbusContentType& content = product.mFieldbusContent.at("SERIALBUS");

    // A later group with the same identifier replaces the earlier one.
    ASSERT_EQ(2u, content.mGroups.size());
    // Group 1 appears twice; the later address 30000 and word count 6 win over 20480 and 12.
    EXPECT_EQ(30000, content.mGroups.at(1).mAddress);
    EXPECT_EQ(6, content.mGroups.at(1).mLength);
    EXPECT_EQ(2, content.mGroups.at(2).mId);

    ASSERT_EQ(2u, content.mChannels.size());
    const auto& channel = content.mChannels.at(1);
    EXPECT_EQ(1, channel.mId);

    // Settings: the one without "formatId" is skipped.
    ASSERT_EQ(2u, channel.mSettings.size());
    const sSettingConfigType& plain = channel.mSettings.at(1);
    EXPECT_TRUE(plain.mConfigured);
    EXPECT_EQ(ConfigurationModule::REQUEST_TYPE_READ_DATA_CYCLIC_ADD, plain.mType);
    // Defaults for a setting with only the required fields: product id 0, group -1, resolution
    // 1.0, mask 0, no not-available value and empty value text.
    EXPECT_EQ(0, plain.mProductId);
    EXPECT_EQ(16384, plain.mAddress);
    EXPECT_EQ(1, plain.mLength);
    // formatId 2 gives VALUE_FORMAT_U16; below, 9 gives VALUE_FORMAT_IEE754_32 and 4 gives
    // VALUE_FORMAT_U32.
    EXPECT_EQ(ConfigurationModule::VALUE_FORMAT_U16, plain.mFormatId);
    EXPECT_EQ(-1, plain.mGroupId);
    EXPECT_EQ(1.0, plain.mResolution);
    EXPECT_EQ(0, plain.mValueMask);
    EXPECT_FALSE(plain.mHasValueNotAvailable);
    EXPECT_TRUE(plain.mValue.empty());
    const sSettingConfigType& full = channel.mSettings.at(2);
    EXPECT_EQ(65534, full.mAddress); // its two registers end the register space
    EXPECT_EQ(32767, full.mGroupId);
    EXPECT_EQ(ConfigurationModule::VALUE_FORMAT_IEE754_32, full.mFormatId);
    EXPECT_EQ(0.1, full.mResolution);
    EXPECT_EQ(-1, full.mValueMask); // sign-extended
    EXPECT_TRUE(full.mHasValueNotAvailable);
    // The text '-1' is read as the number -1.0.
    EXPECT_EQ(-1.0, full.mValueNotAvailable);

    // Services: the one without resolution and the one with a double identifier are skipped.
    ASSERT_EQ(2u, channel.mServices.size());
    const sServiceConfigType& mapped = channel.mServices.at(1);
    EXPECT_TRUE(mapped.mConfigured);
    EXPECT_TRUE(mapped.mConfigurable);
    // The access flag is set because address and wordCount are both present; compare the unmapped
    // service below.
    EXPECT_TRUE(mapped.mAccessConfigured);
    EXPECT_EQ(ConfigurationModule::REQUEST_TYPE_READ_DATA_CYCLIC_ADD, mapped.mType);
    EXPECT_EQ(20480, mapped.mAddress);
    EXPECT_EQ(2, mapped.mLength);
    EXPECT_EQ(ConfigurationModule::VALUE_FORMAT_U32, mapped.mFormatId);
    EXPECT_EQ(1, mapped.mGroupId);
    EXPECT_EQ(1, mapped.mPriority);
    EXPECT_EQ(2.0, mapped.mResolution);
    EXPECT_EQ(41, mapped.mUnitId);
    EXPECT_EQ(255, mapped.mValueMask);
    EXPECT_TRUE(mapped.mLittleEndian);
    EXPECT_TRUE(mapped.mHasValueNotAvailable);
    // The integer 65535 is stored as 65535.0; the offset stays 0 as the document gives none.
    EXPECT_EQ(65535.0, mapped.mValueNotAvailable);
    EXPECT_EQ(0.0, mapped.mOffset);
    // Without address and word count the access fields are not read.
    const sServiceConfigType& unmapped = channel.mServices.at(2);
    EXPECT_FALSE(unmapped.mAccessConfigured);
    EXPECT_FALSE(unmapped.mConfigurable);
    // Service 2 carries formatId 9, priority 3, littleEndian, groupId 2 and valueMask 3, yet all
    // read as defaults: U16, priority 2, big-endian, group -1, mask 0. Resolution and unitId are
    // still read.
    EXPECT_EQ(ConfigurationModule::VALUE_FORMAT_U16, unmapped.mFormatId);
    EXPECT_EQ(2, unmapped.mPriority);
    EXPECT_FALSE(unmapped.mLittleEndian);
    EXPECT_EQ(-1, unmapped.mGroupId);
    EXPECT_EQ(0, unmapped.mValueMask);
    EXPECT_EQ(0.5, unmapped.mResolution);
    EXPECT_EQ(65535, unmapped.mUnitId);

    // Commands: a composite keeps only its list; a non-text "periodic" is false.
    ASSERT_EQ(3u, content.mCommands.size());
    const auto& reset = content.mCommands.at("reset");
    EXPECT_EQ("unlock", reset.mAuthenticationType);
    EXPECT_TRUE(reset.mPeriodic);
    // reset has steps, so its composite list is empty; the text 'skipped' among its steps is
    // dropped, leaving one step.
    EXPECT_THAT(reset.mComposite, IsEmpty());
    EXPECT_THAT(reset.mSteps,
                ElementsAre(DictionnaryType{
                    {"operation", "write"}, {"registerAddress", "24576"}, {"regDataLength", "1"}, {"regValue", "1"}}));
    const auto& all = content.mCommands.at("all");
    // all has no authenticationType, which defaults to "none"; its own steps are not kept because
    // it is composite.
    EXPECT_EQ("none", all.mAuthenticationType);
    EXPECT_FALSE(all.mPeriodic);
    EXPECT_THAT(all.mComposite, ElementsAre("reset", "time"));
    EXPECT_THAT(all.mSteps, IsEmpty());
    // 'yes' is not a boolean, so time is not periodic.
    EXPECT_FALSE(content.mCommands.at("time").mPeriodic);
    // An empty regValue is kept as an empty string, not treated as missing.
    EXPECT_EQ("", content.mCommands.at("time").mSteps.at(0).at("regValue"));

    ASSERT_EQ(1u, content.mAuthentications.size());
    const auto& unlock = content.mAuthentications.at("unlock");
    // regValue text is stored as written, comma and space included.
    EXPECT_EQ("12, 34", unlock.mStepFront.at(0).at("regValue"));
    EXPECT_EQ("0, 0", unlock.mStepBack.at(0).at("regValue"));

    // Exactly three info lines: one for the setting without formatId and one for each of the two
    // skipped services. The dropped step, the numeric fieldbus name and the repeated group log
    // nothing.
    EXPECT_THAT(ConfigurationLines(log), ElementsAre(Info("ParseChannels", "Invalid settings configuration"),
                                                     Info("ParseChannels", "Invalid service configuration"),
                                                     Info("ParseChannels", "Invalid service configuration")));
}

// Copying must carry every nested map; the checks compare the sizes of services, settings, groups,
// commands and authentications.
TEST(ProductDocument, CopyKeepsTheWholeTree)
{
    sProductConfigurationType product;
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(gsFullProduct), product));
    const sProductConfigurationType copy = product;
    const auto& content = copy.mFieldbusContent.at("SERIALBUS");
    EXPECT_EQ(2u, content.mChannels.at(1).mServices.size());
    EXPECT_EQ(2u, content.mChannels.at(1).mSettings.size());
    EXPECT_EQ(2u, content.mGroups.size());
    EXPECT_EQ(3u, content.mCommands.size());
    EXPECT_EQ(1u, content.mAuthentications.size());
}

// ---------------------------------------------------------------- product: faults

struct ProductCase
{
    const char* name;
    const char* document;
    bool result;
    std::vector<std::string> lines; // configuration lines, in order
};

void PrintTo(const ProductCase& value, std::ostream* out) { *out << value.name; }

class ProductFault : public ::testing::TestWithParam<ProductCase>
{
};

// The whole list of configuration lines must match in order; an empty list means the decoder logs
// nothing.
TEST_P(ProductFault, LogsTheDecodersMessages)
{
    TestSupport::LogCapture log;
    sProductConfigurationType product;
    EXPECT_EQ(GetParam().result, MongoConfigurationSerializer::Deserialize(Json(GetParam().document), product));
    EXPECT_THAT(ConfigurationLines(log), ElementsAreArray(GetParam().lines));
}

// A valid product header, pasted into each document by string literal concatenation.
#define HEADER "_id: 1, name: 'P', type: 'T', idCardVersion: '1.0'"
// One channel with one valid service, the least a fieldbus entry needs to be accepted.
#define GOOD_CHANNELS "channels: [{channelId: 1, services: [{serviceId: 1, resolution: 1, unitId: 1}]}]"

// A fieldbus with no channels key passes unchecked, while an empty channels array fails. Bad
// groups or channel ids fail the document with the rest still decoded; a bad setting only logs. A
// service whose resolution is text counts as invalid like a missing one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductFault,
    ::testing::Values(
        ProductCase{
            "Empty",
            "{}",
            false,
            {Error("Deserialize", "Failed to deserialize catalog product configuration object due to invalid or "
                                  "empty BSON object.")}},
        // The reader logs the document; the decoder says nothing.
        ProductCase{
            "HeaderIdNotInt32", "{_id: 1.0, name: 'P', type: 'T', idCardVersion: '1', fieldbus: {}}", false, {}},
        ProductCase{"HeaderVersionMissing", "{_id: 1, name: 'P', type: 'T', fieldbus: {}}", false, {}},
        ProductCase{
            "NoFieldbusSection", "{" HEADER "}", false, {Error("ParseFieldbus", "Bad fieldbus section format")}},
        ProductCase{"FieldbusSectionNotObject",
                    "{" HEADER ", fieldbus: ['SERIALBUS']}",
                    false,
                    {Error("ParseFieldbus", "Bad fieldbus section format")}},
        ProductCase{"NoSupportedFieldbus",
                    "{" HEADER ", fieldbus: {SERIALBUS: {" GOOD_CHANNELS "}}}",
                    false,
                    {Error("ParseFieldbus", "Unable to register product without fieldbus")}},
        ProductCase{"SupportedFieldbusWithoutNames",
                    "{" HEADER ", fieldbus: {supportedFieldbus: [1, true]}}",
                    false,
                    {Error("ParseFieldbus", "Unable to register product without fieldbus")}},
        ProductCase{"NamedFieldbusWithoutObject",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS']}}",
                    false,
                    {Error("ParseFieldbus", "No configuration available for supported fieldbus : SERIALBUS")}},
        ProductCase{"OnlyInvalidServices",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{channelId: 1, "
                    "services: [{serviceId: 1, unitId: 1}, {serviceId: 2, resolution: 'x', unitId: 1}]}]}}}",
                    false,
                    {Info("ParseChannels", "Invalid service configuration"),
                     Info("ParseChannels", "Invalid service configuration"),
                     Error("ParseChannels", "Unable to register product without services")}},
        ProductCase{"EmptyChannelArray",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: []}}}",
                    false,
                    {Error("ParseChannels", "Unable to register product without services")}},
        ProductCase{"NoChannelsAreNotChecked",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {}}}",
                    true,
                    {}},
        ProductCase{"ChannelIdNotInt32",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{channelId: '1', "
                    "services: [{serviceId: 1, resolution: 1, unitId: 1}]}, {channelId: 2, services: [{serviceId: 1, "
                    "resolution: 1, unitId: 1}]}]}}}",
                    false,
                    {}},
        ProductCase{"GroupNotAnObject",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {groups: [3], " GOOD_CHANNELS
                    "}}}",
                    false,
                    {Info("ParseGroups", "Invalid group format")}},
        ProductCase{"GroupFieldMissing",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {groups: [{groupId: 1, "
                    "address: 1}, {groupId: 2, address: 1, wordCount: 2.0}], " GOOD_CHANNELS "}}}",
                    false,
                    {Info("ParseGroups", "All required data are not available for group"),
                     Info("ParseGroups", "All required data are not available for group")}},
        ProductCase{"OtherFieldbusStillDecoded",
                    "{" HEADER
                    ", fieldbus: {supportedFieldbus: ['MISSING', 'SERIALBUS'], SERIALBUS: {groups: [5], " GOOD_CHANNELS
                    "}}}",
                    false,
                    {Error("ParseFieldbus", "No configuration available for supported fieldbus : MISSING"),
                     Info("ParseGroups", "Invalid group format")}},
        ProductCase{"InvalidSettingDoesNotFail",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{channelId: 1, "
                    "settings: [{settingId: 1, address: 1, wordCount: 1, formatId: 2.0}], services: [{serviceId: 1, "
                    "resolution: 1, unitId: 1}]}]}}}",
                    true,
                    {Info("ParseChannels", "Invalid settings configuration")}},
        // A wrong element kind drops only this document (the driver would otherwise throw).
        ProductCase{"ChannelNotAnObject",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: ['x', {channelId: "
                    "1, services: [{serviceId: 1, resolution: 1, unitId: 1}]}]}}}",
                    false,
                    {}},
        ProductCase{"SettingNotAnObject",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{channelId: 1, "
                    "settings: [4], services: [{serviceId: 1, resolution: 1, unitId: 1}]}]}}}",
                    false,
                    {Info("ParseChannels", "Invalid settings configuration")}},
        ProductCase{"ServiceNotAnObject",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{channelId: 1, "
                    "services: [[1], {serviceId: 1, resolution: 1, unitId: 1}]}]}}}",
                    false,
                    {Info("ParseChannels", "Invalid service configuration")}},
        ProductCase{"AuthenticationsIgnoredWithoutCommands",
                    "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {" GOOD_CHANNELS
                    ", authentications: {a: {stepFront: [{operation: 'write'}]}}}}}",
                    true,
                    {}}),
    [](const ::testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

// A channel without channelId is skipped silently and the call fails, yet the next channel, id 2,
// is still stored.
TEST(ProductDocumentFault, ChannelWithoutIdentifierIsSkippedOthersKept)
{
    sProductConfigurationType product;
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(
        Json(
            "{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{services: [{serviceId: "
            "1, resolution: 1, unitId: 1}]}, {channelId: 2, services: [{serviceId: 1, resolution: 1, unitId: 1}]}]}}}"),
        product));
    const auto& channels = product.mFieldbusContent.at("SERIALBUS").mChannels;
    ASSERT_EQ(1u, channels.size());
    EXPECT_EQ(1u, channels.count(2));
}

TEST(ProductDocumentFault, GroupsOfTheSecondFieldbusAreKeptAfterTheFirstFailed)
{
    sProductConfigurationType product;
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(
        Json("{" HEADER ", fieldbus: {supportedFieldbus: ['A', 'B'], A: {groups: [1], " GOOD_CHANNELS "}, B: {groups: "
             "[{groupId: 4, address: 1, wordCount: 2}], " GOOD_CHANNELS "}}}"),
        product));
    // The failure in fieldbus A does not stop B: its group 4 and channel 1 are still stored.
    EXPECT_EQ(1u, product.mFieldbusContent.at("B").mGroups.count(4));
    EXPECT_EQ(1u, product.mFieldbusContent.at("B").mChannels.count(1));
}

// ---------------------------------------------------------------- product: numbers out of range

// A number that does not fit its member refuses its element with one line; the rest of
// the product is kept. Beside the bad element: service 1, register 110.
struct RangeCase
{
    const char* name;
    const char* content; // the SERIALBUS object, less its good channel
    // The function name the single info line must carry.
    const char* operation;
    // The full expected message.
    std::string line;
};

void PrintTo(const RangeCase& value, std::ostream* out) { *out << value.name; }

class CatalogueNumber : public ::testing::TestWithParam<RangeCase>
{
};

#define GOOD_SERVICE "{serviceId: 1, resolution: 1, unitId: 1, address: 110, wordCount: 1}"
// These macros put the case's fields into a second service, or a lone setting, of channel 1, next
// to GOOD_SERVICE.
#define SERVICE_BESIDE(fields) "channels: [{channelId: 1, services: [" GOOD_SERVICE ", {" fields "}]}]"
#define SETTING_BESIDE(fields) "channels: [{channelId: 1, settings: [{" fields "}], services: [" GOOD_SERVICE "]}]"
#define GOOD_CHANNEL "channels: [{channelId: 1, services: [" GOOD_SERVICE "]}]"
// Prefix of every range message: product id 1, its name, and the fieldbus.
#define PLACE "Catalogue product 1 (P), fieldbus SERIALBUS"

TEST_P(CatalogueNumber, RefusesItsElementOnly)
{
    TestSupport::LogCapture log;
    sProductConfigurationType product;
    // Refusing one out-of-range element does not fail the document: Deserialize still returns
    // true.
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(
        Json("{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {" +
             std::string(GetParam().content) + "}}}"),
        product));
    EXPECT_THAT(ConfigurationLines(log), ElementsAre(Info(GetParam().operation, GetParam().line)));
    const sFieldbusContentType& content = product.mFieldbusContent.at("SERIALBUS");
    // Groups, settings and extra services all end up empty, so no case's refused element leaves
    // anything behind.
    EXPECT_THAT(content.mGroups, IsEmpty());
    ASSERT_EQ(1u, content.mChannels.size());
    const auto& channel = content.mChannels.at(1);
    EXPECT_THAT(channel.mSettings, IsEmpty());
    ASSERT_EQ(1u, channel.mServices.size());
    EXPECT_EQ(110, channel.mServices.at(1).mAddress);
}

// The limits, as the messages give them: registers 0 to 65535; services and groups read 1 to 125
// words, settings write 1 to 123; priority 1 to 3; member group ids -1 to 32767, group ids 0 to
// 32767. Address plus count must end by 65535: 65535 with 2 would reach 65536, and 65530 with 8
// would reach 65537.
INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueNumber,
    ::testing::Values(
        RangeCase{"RegisterPastTheSpace",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 70000, wordCount: 1"),
                  "ParseChannels", PLACE ", channel 1: service 2 refused, 'address' 70000 is outside [0, 65535]"},
        RangeCase{"NegativeRegister",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: -1, wordCount: 2"), "ParseChannels",
                  PLACE ", channel 1: service 2 refused, 'address' -1 is outside [0, 65535]"},
        RangeCase{"NoRegister", SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 100, wordCount: 0"),
                  "ParseChannels", PLACE ", channel 1: service 2 refused, 'wordCount' 0 is outside [1, 125]"},
        RangeCase{"MoreThanOneRead",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 100, wordCount: 126"),
                  "ParseChannels", PLACE ", channel 1: service 2 refused, 'wordCount' 126 is outside [1, 125]"},
        RangeCase{"CountPast16Bits",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 100, wordCount: 65536"),
                  "ParseChannels", PLACE ", channel 1: service 2 refused, 'wordCount' 65536 is outside [1, 125]"},
        RangeCase{"LastRegisterPastTheSpace",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 65535, wordCount: 2"),
                  "ParseChannels",
                  PLACE ", channel 1: service 2 refused, 'address' 65535 and 'wordCount' 2 end past register 65535"},
        // Cut to 16 bits it would take the place of service 1.
        RangeCase{"ServiceIdPast16Bits",
                  SERVICE_BESIDE("serviceId: 65537, resolution: 1, unitId: 1, address: 140, wordCount: 1"),
                  "ParseChannels", PLACE ", channel 1: service 65537 refused, 'serviceId' 65537 is outside [0, 65535]"},
        RangeCase{"UnitPast16Bits", SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 65537"), "ParseChannels",
                  PLACE ", channel 1: service 2 refused, 'unitId' 65537 is outside [0, 65535]"},
        RangeCase{"PriorityTheDriverRefuses",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 100, wordCount: 1, priority: 65537"),
                  "ParseChannels", PLACE ", channel 1: service 2 refused, 'priority' 65537 is outside [1, 3]"},
        RangeCase{"ServiceGroupPast16Bits",
                  SERVICE_BESIDE("serviceId: 2, resolution: 1, unitId: 1, address: 100, wordCount: 1, groupId: 65537"),
                  "ParseChannels", PLACE ", channel 1: service 2 refused, 'groupId' 65537 is outside [-1, 32767]"},
        RangeCase{"SettingIdPast16Bits", SETTING_BESIDE("settingId: 65537, address: 200, wordCount: 1, formatId: 2"),
                  "ParseChannels", PLACE ", channel 1: setting 65537 refused, 'settingId' 65537 is outside [0, 65535]"},
        RangeCase{"SettingRegisterPastTheSpace",
                  SETTING_BESIDE("settingId: 1, address: 70000, wordCount: 1, formatId: 2"), "ParseChannels",
                  PLACE ", channel 1: setting 1 refused, 'address' 70000 is outside [0, 65535]"},
        RangeCase{"SettingPastOneWrite", SETTING_BESIDE("settingId: 1, address: 200, wordCount: 124, formatId: 2"),
                  "ParseChannels", PLACE ", channel 1: setting 1 refused, 'wordCount' 124 is outside [1, 123]"},
        RangeCase{"SettingGroupPast16Bits",
                  SETTING_BESIDE("settingId: 1, address: 200, wordCount: 1, formatId: 2, groupId: 40000"),
                  "ParseChannels", PLACE ", channel 1: setting 1 refused, 'groupId' 40000 is outside [-1, 32767]"},
        RangeCase{"GroupPastTheSpace", "groups: [{groupId: 1, address: 65530, wordCount: 8}], " GOOD_CHANNEL,
                  "ParseGroups", PLACE ": group 1 refused, 'address' 65530 and 'wordCount' 8 end past register 65535"},
        RangeCase{"GroupIdPast16Bits", "groups: [{groupId: 65537, address: 100, wordCount: 8}], " GOOD_CHANNEL,
                  "ParseGroups", PLACE ": group 65537 refused, 'groupId' 65537 is outside [0, 32767]"},
        RangeCase{"ChannelIdPast16Bits",
                  "channels: [{channelId: 1, services: [" GOOD_SERVICE "]}, {channelId: 65537, services: "
                  "[{serviceId: 1, resolution: 1, unitId: 1, address: 140, wordCount: 1}]}]",
                  "ParseChannels", PLACE ": channel 65537 refused, 'channelId' 65537 is outside [0, 65535]"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// Group 3 is refused for word count 0, and only that refusal is logged. The setting and service 1
// that name it get group -1, while service 2 keeps the accepted group 4.
TEST(CatalogueGroupRefused, ItsMembersAreReadOnTheirOwn)
{
    // Left naming the group, each would log that it finds none, at every creation.
    TestSupport::LogCapture log;
    sProductConfigurationType product;
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(
        Json("{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {"
             "groups: [{groupId: 3, address: 100, wordCount: 0}, {groupId: 4, address: 100, wordCount: 2}], "
             "channels: [{channelId: 1, "
             "settings: [{settingId: 1, address: 100, wordCount: 1, formatId: 2, groupId: 3}], "
             "services: [{serviceId: 1, resolution: 1, unitId: 1, address: 100, wordCount: 1, groupId: 3}, "
             "{serviceId: 2, resolution: 1, unitId: 1, address: 101, wordCount: 1, groupId: 4}]}]}}}"),
        product));
    EXPECT_THAT(ConfigurationLines(log),
                ElementsAre(Info("ParseGroups", PLACE ": group 3 refused, 'wordCount' 0 is outside [1, 125]")));
    const auto& channel = product.mFieldbusContent.at("SERIALBUS").mChannels.at(1);
    // Reset to -1 rather than left pointing at the refused group.
    EXPECT_EQ(-1, channel.mServices.at(1).mGroupId);
    EXPECT_EQ(-1, channel.mSettings.at(1).mGroupId);
    EXPECT_EQ(4, channel.mServices.at(2).mGroupId);
}

// NaN, +inf and -inf cannot be written in the JSON text, so builders feed them to ParseChannels
// directly. Each round has one bad setting, one good service and one bad service.
TEST(CatalogueNumberNotFinite, RefusesTheServiceOrSetting)
{
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()})
    {
        mongo::BSONObjBuilder good;
        good.append("serviceId", 1).append("resolution", 0.5).append("unitId", 1);
        mongo::BSONObjBuilder service;
        service.append("serviceId", 2).append("resolution", bad).append("unitId", 1);
        mongo::BSONObjBuilder setting;
        setting.append("settingId", 1)
            .append("address", 1)
            .append("wordCount", 1)
            .append("formatId", 2)
            .append("resolution", bad);
        mongo::BSONObjBuilder channel;
        channel.append("channelId", 1)
            .appendArray("settings", BSON_ARRAY(setting.obj()))
            .appendArray("services", BSON_ARRAY(good.obj() << service.obj()));
        TestSupport::LogCapture log;
        sFieldbusContentType content;
        // ParseChannels returns true even though two elements are refused.
        ASSERT_TRUE(MongoConfigurationSerializer::ParseChannels(BSON_ARRAY(channel.obj()), content));
        // The expected spelling of the value in the message: nan, inf or -inf.
        const std::string text = std::isnan(bad) ? "nan" : (bad > 0 ? "inf" : "-inf");
        // Called without a product, the place is just "Catalogue product"; the setting's line
        // comes before the service's.
        EXPECT_THAT(
            ConfigurationLines(log),
            ElementsAre(Info("ParseChannels", "Catalogue product, channel 1: setting 1 refused, 'resolution' " + text +
                                                   " is not a finite number"),
                        Info("ParseChannels", "Catalogue product, channel 1: service 2 refused, 'resolution' " + text +
                                                   " is not a finite number")));
        EXPECT_THAT(content.mChannels.at(1).mSettings, IsEmpty());
        ASSERT_EQ(1u, content.mChannels.at(1).mServices.size());
        // The good service keeps its 0.5 resolution.
        EXPECT_EQ(0.5, content.mChannels.at(1).mServices.at(1).mResolution);
    }
}

// ---------------------------------------------------------------- "valueIfNotAvail"

struct NotAvailableCase
{
    const char* name;
    const char* value; // JSON text of the field's value
    // Format code given to the element; it decides the precision used to read text values.
    int formatId;
    // Expected Deserialize return; false where no value of the format's type can hold the number.
    bool documentResult;
    bool hasValue;
    double expected;
    bool parseError; // "Exception occured during parse of not available value"
};

void PrintTo(const NotAvailableCase& value, std::ostream* out) { *out << value.name; }

class NotAvailableValue : public ::testing::TestWithParam<NotAvailableCase>
{
};

TEST_P(NotAvailableValue, OfASettingAndOfAService)
{
    const NotAvailableCase& c = GetParam();
    // Each case runs once as a setting and once as a service, both at address 1 with word count 2,
    // and both must behave the same.
    for (const char* element : {"settings", "services"})
    {
        SCOPED_TRACE(element);
        const std::string settingOrService =
            std::string(element) == "settings"
                ? std::string("settings: [{settingId: 1, address: 1, wordCount: 2, formatId: ") +
                      std::to_string(c.formatId) + ", valueIfNotAvail: " + c.value +
                      "}], services: [{serviceId: 1, resolution: 1, unitId: 1}]"
                : std::string(
                      "services: [{serviceId: 1, resolution: 1, unitId: 1, address: 1, wordCount: 2, formatId: ") +
                      std::to_string(c.formatId) + ", valueIfNotAvail: " + c.value + "}]";
        TestSupport::LogCapture log;
        sProductConfigurationType product;
        EXPECT_EQ(
            c.documentResult,
            MongoConfigurationSerializer::Deserialize(
                Json("{" HEADER ", fieldbus: {supportedFieldbus: ['SERIALBUS'], SERIALBUS: {channels: [{channelId: "
                     "1, " +
                     settingOrService + "}]}}}"),
                product));
        const auto& channel = product.mFieldbusContent.at("SERIALBUS").mChannels.at(1);
        // The flag and value are read from whichever element was built.
        const bool has = std::string(element) == "settings" ? channel.mSettings.at(1).mHasValueNotAvailable
                                                            : channel.mServices.at(1).mHasValueNotAvailable;
        const double value = std::string(element) == "settings" ? channel.mSettings.at(1).mValueNotAvailable
                                                                : channel.mServices.at(1).mValueNotAvailable;
        EXPECT_EQ(c.hasValue, has);
        if (c.hasValue)
        {
            EXPECT_EQ(c.expected, value);
        }
        // The parse error line must appear once or not at all.
        EXPECT_EQ(c.parseError ? 1 : 0,
                  log.Count(Error("ParseChannels", "Exception occured during parse of not available value")));
    }
}

// Text is read from its leading number, so '  12abc' gives 12, while 'none' logs a parse error and
// gives no value. Booleans and null give no value and no line. Out-of-range text both logs and
// drops the document.
INSTANTIATE_TEST_SUITE_P(
    Forms, NotAvailableValue,
    ::testing::Values(NotAvailableCase{"Int32", "-1", 3, true, true, -1.0, false},
                      NotAvailableCase{"Double", "0.25", 10, true, true, 0.25, false},
                      NotAvailableCase{"Text", "'65535'", 2, true, true, 65535.0, false},
                      NotAvailableCase{"TextLeadingNumber", "'  12abc'", 2, true, true, 12.0, false},
                      NotAvailableCase{"TextOfLetters", "'none'", 2, true, false, 0.0, true},
                      NotAvailableCase{"Boolean", "true", 2, true, false, 0.0, false},
                      NotAvailableCase{"Null", "null", 2, true, false, 0.0, false},
                      // Integer formats keep the precision of the text; single precision only for format 9.
                      NotAvailableCase{"TextU32Exact", "'4294967295'", 4, true, true, 4294967295.0, false},
                      NotAvailableCase{"TextS64Exact", "'-9007199254740991'", 7, true, true, -9007199254740991.0,
                                       false},
                      NotAvailableCase{"TextFloat32Rounded", "'0.1'", 9, true, true, static_cast<double>(0.1f), false},
                      NotAvailableCase{"TextFloat64", "'0.1'", 10, true, true, 0.1, false},
                      // A value that no double (or, for format 9, no float) holds drops the document.
                      NotAvailableCase{"TextOutOfFloatRange", "'1e39'", 9, false, false, 0.0, true},
                      NotAvailableCase{"TextOutOfDoubleRange", "'1e400'", 4, false, false, 0.0, true},
                      NotAvailableCase{"FloatRangeIsOnlyForFormat9", "'1e39'", 10, true, true, 1e39, false}),
    [](const ::testing::TestParamInfo<NotAvailableCase>& info) { return std::string(info.param.name); });

// A 64-bit integer is taken as the not-available value of a service but not of a setting;
// ParseChannels still returns true.
TEST(NotAvailableValueInt64, AcceptedForServicesOnly)
{
    mongo::BSONObjBuilder service;
    service.append("serviceId", 1).append("resolution", 1).append("unitId", 1).append("valueIfNotAvail", 65535LL);
    mongo::BSONObjBuilder setting;
    setting.append("settingId", 1)
        .append("address", 1)
        .append("wordCount", 1)
        .append("formatId", 2)
        .append("valueIfNotAvail", 65535LL);
    mongo::BSONObjBuilder channel;
    channel.append("channelId", 1)
        .appendArray("settings", BSON_ARRAY(setting.obj()))
        .appendArray("services", BSON_ARRAY(service.obj()));
    sFieldbusContentType content;
    ASSERT_TRUE(MongoConfigurationSerializer::ParseChannels(BSON_ARRAY(channel.obj()), content));
    EXPECT_TRUE(content.mChannels.at(1).mServices.at(1).mHasValueNotAvailable);
    EXPECT_EQ(65535.0, content.mChannels.at(1).mServices.at(1).mValueNotAvailable);
    EXPECT_FALSE(content.mChannels.at(1).mSettings.at(1).mHasValueNotAvailable);
}

// Format codes outside the named ones, 99 and -5, are stored as given.
TEST(FormatCode, IsStoredUnchecked)
{
    sFieldbusContentType content;
    ASSERT_TRUE(MongoConfigurationSerializer::ParseChannels(
        Json("[{channelId: 1, settings: [{settingId: 1, address: 1, wordCount: 1, formatId: 99}], services: "
             "[{serviceId: 1, resolution: 1, unitId: 1, address: 1, wordCount: 1, formatId: -5}]}]"),
        content));
    // Cast back to int because the member has the format's enum type.
    EXPECT_EQ(99, static_cast<int>(content.mChannels.at(1).mSettings.at(1).mFormatId));
    EXPECT_EQ(-5, static_cast<int>(content.mChannels.at(1).mServices.at(1).mFormatId));
}

// ---------------------------------------------------------------- commands and authentications

TEST(Commands, BrokenOnesAreDroppedEachWithItsOwnMessage)
{
    // zeta and reset have no steps. login's step lacks operation and regValue. alpha's second step
    // has a numeric registerAddress, so its third step is never looked at. mixed has a numeric
    // composite entry. notAnObject is a number.
    TestSupport::LogCapture log;
    sFieldbusContentType content;
    // ParseCommands returns true even though all but one command are dropped.
    EXPECT_TRUE(MongoConfigurationSerializer::ParseCommands(Json(R"({
          zeta: {authenticationType: 'x'},
          reset: {periodic: true},
          login: {steps: [ {registerAddress: '1', regDataLength: '1'} ]},
          alpha: {steps: [ {operation: 'write', registerAddress: '1', regDataLength: '1', regValue: '1'},
                           {operation: 'write', registerAddress: 2, regDataLength: '1', regValue: '1'},
                           {operation: 'never reached'} ]},
          mixed: {composite: ['a', 3]},
          notAnObject: 12,
          good: {steps: [ 'ignored', {operation: 'read', registerAddress: '5', regDataLength: '2', regValue: '', extra: 'x'} ]}
        })"),
                                                            content));
    // Only good survives; mixed is dropped without any line.
    ASSERT_EQ(1u, content.mCommands.size());
    // The non-object 'ignored' step is skipped and the extra key left out, leaving the four step
    // keys.
    EXPECT_THAT(content.mCommands.at("good").mSteps,
                ElementsAre(DictionnaryType{
                    {"operation", "read"}, {"registerAddress", "5"}, {"regDataLength", "2"}, {"regValue", ""}}));
    // Ascending byte order of the names; each message names only its own command.
    EXPECT_THAT(ConfigurationLines(log),
                ElementsAre(Error("ConvertStepList", "Command (alpha) has no register address field"),
                            Error("ConvertStepList", "Command (login) has no operation field has no register value"),
                            Error("ParseCommands", "Command (notAnObject) has no step then is broken"),
                            Error("ParseCommands", "Command (reset) has no step then is broken"),
                            Error("ParseCommands", "Command (zeta) has no step then is broken")));
}

TEST(Authentications, StoredOnlyWhenComplete)
{
    TestSupport::LogCapture log;
    sFieldbusContentType content;
    // An authentication is kept if it has a complete step list. backOnly, with stepBack alone, is
    // kept; emptyFront and nothing are dropped without a line; badBack, whose back step lacks
    // regValue, is dropped with one line.
    EXPECT_TRUE(MongoConfigurationSerializer::ParseAuthent(Json(R"({
          emptyFront: {stepFront: []},
          nothing: {},
          backOnly: {stepBack: [ {operation: 'write', registerAddress: '1', regDataLength: '1', regValue: '0'} ]},
          badBack: {stepFront: [ {operation: 'write', registerAddress: '1', regDataLength: '1', regValue: '7'} ],
                    stepBack: [ {operation: 'write', registerAddress: '1', regDataLength: '1'} ]},
          both: {stepFront: [ {operation: 'write', registerAddress: '1', regDataLength: '1', regValue: '7'} ],
                 stepBack: [ {operation: 'write', registerAddress: '1', regDataLength: '1', regValue: '0'} ]}
        })"),
                                                           content));
    // Two stored: backOnly and both.
    EXPECT_EQ(2u, content.mAuthentications.size());
    EXPECT_EQ(1u, content.mAuthentications.count("backOnly"));
    EXPECT_EQ(1u, content.mAuthentications.at("both").mStepFront.size());
    EXPECT_EQ(1u, content.mAuthentications.at("both").mStepBack.size());
    // An authentication's message is the fragments alone, starting with a blank.
    EXPECT_THAT(ConfigurationLines(log), ElementsAre(Error("ConvertStepList", " has no register value")));
}

TEST(MaskSecrets, HidesAuthenticationRegisterValuesOnly)
{
    // MaskSecrets hides regValue under authentications, whether text or an array, and leaves
    // regValue inside commands untouched.
    const mongo::BSONObj masked = MongoConfigurationSerializer::MaskSecrets(Json(R"({
      _id: 3, name: 'P',
      fieldbus: {SERIALBUS: {
        commands: {reset: {steps: [ {operation: 'write', regValue: 'visible'} ]}},
        authentications: {unlock: {stepFront: [ {operation: 'write', regValue: 'PIN-4711'} ],
                                   stepBack: [ {regValue: ['LOCK', 815]} ]}}}}})"));
    const std::string text = masked.toString();
    EXPECT_EQ(std::string::npos, text.find("PIN-4711"));
    EXPECT_EQ(std::string::npos, text.find("LOCK"));
    EXPECT_EQ(std::string::npos, text.find("815"));
    EXPECT_NE(std::string::npos, text.find("visible"));
    const mongo::BSONObj unlock = masked["fieldbus"]["SERIALBUS"]["authentications"]["unlock"].Obj();
    // A masked text value becomes "****"; the operation next to it is unchanged.
    EXPECT_EQ("****", unlock["stepFront"].Array().at(0)["regValue"].str());
    EXPECT_EQ("write", unlock["stepFront"].Array().at(0)["operation"].str());
    // Command steps keep their array type and _id its integer value after masking.
    EXPECT_EQ(mongo::Array, masked["fieldbus"]["SERIALBUS"]["commands"]["reset"]["steps"].type());
    EXPECT_EQ(3, masked["_id"].Int());
}

} // namespace
