/*
 * Unit tests for CoreModule::RawData. The first checks what a default-built object reports,
 * including a timestamp near the current time. The second shows that only the two SetValue
 * overloads restamp the object, and that each one leaves the other's value alone.
 */
#include "CoreModule/RawData.h"

#include <gtest/gtest.h>

namespace
{

TEST(RawData, StartsWithTheDocumentedInitialValues)
{
    CoreModule::RawData data;
    EXPECT_EQ(data.GetUnit(), 1);
    EXPECT_EQ(data.GetValue(), 0.0);
    EXPECT_EQ(data.GetResolution(), 1.0);
    EXPECT_EQ(data.GetOffset(), 0.0);
    EXPECT_EQ(data.GetStatus(), CoreModule::RAWDATA_STATUS_NONE);
    EXPECT_EQ(data.GetChannel(), 0);
    EXPECT_EQ(data.GetIdentifier(), 0);
    EXPECT_TRUE(data.GetRawBytes().empty());
    EXPECT_TRUE(data.GetStringValue().empty());
    // Both times are converted to double so EXPECT_NEAR can allow two seconds between construction
    // and the clock read here.
    EXPECT_NEAR(static_cast<double>(data.GetTimeStamp().ExportInTime_t()), static_cast<double>(time(nullptr)), 2.0);
}

TEST(RawData, OnlyTheValueSettersRestampAndEachKeepsTheOtherValue)
{
    CoreModule::RawData data;
    // GetTimeStamp returns a writable reference, so pinning it to time 100 makes any later restamp
    // show up as a larger value.
    data.GetTimeStamp() = UtilitiesModule::Timestamp(100L);
    data.SetUnit(31);
    data.SetResolution(0.1);
    data.SetOffset(1.5);
    data.SetStatus(7);
    data.SetRawBytes({0x01, 0x02});
    data.SetSystemId(3, 4);
    data.SetIdentifier(9);
    EXPECT_EQ(data.GetTimeStamp().ExportInTime_t(), 100);
    EXPECT_EQ(data.GetStatus(), 7);
    EXPECT_EQ(data.GetChannel(), 3);
    EXPECT_EQ(data.GetIdentifier(), 9);
    EXPECT_EQ(data.GetRawBytes(), (CoreModule::RawData::UndecodedRawDataType{0x01, 0x02}));

    data.SetValue(12.5);
    EXPECT_GT(data.GetTimeStamp().ExportInTime_t(), 100);
    // The stamp is pinned again so the restamp by the text overload is checked on its own.
    data.GetTimeStamp() = UtilitiesModule::Timestamp(100L);
    data.SetValue(std::string("V1.2"));
    EXPECT_GT(data.GetTimeStamp().ExportInTime_t(), 100);
    EXPECT_EQ(data.GetValue(), 12.5);
    EXPECT_EQ(data.GetStringValue(), "V1.2");
    data.SetValue(3.0);
    EXPECT_EQ(data.GetStringValue(), "V1.2");

    data.SetRawBytes({0xFF});
    EXPECT_EQ(data.GetRawBytes(), (CoreModule::RawData::UndecodedRawDataType{0xFF}));
}

} // namespace
