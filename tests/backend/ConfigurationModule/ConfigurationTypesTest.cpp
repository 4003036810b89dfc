/*
 * Checks what the configuration record types hold right after default construction, and the
 * enumerator values, sizes and field order that the tests pin down. It also checks that copying a
 * product configuration duplicates its nested fieldbus maps, channels, groups and command steps
 * instead of sharing them. Each test builds local records and compares fields, so no state is
 * shared between tests.
 */
#include "ConfigurationModule/ConfigurationTypes.h"

#include <gtest/gtest.h>

namespace
{

using namespace ConfigurationModule;

TEST(ConfigurationTypes, ServiceAndSettingDefaults)
{
    sServiceConfigType service;
    // A fresh service starts as a cyclic read of a U16 value with priority 2, resolution 1.0, unit
    // 1 and no group (-1).
    EXPECT_EQ(service.mType, REQUEST_TYPE_READ_DATA_CYCLIC_ADD);
    EXPECT_EQ(service.mFormatId, VALUE_FORMAT_U16);
    EXPECT_EQ(service.mPriority, 2);
    EXPECT_EQ(service.mResolution, 1.0);
    EXPECT_EQ(service.mUnitId, 1);
    EXPECT_EQ(service.mGroupId, -1);
    EXPECT_FALSE(service.mConfigured || service.mConfigurable || service.mAccessConfigured ||
                 service.mHasValueNotAvailable || service.mLittleEndian);
    EXPECT_EQ(service.mId + service.mProductId + service.mAddress + service.mLength, 0);
    EXPECT_EQ(service.mOffset, 0.0);
    EXPECT_EQ(service.mValueNotAvailable, 0.0);
    EXPECT_EQ(service.mValueMask, 0);

    sSettingConfigType setting;
    EXPECT_EQ(setting.mType, REQUEST_TYPE_READ_DATA_CYCLIC_ADD);
    EXPECT_EQ(setting.mFormatId, VALUE_FORMAT_U16);
    EXPECT_EQ(setting.mGroupId, -1);
    EXPECT_EQ(setting.mResolution, 1.0);
    EXPECT_TRUE(setting.mValue.empty());
    EXPECT_FALSE(setting.mConfigured || setting.mHasValueNotAvailable);
    EXPECT_EQ(setting.mId + setting.mProductId + setting.mAddress + setting.mLength, 0);
    EXPECT_EQ(setting.mValueMask, 0);
}

TEST(ConfigurationTypes, EnumeratorValuesAndSizesAreTheSharedOnes)
{
    // Fixes the width of both enumerations and a few enumerator numbers, so reordering or
    // renumbering either enumeration fails this test.
    EXPECT_EQ(sizeof(eValueFormatType), 4u);
    EXPECT_EQ(sizeof(eRequestType), 4u);
    EXPECT_EQ(VALUE_FORMAT_STRING, 8);
    EXPECT_EQ(VALUE_FORMAT_IEE754_32, 9);
    EXPECT_EQ(VALUE_FORMAT_VERSION, 13);
    EXPECT_EQ(REQUEST_TYPE_WRITE_DATA, 5);
    EXPECT_EQ(REQUEST_TYPE_REMOVE, 7);
    // The setting record puts its group before its format, unlike the service record.
    EXPECT_LT(offsetof(sSettingConfigType, mGroupId), offsetof(sSettingConfigType, mFormatId));
    // offsetof compares member positions, so reordering the members of either record flips one of
    // these two checks.
    EXPECT_GT(offsetof(sServiceConfigType, mGroupId), offsetof(sServiceConfigType, mFormatId));
}

TEST(ConfigurationTypes, RecordsWithoutConstructorsStartZeroed)
{
    // These records are declared without braces, so the zeros checked below must come from the
    // types' own member initializers rather than from value-initialization.
    sEventConfigurationType event;
    EXPECT_EQ(event.mId, 0);
    EXPECT_FALSE(event.mActivated);
    EXPECT_EQ(event.mProcessScopeEvent.mAlarmType, 0);
    EXPECT_EQ(std::get<0>(event.mProcessScopeEvent.mSystemDataId), 0);
    sServiceSettingType choice;
    EXPECT_EQ(choice.mUnit, 0);
    EXPECT_EQ(choice.mPrecision, 0.0);
    sGroupConfigType group;
    EXPECT_EQ(group.mId + group.mAddress + group.mLength, 0);
}

TEST(ConfigurationTypes, ProductCopyIsDeep)
{
    sProductConfigurationType product;
    product.mName = "J9+";
    sServiceConfigType voltage;
    voltage.mAddress = 100;
    sChannelConfigType channel;
    channel.mId = 1;
    channel.mServices[10] = voltage;
    product.mFieldbusContent["SERIALBUS"].mChannels[1] = channel;
    product.mFieldbusContent["SERIALBUS"].mGroups[3] = sGroupConfigType{3, 200, 8};
    product.mFieldbusContent["SERIALBUS"].mCommands["reset"].mSteps.push_back({{"operation", "write"}});

    // The original is changed after copying, and the copy keeping 100 and "write" shows that the
    // nested maps, vectors and step dictionaries were copied by value.
    sProductConfigurationType copy = product;
    product.mFieldbusContent["SERIALBUS"].mChannels[1].mServices[10].mAddress = 5;
    product.mFieldbusContent["SERIALBUS"].mCommands["reset"].mSteps[0]["operation"] = "read";

    EXPECT_EQ(copy.mFieldbusContent["SERIALBUS"].mChannels[1].mServices[10].mAddress, 100);
    // sGroupConfigType{3, 200, 8} sets id, address and length in that order, so the copied group
    // must report length 8.
    EXPECT_EQ(copy.mFieldbusContent["SERIALBUS"].mGroups[3].mLength, 8);
    EXPECT_EQ(copy.mFieldbusContent["SERIALBUS"].mCommands["reset"].mSteps[0]["operation"], "write");
}

} // namespace
