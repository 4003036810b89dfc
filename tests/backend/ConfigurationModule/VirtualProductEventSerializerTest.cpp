// Virtual product and event documents.

#include "ConfigurationModule/MongoConfigurationSerializer.h"

#include "ConfigurationModule/SerializerTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using ConfigurationModule::DictionnaryType;
using ConfigurationModule::MongoConfigurationSerializer;
using ConfigurationModule::sEventConfigurationType;
using ConfigurationModule::sVirtualProductConfigurationType;
using SerializerTest::ConfigurationLines;
using SerializerTest::Error;
using SerializerTest::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace
{

// ---------------------------------------------------------------- virtual product

TEST(VirtualProductDocument, DecodesEveryPart)
{
    TestSupport::LogCapture log;
    sVirtualProductConfigurationType product;
    // The document mixes value types on purpose: comm setting values of int, string, bool and
    // double must all become text, the non-object 'ignored' entry must be skipped, and the third
    // service carries a 'configurable' that is not a boolean.
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(R"({
      _id: 10, activated: false, type: 'J9+', activeComm: 'SERIALBUS', commStatus: 255,
      commSettings: { SERIALBUS: {address: 5, parity: 'E', fast: true, timeout: 0.5}, ONBOARDIO: {address: '1'},
                      ignored: 3 },
      services: [ {channelId: 1, serviceId: 3},
                  {channelId: 1, serviceId: 4, configurable: true, unitId: 50, resolution: 0.001, precision: 3,
                   offset: 2},
                  {channelId: 2, serviceId: 1, configurable: 'yes', unitId: 9, resolution: 2, offset: 1.5} ],
      settings: [ {channelId: 1, settingId: 1, value: 230.0}, {channelId: 1, settingId: 2, value: 7},
                  {channelId: 2, settingId: 1, value: 'on'} ]
    })"),
                                                          product));
    EXPECT_FALSE(product.mActivated);
    EXPECT_EQ(10, product.mId);
    EXPECT_EQ("J9+", product.mType);
    EXPECT_EQ("SERIALBUS", product.mActiveComm);
    EXPECT_EQ(255, product.mCommStatus);
    // Two entries, not three: 'ignored' holds a number rather than an object, so it adds no comm
    // type, and the empty log checked at the end shows this skip is silent.
    ASSERT_EQ(2u, product.mCommSettings.size());
    // Each value becomes text by its BSON type: int 5 gives "5", string 'E' stays "E", boolean
    // true gives "1", and double 0.5 gives "0.500000" with six decimals.
    EXPECT_EQ((DictionnaryType{{"address", "5"}, {"parity", "E"}, {"fast", "1"}, {"timeout", "0.500000"}}),
              product.mCommSettings.at("SERIALBUS"));
    EXPECT_EQ((DictionnaryType{{"address", "1"}}), product.mCommSettings.at("ONBOARDIO"));

    // Services are keyed by the (channelId, serviceId) tuple, so the three distinct pairs give
    // three entries.
    ASSERT_EQ(3u, product.mServices.size());
    // A service with only its identity gets unit 1, and zero resolution, offset and precision.
    const auto& plain = product.mServices.at(std::make_tuple(1, 3));
    EXPECT_FALSE(plain.mConfigurable);
    EXPECT_EQ(1, plain.mUnit);
    EXPECT_EQ(0.0, plain.mResolution);
    EXPECT_EQ(0.0, plain.mOffset);
    EXPECT_EQ(0.0, plain.mPrecision);
    const auto& chosen = product.mServices.at(std::make_tuple(1, 4));
    // configurable: true makes unitId, resolution and precision required (see
    // ConfigurableWithoutPrecision); the int values offset 2 and precision 3 are read as the
    // doubles 2.0 and 3.0.
    EXPECT_TRUE(chosen.mConfigurable);
    EXPECT_EQ(50, chosen.mUnit);
    EXPECT_EQ(0.001, chosen.mResolution);
    EXPECT_EQ(2.0, chosen.mOffset);
    EXPECT_EQ(3.0, chosen.mPrecision);
    // Not a boolean: not configurable, and its unit and resolution are not read.
    const auto& notBoolean = product.mServices.at(std::make_tuple(2, 1));
    EXPECT_FALSE(notBoolean.mConfigurable);
    EXPECT_EQ(1, notBoolean.mUnit);
    EXPECT_EQ(0.0, notBoolean.mResolution);
    // The offset is read whether or not 'configurable' is a boolean, so 1.5 is kept here.
    EXPECT_EQ(1.5, notBoolean.mOffset);

    // Settings are keyed by the (channelId, settingId) pair and turned into text like the comm
    // settings: double 230.0 gives "230.000000", int 7 gives "7", and the string 'on' is kept as
    // is.
    EXPECT_EQ((std::map<std::pair<int, int>, std::string>{{{1, 1}, "230.000000"}, {{1, 2}, "7"}, {{2, 1}, "on"}}),
              product.mSettings);
    // ConfigurationLines keeps only the configuration module's lines, so an empty result shows
    // that a full decode logs neither an error nor an info line.
    EXPECT_THAT(ConfigurationLines(log), IsEmpty());
}

TEST(VirtualProductDocument, ActivatedUnlessAFalseBoolean)
{
    // Every required field except 'activated', which each case puts in front of it.
    const char* rest = "_id: 1, type: 'T', activeComm: 'F', commStatus: 0, commSettings: {}, services: []";
    // Only a real boolean false deactivates: a missing field, the string 'false', the number 0 and
    // true all leave the product activated.
    for (const auto& c :
         {std::make_pair(std::string(""), true), std::make_pair(std::string("activated: 'false', "), true),
          std::make_pair(std::string("activated: 0, "), true), std::make_pair(std::string("activated: true, "), true),
          std::make_pair(std::string("activated: false, "), false)})
    {
        sVirtualProductConfigurationType product;
        // Starting from the opposite of the expected value proves that Deserialize assigns
        // mActivated in every case instead of leaving the earlier value.
        product.mActivated = !c.second;
        ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json("{" + c.first + rest + "}"), product)) << c.first;
        EXPECT_EQ(c.second, product.mActivated) << c.first;
    }
}

// One refused virtual product document, with the exact configuration lines it must log, in order.
struct VirtualProductCase
{
    const char* name;
    const char* document;
    std::vector<std::string> lines;
};

// Test names in CTest show the case name, not the bytes.
void PrintTo(const VirtualProductCase& value, std::ostream* out) { *out << value.name; }

class VirtualProductFault : public ::testing::TestWithParam<VirtualProductCase>
{
};

TEST_P(VirtualProductFault, FailsWithItsMessage)
{
    TestSupport::LogCapture log;
    sVirtualProductConfigurationType product;
    // Deserialize must return false, and the captured lines must match the case's list in both
    // count and order.
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(Json(GetParam().document), product));
    EXPECT_THAT(ConfigurationLines(log), ElementsAreArray(GetParam().lines));
}

// VP_HEADER, VP_COMM and VP_SERVICES make a valid base document; each case breaks one part of it
// and joins the pieces by string literal concatenation.
#define VP_HEADER "_id: 42, type: 'J9+', activeComm: 'SERIALBUS', commStatus: 1"
#define VP_COMM "commSettings: {SERIALBUS: {address: 5}}"
#define VP_SERVICES "services: [{channelId: 1, serviceId: 1}]"
// Shared line for a required top-level field that is missing or has the wrong BSON type.
const std::string gsInvalidFormat =
    Error("Deserialize", "Failed to deserialize virtual product configuration object due to invalid format.");

// Top-level type faults all share gsInvalidFormat: 42.0 is a double where _id needs an int32, '1'
// is text for commStatus, and [] is an array for commSettings. Settings, services and comm values
// each have their own text. The comm value case logs two lines, first the conversion failure
// naming BSON type 4 (array), then the record line naming key 'list' and comm type 'SERIALBUS';
// the non-object 'x' beside it logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualProductFault,
    ::testing::Values(
        VirtualProductCase{"Empty",
                           "{}",
                           {Error("Deserialize", "Failed to deserialize virtual product configuration object due to "
                                                 "invalid or empty BSON object.")}},
        VirtualProductCase{"IdNotInt32",
                           "{_id: 42.0, type: 'T', activeComm: 'F', commStatus: 1, " VP_COMM ", " VP_SERVICES "}",
                           {gsInvalidFormat}},
        VirtualProductCase{"TypeMissing",
                           "{_id: 42, activeComm: 'F', commStatus: 1, " VP_COMM ", " VP_SERVICES "}",
                           {gsInvalidFormat}},
        VirtualProductCase{"CommStatusText",
                           "{_id: 42, type: 'T', activeComm: 'F', commStatus: '1', " VP_COMM ", " VP_SERVICES "}",
                           {gsInvalidFormat}},
        VirtualProductCase{
            "CommSettingsArray", "{" VP_HEADER ", commSettings: [], " VP_SERVICES "}", {gsInvalidFormat}},
        VirtualProductCase{"ServicesMissing", "{" VP_HEADER ", " VP_COMM "}", {gsInvalidFormat}},
        VirtualProductCase{
            "MonitoredSettingNotAnObject",
            "{" VP_HEADER ", " VP_COMM ", " VP_SERVICES ", settings: [3]}",
            {Error("Deserialize", "Failed to deserialize virtual product settings object of product '42' "
                                  "configuration due to bad monitored setting format.")}},
        VirtualProductCase{
            "MonitoredSettingBooleanValue",
            "{" VP_HEADER ", " VP_COMM ", " VP_SERVICES ", settings: [{channelId: 1, settingId: 1, value: true}]}",
            {Error("Deserialize", "Failed to deserialize virtual product settings object of product '42' "
                                  "configuration due to bad monitored setting format (missing fields).")}},
        VirtualProductCase{
            "MonitoredSettingWithoutValue",
            "{" VP_HEADER ", " VP_COMM ", " VP_SERVICES ", settings: [{channelId: 1, settingId: 1}]}",
            {Error("Deserialize", "Failed to deserialize virtual product settings object of product '42' "
                                  "configuration due to bad monitored setting format (missing fields).")}},
        VirtualProductCase{
            "CommSettingArrayValue",
            "{" VP_HEADER ", commSettings: {SERIALBUS: {address: 5, list: [1]}, x: 4}, " VP_SERVICES "}",
            {Error("SettingValueToString", "Failed to convert setting value to string from type: 4"),
             Error("Deserialize", "Failed to deserialize virtual product configuration object of type 'J9+', bad "
                                  "setting 'list' for comm type 'SERIALBUS'.")}},
        VirtualProductCase{"ServiceNotAnObject",
                           "{" VP_HEADER ", " VP_COMM ", services: ['s']}",
                           {Error("Deserialize", "Failed to deserialize virtual product '42' configuration due to "
                                                 "bad service format (Not an object).")}},
        VirtualProductCase{"ServiceWithoutIdentity",
                           "{" VP_HEADER ", " VP_COMM ", services: [{channelId: 1}]}",
                           {Error("Deserialize", "Failed to deserialize virtual product service '42' configuration "
                                                 "due to bad service identity format (missing fields).")}},
        VirtualProductCase{
            "ConfigurableWithoutPrecision",
            "{" VP_HEADER ", " VP_COMM ", services: [{channelId: 1, serviceId: 1, configurable: true, unitId: 1, "
            "resolution: 1}]}",
            {Error("Deserialize", "Failed to deserialize virtual product service '42' configuration due to bad "
                                  "service setting format (missing fields).")}}),
    [](const ::testing::TestParamInfo<VirtualProductCase>& info) { return std::string(info.param.name); });

// A failing element does not stop the rest of the decode: the null comm value, the configurable
// service without precision and the non-object setting are each dropped, their neighbours are
// still stored, and Deserialize still returns false.
TEST(VirtualProductDocumentFault, OtherPartsAreStillStored)
{
    sVirtualProductConfigurationType product;
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(Json(R"({
      _id: 42, type: 'J9+', activeComm: 'SERIALBUS', commStatus: 1,
      commSettings: {SERIALBUS: {address: 5, bad: null}},
      services: [ {channelId: 1, serviceId: 1, configurable: true, unitId: 1, resolution: 1},
                  {channelId: 1, serviceId: 2} ],
      settings: [ 'x', {channelId: 1, settingId: 1, value: 1.5} ]
    })"),
                                                           product));
    // 'bad: null' is dropped while 'address' is kept as "5".
    EXPECT_EQ((DictionnaryType{{"address", "5"}}), product.mCommSettings.at("SERIALBUS"));
    // Only (1, 2) remains, because (1, 1) is configurable but has no precision.
    EXPECT_EQ(1u, product.mServices.size());
    EXPECT_EQ(1u, product.mServices.count(std::make_tuple(1, 2)));
    // The setting after the non-object 'x' is still read, and 1.5 becomes "1.500000".
    EXPECT_EQ("1.500000", product.mSettings.at(std::make_pair(1, 1)));
}

// ---------------------------------------------------------------- events

TEST(EventDocument, DecodesEachAlarmKind)
{
    TestSupport::LogCapture log;
    sEventConfigurationType event;

    // alarmType 3 is read as a binary alarm: binaryVal and delay fill mBinary, and channelId and
    // serviceId form the mSystemDataId tuple (1, 3).
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(R"({_id: 1, type: 4, scope: 1, activated: false,
        config: {priority: 2, systemData: {productId: 10, channelId: 1, serviceId: 3}, alarmType: 3,
                 settings: {binaryVal: true, delay: 30}}})"),
                                                          event));
    EXPECT_EQ(1, event.mId);
    EXPECT_EQ(4, event.mType);
    EXPECT_EQ(1, event.mScope);
    EXPECT_FALSE(event.mActivated);
    EXPECT_EQ(2, event.mProcessScopeEvent.mPriority);
    EXPECT_EQ(10, event.mProcessScopeEvent.mProductId);
    EXPECT_EQ(std::make_tuple(1, 3), event.mProcessScopeEvent.mSystemDataId);
    EXPECT_EQ(3, event.mProcessScopeEvent.mAlarmType);
    EXPECT_TRUE(event.mProcessScopeEvent.mAlarmSettings.mBinary.mBinaryValue);
    EXPECT_EQ(30, event.mProcessScopeEvent.mAlarmSettings.mBinary.mDelay);

    // The same event object is reused, and with no 'activated' field mActivated turns back to
    // true, so every call assigns it; alarmType 4 fills mHighOrLowThreshold from the high* fields.
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(R"({_id: 2, type: 1, scope: 1,
        config: {priority: 1, systemData: {productId: 10, channelId: 1, serviceId: 1}, alarmType: 4,
                 settings: {alarmHighThreshold: 50, warningHighThreshold: 40.5, highHysteresis: 2, delay: 10}}})"),
                                                          event));
    EXPECT_TRUE(event.mActivated);
    const auto& high = event.mProcessScopeEvent.mAlarmSettings.mHighOrLowThreshold;
    EXPECT_EQ(50.0, high.mAlarmThreshold);
    EXPECT_EQ(40.5, high.mWarningThreshold);
    EXPECT_EQ(2.0, high.mHysteresis);
    EXPECT_EQ(10, high.mDelay);

    // alarmType 5 fills the same mHighOrLowThreshold record from the low* fields, so the high and
    // low single-threshold alarms share one record; the int -5 is read as -5.0.
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(R"({_id: 3, type: 1, scope: 1,
        config: {priority: 1, systemData: {productId: 10, channelId: 1, serviceId: 1}, alarmType: 5,
                 settings: {alarmLowThreshold: -5, warningLowThreshold: 0.5, lowHysteresis: 1, delay: 0}}})"),
                                                          event));
    const auto& low = event.mProcessScopeEvent.mAlarmSettings.mHighOrLowThreshold;
    EXPECT_EQ(-5.0, low.mAlarmThreshold);
    EXPECT_EQ(0.5, low.mWarningThreshold);
    EXPECT_EQ(1.0, low.mHysteresis);
    EXPECT_EQ(0, low.mDelay);

    // alarmType 6 needs all six band fields plus delay, and fills mHighAndLowThreshold.
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(R"({_id: 4, type: 1, scope: 1,
        config: {priority: 1, systemData: {productId: 10, channelId: 1, serviceId: 1}, alarmType: 6,
                 settings: {alarmHighThreshold: 100, alarmLowThreshold: 1, warningHighThreshold: 90,
                            warningLowThreshold: 10, highHysteresis: 5, lowHysteresis: 1.5, delay: 7}}})"),
                                                          event));
    const auto& band = event.mProcessScopeEvent.mAlarmSettings.mHighAndLowThreshold;
    EXPECT_EQ(100.0, band.mAlarmHighThreshold);
    EXPECT_EQ(1.0, band.mAlarmLowThreshold);
    EXPECT_EQ(90.0, band.mWarningHighThreshold);
    EXPECT_EQ(10.0, band.mWarningLowThreshold);
    EXPECT_EQ(5.0, band.mHighHysteresis);
    EXPECT_EQ(1.5, band.mLowHysteresis);
    EXPECT_EQ(7, band.mDelay);

    EXPECT_THAT(ConfigurationLines(log), IsEmpty());
}

TEST(EventDocument, OtherScopesDoNotReadTheConfig)
{
    // Scopes 2 to 4 are accepted without reading config: the priority 'x' would fail a process
    // decode, yet the call succeeds and the preset priority 77 stays. Scope 5 is refused (see
    // UnknownScope).
    for (int scope : {2, 3, 4})
    {
        sEventConfigurationType event;
        event.mProcessScopeEvent.mPriority = 77;
        EXPECT_TRUE(MongoConfigurationSerializer::Deserialize(
            Json("{_id: 5, type: 2, scope: " + std::to_string(scope) + ", config: {priority: 'x'}}"), event));
        EXPECT_EQ(scope, event.mScope);
        EXPECT_EQ(77, event.mProcessScopeEvent.mPriority);
    }
}

// The process part alone converts any number to an int, never into another identifier.
TEST(ProcessEventDocument, SystemDataTakesAnyNumber)
{
    mongo::BSONObjBuilder systemData;
    // Builders keep exact BSON types: the double 12.9, the double 1e30, and the int64 2^32 + 7,
    // which the JSON parser would otherwise store as a double.
    systemData.append("productId", 12.9).append("channelId", 1e30).append("serviceId", (1LL << 32) + 7);
    mongo::BSONObjBuilder config;
    config.append("priority", 1)
        .append("systemData", systemData.obj())
        .append("alarmType", 3)
        .append("settings", BSON("binaryVal" << false << "delay" << 1));
    ConfigurationModule::sProcessScopeEventConfigurationType event;
    // Called directly, with no range check applied to the identifiers: 12.9 becomes 12, while 1e30
    // and 2^32 + 7 both come out as INT_MAX.
    ASSERT_TRUE(MongoConfigurationSerializer::DeserializeProcessEvent(config.obj(), event));
    EXPECT_EQ(12, event.mProductId);
    EXPECT_EQ(std::make_tuple(INT_MAX, INT_MAX), event.mSystemDataId);
}

// One refused event document, with the lines it must log, in order.
struct EventCase
{
    const char* name;
    const char* document;
    std::vector<std::string> lines;
};

void PrintTo(const EventCase& value, std::ostream* out) { *out << value.name; }

class EventFault : public ::testing::TestWithParam<EventCase>
{
};

TEST_P(EventFault, FailsWithItsMessages)
{
    TestSupport::LogCapture log;
    sEventConfigurationType event;
    event.mId = 99; // as left by the previous document of a list
    // The document must be refused, and every logged line, including the final gsEventLine, must
    // match in order.
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(Json(GetParam().document), event));
    EXPECT_THAT(ConfigurationLines(log), ElementsAreArray(GetParam().lines));
}

// #alarmType turns the number into text, and settings is pasted in as a JSON literal, so both
// arguments must be literals.
#define EVENT(alarmType, settings)                                                                                     \
    "{_id: 7, type: 1, scope: 1, config: {priority: 1, systemData: {productId: 1, channelId: 1, serviceId: 1}, "       \
    "alarmType: " #alarmType ", settings: " settings "}}"
// Line Deserialize adds after a nested part fails, naming the event's own _id 7.
const std::string gsEventLine = Error("Deserialize", "Failed to deserialize event configuration object #7");

// Faults found before _id is read name the preset id 99, so the message uses the record's earlier
// value: the empty object, the missing type, and the non-object config (checked even for scope 2,
// which never reads config). From the scope check on, the id is 7, and a nested failure logs its
// own line first, then gsEventLine. delay 1.0 is a double, where the delay must be an int. Band
// alarms refuse documents that hold only the high fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventFault,
    ::testing::Values(
        EventCase{"Empty",
                  "{}",
                  {Error("Deserialize",
                         "Failed to deserialize event configuration object #99 due to invalid or empty BSON object.")}},
        EventCase{
            "TypeMissing",
            "{_id: 7, scope: 1, config: {}}",
            {Error("Deserialize", "Failed to deserialize event configuration object #99 due to invalid format.")}},
        EventCase{
            "ConfigNotObject",
            "{_id: 7, type: 1, scope: 2, config: 3}",
            {Error("Deserialize", "Failed to deserialize event configuration object #99 due to invalid format.")}},
        EventCase{
            "UnknownScope",
            "{_id: 7, type: 1, scope: 5, config: {}}",
            {Error("Deserialize", "Failed to deserialize event configuration object #7 due to unknown scope value 5"),
             gsEventLine}},
        EventCase{"EmptyProcessPart",
                  "{_id: 7, type: 1, scope: 1, config: {}}",
                  {Error("DeserializeProcessEvent", "Failed to deserialize process event configuration object due to "
                                                    "invalid or empty BSON object."),
                   gsEventLine}},
        EventCase{
            "ProcessPartWithoutSystemData",
            "{_id: 7, type: 1, scope: 1, config: {priority: 1, alarmType: 3, settings: {binaryVal: true, delay: 1}}}",
            {Error("DeserializeProcessEvent",
                   "Failed to deserialize process event configuration object due to invalid format."),
             gsEventLine}},
        EventCase{"UnknownAlarmType",
                  EVENT(7, "{delay: 1}"),
                  {Error("DeserializeProcessEvent",
                         "Failed to deserialize process event configuration object due to unknown alarm type 7"),
                   gsEventLine}},
        EventCase{"BinaryEmpty",
                  EVENT(3, "{}"),
                  {Error("DeserializeBinaryAlarm", "Failed to deserialize binary alarm configuration object due to "
                                                   "invalid or empty BSON object."),
                   gsEventLine}},
        EventCase{"BinaryValueNotBoolean",
                  EVENT(3, "{binaryVal: 1, delay: 1}"),
                  {Error("DeserializeBinaryAlarm",
                         "Failed to deserialize binary alarm configuration object due to invalid format."),
                   gsEventLine}},
        EventCase{"HighDelayDouble",
                  EVENT(4, "{alarmHighThreshold: 1, warningHighThreshold: 1, highHysteresis: 1, delay: 1.0}"),
                  {Error("DeserializeHighThresholdAlarm",
                         "Failed to deserialize high threshold alarm configuration object due to invalid format."),
                   gsEventLine}},
        EventCase{"HighEmpty",
                  EVENT(4, "{}"),
                  {Error("DeserializeHighThresholdAlarm", "Failed to deserialize high threshold alarm configuration "
                                                          "object due to invalid or empty BSON object."),
                   gsEventLine}},
        EventCase{"LowThresholdText",
                  EVENT(5, "{alarmLowThreshold: '1', warningLowThreshold: 1, lowHysteresis: 1, delay: 1}"),
                  {Error("DeserializeLowThresholdAlarm",
                         "Failed to deserialize low threshold alarm configuration object due to invalid format."),
                   gsEventLine}},
        EventCase{"LowEmpty",
                  EVENT(5, "{}"),
                  {Error("DeserializeLowThresholdAlarm", "Failed to deserialize low threshold alarm configuration "
                                                         "object due to invalid or empty BSON object."),
                   gsEventLine}},
        EventCase{"BandUsesHighFieldsOnly",
                  EVENT(6, "{alarmHighThreshold: 1, warningHighThreshold: 1, highHysteresis: 1, delay: 1}"),
                  {Error("DeserializeHighAndLowThresholdAlarm", "Failed to deserialize high and low threshold alarm "
                                                                "configuration object due to invalid format."),
                   gsEventLine}},
        EventCase{"BandEmpty",
                  EVENT(6, "{}"),
                  {Error("DeserializeHighAndLowThresholdAlarm", "Failed to deserialize high and low threshold alarm "
                                                                "configuration object due to invalid or empty BSON "
                                                                "object."),
                   gsEventLine}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- numbers out of range

// Each refusal is one line naming the record and the field.
TEST(VirtualProductNumbers, RefuseTheirElementOrTheRecord)
{
    TestSupport::LogCapture log;
    sVirtualProductConfigurationType product;
    // Out-of-range elements are refused one at a time while the record itself is accepted.
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(Json(R"({
      _id: 42, type: 'J9+', activeComm: 'SERIALBUS', commStatus: 1, commSettings: {SERIALBUS: {address: 5}},
      services: [ {channelId: 1, serviceId: 1}, {channelId: 1, serviceId: 65537}, {channelId: -1, serviceId: 2},
                  {channelId: 1, serviceId: 3, configurable: true, unitId: 65537, resolution: 1, precision: 1},
                  {channelId: 1, serviceId: 4, offset: Infinity} ],
      settings: [ {channelId: 1, settingId: 1, value: 1}, {channelId: 1, settingId: 65537, value: 2} ]
    })"),
                                                          product));
    // Of five services only (1, 1) is kept: serviceId 65537 is past 16 bits, channelId -1 is below
    // zero, unitId 65537 is too large, and the offset Infinity is not finite.
    EXPECT_EQ(1u, product.mServices.size());
    EXPECT_EQ(1u, product.mServices.count(std::make_tuple(1, 1)));
    EXPECT_EQ((std::map<std::pair<int, int>, std::string>{{{1, 1}, "1"}}), product.mSettings);
    // Settings are logged before services even though the document lists services first, so
    // settings are checked first. Each line names the record id, the element's pair, the field and
    // its value.
    EXPECT_THAT(
        ConfigurationLines(log),
        ElementsAre(
            Error("Deserialize",
                  "Virtual product 42: monitored setting (1, 65537) refused, 'settingId' 65537 is outside [0, 65535]"),
            Error("Deserialize", "Virtual product 42: service (1, 65537) refused, 'serviceId' 65537 is outside [0, "
                                 "65535]"),
            Error("Deserialize", "Virtual product 42: service (-1, 2) refused, 'channelId' -1 is outside [0, 65535]"),
            Error("Deserialize", "Virtual product 42: service (1, 3) refused, 'unitId' 65537 is outside [0, 65535]"),
            Error("Deserialize", "Virtual product 42: service (1, 4) refused, 'offset' inf is not a finite number")));

    // Four runs set resolution or precision to NaN or infinity and leave the other at 1.0. Each
    // run must drop the service and log one line whose value prints as nan or inf.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    {
        for (const char* field : {"resolution", "precision"})
        {
            mongo::BSONObjBuilder service;
            service.append("channelId", 1).append("serviceId", 5).append("configurable", true).append("unitId", 1);
            service.append("resolution", std::string(field) == "resolution" ? bad : 1.0);
            service.append("precision", std::string(field) == "precision" ? bad : 1.0);
            mongo::BSONObjBuilder document;
            document.append("_id", 43).append("type", "T").append("activeComm", "F").append("commStatus", 0);
            document.append("commSettings", mongo::BSONObj()).appendArray("services", BSON_ARRAY(service.obj()));
            // A fresh capture for each run, and Count requires the exact line to appear exactly
            // once.
            TestSupport::LogCapture faults;
            sVirtualProductConfigurationType other;
            ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(document.obj(), other));
            EXPECT_THAT(other.mServices, IsEmpty()) << field;
            EXPECT_EQ(1, faults.Count(Error("Deserialize",
                                            "Virtual product 43: service (1, 5) refused, '" + std::string(field) +
                                                "' " + (std::isnan(bad) ? "nan" : "inf") + " is not a finite number")))
                << field;
        }
    }

    // A status byte that does not fit refuses the record.
    TestSupport::LogCapture statusLog;
    sVirtualProductConfigurationType refused;
    // 257 lies outside the byte range [0, 255], and unlike element fields this refuses the whole
    // record, so Deserialize returns false.
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(
        Json("{_id: 44, type: 'T', activeComm: 'F', commStatus: 257, commSettings: {}, services: []}"), refused));
    EXPECT_THAT(ConfigurationLines(statusLog),
                ElementsAre(Error("Deserialize", "Virtual product 44 refused, 'commStatus' 257 is outside [0, 255]")));
}

struct EventNumberCase
{
    const char* name;
    std::string systemData; // JSON of "systemData"
    int alarmType;
    std::string settings; // JSON of "settings"
    std::string fault;    // empty: accepted
};

void PrintTo(const EventNumberCase& value, std::ostream* out) { *out << value.name; }

class EventNumber : public ::testing::TestWithParam<EventNumberCase>
{
};

#define SYSTEM_DATA "{productId: 2, channelId: 1, serviceId: 5}"
// Sound high-alarm settings (40 over 30) that vary only the delay.
#define HIGH(delay) "{alarmHighThreshold: 40, warningHighThreshold: 30, highHysteresis: 20, delay: " #delay "}"

// An empty fault expects acceptance with no lines. Otherwise the event must be refused with
// exactly one line, "Event 7 refused, " plus the fault, and with no gsEventLine after it.
TEST_P(EventNumber, RefusesTheEventWithOneLine)
{
    const EventNumberCase& c = GetParam();
    TestSupport::LogCapture log;
    sEventConfigurationType event;
    const bool decoded = MongoConfigurationSerializer::Deserialize(
        Json("{_id: 7, type: 4, scope: 1, config: {priority: 1, systemData: " + c.systemData +
             ", alarmType: " + std::to_string(c.alarmType) + ", settings: " + c.settings + "}}"),
        event);
    if (c.fault.empty())
    {
        EXPECT_TRUE(decoded);
        EXPECT_THAT(ConfigurationLines(log), IsEmpty());
    }
    else
    {
        EXPECT_FALSE(decoded);
        EXPECT_THAT(ConfigurationLines(log), ElementsAre(Error("Deserialize", "Event 7 refused, " + c.fault)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventNumber,
    ::testing::Values(
        EventNumberCase{"Sound", SYSTEM_DATA, 4, HIGH(0), ""},
        EventNumberCase{"WholeDoubleIdentifiers", "{productId: 2.0, channelId: 1.0, serviceId: 5.0}", 4, HIGH(0), ""},
        EventNumberCase{"ProductIdPast32Bits", "{productId: 4294967303, channelId: 1, serviceId: 5}", 4, HIGH(0),
                        "'productId' 4294967303 is outside [-2147483648, 2147483647]"},
        // A fraction is dropped, as any number is taken as an integer; the range holds for what is left.
        EventNumberCase{"FractionsDropped", "{productId: -7.5, channelId: 65535.9, serviceId: -0.5}", 4, HIGH(0), ""},
        EventNumberCase{"FractionPast16Bits", "{productId: 2, channelId: 65536.5, serviceId: 5}", 4, HIGH(0),
                        "'channelId' 65536.5 is outside [0, 65535]"},
        EventNumberCase{"ProductIdMissing", "{channelId: 1, serviceId: 5}", 4, HIGH(0),
                        "'productId' is missing or not a number"},
        EventNumberCase{"ChannelIdPast16Bits", "{productId: 2, channelId: 65537, serviceId: 5}", 4, HIGH(0),
                        "'channelId' 65537 is outside [0, 65535]"},
        EventNumberCase{"ServiceIdPast16Bits", "{productId: 2, channelId: 1, serviceId: 65541}", 4, HIGH(0),
                        "'serviceId' 65541 is outside [0, 65535]"},
        EventNumberCase{"ServiceIdText", "{productId: 2, channelId: 1, serviceId: '5'}", 4, HIGH(0),
                        "'serviceId' is missing or not a number"},
        EventNumberCase{"BinaryNegativeDelay", SYSTEM_DATA, 3, "{binaryVal: true, delay: -1}",
                        "'delay' -1 is negative"},
        EventNumberCase{"HighNegativeDelay", SYSTEM_DATA, 4, HIGH(-1), "'delay' -1 is negative"},
        EventNumberCase{"LowNegativeDelay", SYSTEM_DATA, 5,
                        "{alarmLowThreshold: 1, warningLowThreshold: 2, lowHysteresis: 3, delay: -5}",
                        "'delay' -5 is negative"},
        EventNumberCase{
            "BandNegativeDelay", SYSTEM_DATA, 6,
            "{alarmHighThreshold: 9, alarmLowThreshold: 1, warningHighThreshold: 8, warningLowThreshold: 2, "
            "highHysteresis: 7, lowHysteresis: 3, delay: -1}",
            "'delay' -1 is negative"},
        EventNumberCase{"HighThresholdInfinite", SYSTEM_DATA, 4,
                        "{alarmHighThreshold: Infinity, warningHighThreshold: 30, highHysteresis: 20, delay: 0}",
                        "'alarmHighThreshold' inf is not a finite number"},
        EventNumberCase{"LowHysteresisInfinite", SYSTEM_DATA, 5,
                        "{alarmLowThreshold: 1, warningLowThreshold: 2, lowHysteresis: -Infinity, delay: 0}",
                        "'lowHysteresis' -inf is not a finite number"},
        EventNumberCase{"BandWarningInfinite", SYSTEM_DATA, 6,
                        "{alarmHighThreshold: 9, alarmLowThreshold: 1, warningHighThreshold: 8, warningLowThreshold: "
                        "-Infinity, highHysteresis: 7, lowHysteresis: 3, delay: 0}",
                        "'warningLowThreshold' -inf is not a finite number"}),
    [](const ::testing::TestParamInfo<EventNumberCase>& info) { return std::string(info.param.name); });

TEST(EventNumbers, IdentifiersWithAFractionAreTakenWithout)
{
    sEventConfigurationType event;
    ASSERT_TRUE(MongoConfigurationSerializer::Deserialize(
        Json("{_id: 7, type: 4, scope: 1, config: {priority: 1, systemData: {productId: 7.5, channelId: 1.9, "
             "serviceId: 5.99}, alarmType: 4, settings: " HIGH(0) "}}"),
        event));
    // 7.5 gives 7, 1.9 gives 1 and 5.99 gives 5.
    EXPECT_EQ(7, event.mProcessScopeEvent.mProductId);
    EXPECT_EQ(std::make_tuple(1, 5), event.mProcessScopeEvent.mSystemDataId);
}

TEST(EventNumbers, NotANumberThresholdIsRefused)
{
    mongo::BSONObjBuilder config;
    // Built with a builder so that the threshold holds a real NaN double.
    config.append("priority", 1)
        .append("systemData", Json(SYSTEM_DATA))
        .append("alarmType", 4)
        .append("settings",
                BSON("alarmHighThreshold" << std::numeric_limits<double>::quiet_NaN() << "warningHighThreshold" << 1
                                          << "highHysteresis" << 0 << "delay" << 0));
    TestSupport::LogCapture log;
    sEventConfigurationType event;
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(
        BSON("_id" << 8 << "type" << 4 << "scope" << 1 << "config" << config.obj()), event));
    // One refusal line naming event 8 and the field, with the value printed as nan.
    EXPECT_THAT(ConfigurationLines(log),
                ElementsAre(Error("Deserialize", "Event 8 refused, 'alarmHighThreshold' nan is not a finite number")));
}

// An alarm level on the wrong side of its warning level is told once and kept.
TEST(EventNumbers, InvertedThresholdsAreKeptAndToldOnce)
{
    // In each case an alarm level on the wrong side of its warning level only warns, so the call
    // still succeeds. High alarms warn when the alarm is below the warning (40 < 45), and low
    // alarms when it is above (10 > 5.5). The band case has both sides inverted and reports both
    // in one line. 40 over 0 and 10 under 20 are in the normal order and log nothing.
    struct
    {
        int alarmType;
        const char* settings;
        const char* warning; // empty: nothing told
    } cases[] = {
        {4, "{alarmHighThreshold: 40, warningHighThreshold: 45, highHysteresis: 20, delay: 0}",
         "Event 7: 'alarmHighThreshold' 40 is below 'warningHighThreshold' 45"},
        {4, "{alarmHighThreshold: 40, warningHighThreshold: 0, highHysteresis: 20, delay: 0}", ""},
        {5, "{alarmLowThreshold: 10, warningLowThreshold: 5.5, lowHysteresis: 20, delay: 0}",
         "Event 7: 'alarmLowThreshold' 10 is above 'warningLowThreshold' 5.5"},
        {5, "{alarmLowThreshold: 10, warningLowThreshold: 20, lowHysteresis: 30, delay: 0}", ""},
        {6,
         "{alarmHighThreshold: 8, alarmLowThreshold: 3, warningHighThreshold: 9, warningLowThreshold: 2, "
         "highHysteresis: 7, lowHysteresis: 3, delay: 0}",
         "Event 7: 'alarmHighThreshold' 8 is below 'warningHighThreshold' 9, 'alarmLowThreshold' 3 is above "
         "'warningLowThreshold' 2"},
    };
    for (const auto& c : cases)
    {
        TestSupport::LogCapture log;
        sEventConfigurationType event;
        EXPECT_TRUE(MongoConfigurationSerializer::Deserialize(
            Json("{_id: 7, type: 4, scope: 1, config: {priority: 1, systemData: " SYSTEM_DATA ", alarmType: " +
                 std::to_string(c.alarmType) + ", settings: " + c.settings + "}}"),
            event))
            << c.settings;
        if (std::string(c.warning).empty())
        {
            EXPECT_THAT(ConfigurationLines(log), IsEmpty()) << c.settings;
        }
        else
        {
            // The warning has the [warning] level and ends with a fixed note saying the thresholds
            // are used as configured.
            EXPECT_THAT(ConfigurationLines(log),
                        ElementsAre("[warning] [configuration] MongoConfigurationSerializer::Deserialize, " +
                                    std::string(c.warning) + " (inverted thresholds, evaluated as configured)"));
        }
    }
}

TEST(EventDocumentFault, FailedAlarmLeavesItsSettingsUntouched)
{
    sEventConfigurationType event;
    ASSERT_TRUE(
        MongoConfigurationSerializer::Deserialize(Json(EVENT(4, "{alarmHighThreshold: 8, warningHighThreshold: 7, "
                                                                "highHysteresis: 1, delay: 2}")),
                                                  event));
    // The second document fails on the text hysteresis 'x', and the threshold from the first call
    // must survive: 8 stays instead of becoming 1.
    EXPECT_FALSE(MongoConfigurationSerializer::Deserialize(
        Json(EVENT(4, "{alarmHighThreshold: 1, warningHighThreshold: 1, highHysteresis: 'x', delay: 1}")), event));
    EXPECT_EQ(8.0, event.mProcessScopeEvent.mAlarmSettings.mHighOrLowThreshold.mAlarmThreshold);
}

} // namespace
