/*
 * Tests how ProductSettings builds its state from a configuration record or from explicit values,
 * and how it answers queries. Each case builds an object, sometimes copies or assigns it, then
 * checks every getter. The cases cover the invalid default and its copies, reduction of large
 * identifiers, repeated Initialize calls, and matching of the active fieldbus address against a
 * byte. The shared helpers Record and ExpectInvalidDefault describe the one full record and the
 * one empty state that the cases compare against.
 */
#include "ExtensionModule/ProductSettings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace
{

using ExtensionModule::ProductSettings;

// Builds a complete, activated record whose service and setting identifiers go above 65536, so the
// tests can see how they are reduced.
ConfigurationModule::sVirtualProductConfigurationType Record()
{
    ConfigurationModule::sVirtualProductConfigurationType record;
    record.mActivated = true;
    record.mId = 12;
    record.mType = "VR900";
    record.mActiveComm = "SERIALBUS";
    record.mCommStatus = 200;
    // Two fieldbus entries are present, but only the active SERIALBUS entry supplies the address
    // "17" that later checks expect.
    record.mCommSettings = {{"SERIALBUS", {{"address", "17"}, {"timeout", "3"}}}, {"ONBOARDIO", {{"address", "1"}}}};
    ConfigurationModule::sServiceSettingType presentation;
    presentation.mConfigurable = true;
    presentation.mUnit = 31;
    presentation.mResolution = 0.01;
    presentation.mOffset = 1.5;
    presentation.mPrecision = 2;
    // 65536 + 1 is expected to come back as identifier 1 while channel 2 is kept. The second
    // service carries a default-constructed presentation.
    record.mServices = {{std::make_tuple(2, 65536 + 1), presentation}, {std::make_tuple(1, 4), {}}};
    // The key (3, 65536 + 9) is expected back as (3, 9). The key (3, 2) is already small and stays
    // as it is.
    record.mSettings = {{std::make_pair(3, 65536 + 9), "12.5"}, {std::make_pair(3, 2), "on"}};
    return record;
}

// Lists the values that every getter returns when no record has been applied: identifier -1, empty
// strings and maps, status 0 and address "-1".
void ExpectInvalidDefault(const ProductSettings& settings)
{
    EXPECT_FALSE(settings.IsValid());
    EXPECT_EQ(settings.GetIdentifier(), -1);
    EXPECT_EQ(settings.GetType(), "");
    EXPECT_EQ(settings.GetActiveCommunication(), "");
    EXPECT_EQ(settings.GetCommunicationStatus(), 0);
    EXPECT_TRUE(settings.GetCommSettings().empty());
    EXPECT_TRUE(settings.GetActiveSystemDatas().empty());
    EXPECT_TRUE(settings.GetProductSettings().empty());
    EXPECT_EQ(settings.GetCommAddress(), "-1");
}

TEST(ProductSettings, DefaultAndItsCopiesAreInvalid)
{
    ProductSettings settings;
    ExpectInvalidDefault(settings);
    ProductSettings copy(settings);
    ExpectInvalidDefault(copy);
    // Starts from a valid object and then assigns the default over it. This checks that assignment
    // replaces every field rather than merging.
    ProductSettings assigned(Record());
    assigned = settings;
    ExpectInvalidDefault(assigned);
}

TEST(ProductSettings, BuiltFromARecordWithSixteenBitIdentifiers)
{
    const ProductSettings settings(Record());
    EXPECT_TRUE(settings.IsValid());
    EXPECT_EQ(settings.GetIdentifier(), 12);
    EXPECT_EQ(settings.GetType(), "VR900");
    EXPECT_EQ(settings.GetActiveCommunication(), "SERIALBUS");
    EXPECT_EQ(settings.GetCommunicationStatus(), 200);
    EXPECT_EQ(settings.GetCommSettings(), Record().mCommSettings);

    // Identifiers are taken modulo 65536, channels are kept whole.
    ASSERT_EQ(settings.GetActiveSystemDatas().size(), 2u);
    const auto service = settings.GetActiveSystemDatas().find(std::make_tuple(2, 1));
    ASSERT_NE(service, settings.GetActiveSystemDatas().end());
    EXPECT_TRUE(service->second.mConfigurable);
    EXPECT_EQ(service->second.mUnit, 31);
    EXPECT_DOUBLE_EQ(service->second.mResolution, 0.01);
    EXPECT_DOUBLE_EQ(service->second.mOffset, 1.5);
    EXPECT_DOUBLE_EQ(service->second.mPrecision, 2);
    EXPECT_EQ(settings.GetActiveSystemDatas().count(std::make_tuple(1, 4)), 1u);
    const ProductSettings::ProductSettingsMapType expectedSettings = {{std::make_pair(3, 9), "12.5"},
                                                                      {std::make_pair(3, 2), "on"}};
    EXPECT_EQ(settings.GetProductSettings(), expectedSettings);
    EXPECT_EQ(settings.GetCommAddress(), "17");
}

// The constructor arguments follow this order: identifier, type, active fieldbus, status,
// per-fieldbus settings, services and product settings.
TEST(ProductSettings, ExplicitValuesAndCopiesKeepEveryField)
{
    const ProductSettings settings(5, "TICKCOUNTER", "ONBOARDIO", 3, {{"ONBOARDIO", {{"address", "2"}}}},
                                   {{std::make_tuple(1, 1), {}}}, {{std::make_pair(1, 7), "10"}});
    EXPECT_TRUE(settings.IsValid());
    ProductSettings copy(settings);
    ProductSettings assigned;
    assigned = settings;
    // The original, the copy-constructed object and the assigned object must all report the same
    // fields.
    for (const ProductSettings* each : std::vector<const ProductSettings*>{&settings, &copy, &assigned})
    {
        EXPECT_TRUE(each->IsValid());
        EXPECT_EQ(each->GetIdentifier(), 5);
        EXPECT_EQ(each->GetType(), "TICKCOUNTER");
        EXPECT_EQ(each->GetActiveCommunication(), "ONBOARDIO");
        EXPECT_EQ(each->GetCommunicationStatus(), 3);
        EXPECT_EQ(each->GetCommAddress(), "2");
        EXPECT_EQ(each->GetActiveSystemDatas().size(), 1u);
        EXPECT_EQ(each->GetProductSettings().at(std::make_pair(1, 7)), "10");
    }
}

// Initialize fills fields without setting the valid flag. A second call replaces the identifier
// and overwrites settings that share a key. Communication settings are added per fieldbus name,
// and a name that already exists is refused.
TEST(ProductSettings, InitializingAgainAddsAndRefusesADuplicateFieldbus)
{
    ProductSettings settings;
    ConfigurationModule::sVirtualProductConfigurationType first;
    first.mId = 3;
    first.mCommSettings = {{"ONBOARDIO", {{"address", "1"}}}};
    first.mSettings = {{std::make_pair(1, 1), "old"}};
    settings.Initialize(first);
    EXPECT_FALSE(settings.IsValid()) << "only the constructors make an object valid";

    ConfigurationModule::sVirtualProductConfigurationType second;
    second.mId = 4;
    second.mCommSettings = {{"SERIALBUS", {{"address", "9"}}}};
    second.mSettings = {{std::make_pair(1, 1), "new"}, {std::make_pair(1, 2), "other"}};
    // The SERIALBUS settings join ONBOARDIO, giving 2 entries. Key (1, 1) changes from "old" to
    // "new" and (1, 2) is added.
    settings.Initialize(second);
    EXPECT_EQ(settings.GetIdentifier(), 4);
    EXPECT_EQ(settings.GetCommSettings().size(), 2u);
    EXPECT_EQ(settings.GetProductSettings().at(std::make_pair(1, 1)), "new");
    EXPECT_EQ(settings.GetProductSettings().size(), 2u);

    second.mId = 6;
    try
    {
        // SERIALBUS is already present from the previous call, so this must throw. The message
        // names the identifier of the incoming record, 6, and not the 4 already stored.
        settings.Initialize(second);
        FAIL() << "a second set of SERIALBUS settings must be refused";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Duplicate communication settings of type 'SERIALBUS' for product 6");
    }
}

// One row of the address table: the active fieldbus, the stored address text, the fieldbus asked
// about, the byte compared, and the expected answer.
struct AddressCase
{
    std::string mActive;
    std::string mAddress; // "<none>": no address key
    std::string mFieldbus;
    int mCompared;
    bool mExpected;
};

TEST(ProductSettings, CompareCommAddress)
{
    // The expectations are as follows. The name match is case-sensitive. Leading spaces and
    // trailing text around the number are tolerated. 300 does not match 300 % 256 = 44, and -1
    // does not match 255. Text that is not numeric, empty, overflowing or absent never matches.
    const AddressCase cases[] = {
        {"SERIALBUS", "17", "SERIALBUS", 17, true},
        {"SERIALBUS", "17", "SERIALBUS", 18, false},
        {"SERIALBUS", "17", "serialbus", 17, false},
        {"SERIALBUS", "17", "ONBOARDIO", 17, false},
        {"SERIALBUS", "  17", "SERIALBUS", 17, true},
        {"SERIALBUS", "17 units", "SERIALBUS", 17, true},
        {"SERIALBUS", "300", "SERIALBUS", 300 % 256, false},
        {"SERIALBUS", "-1", "SERIALBUS", 255, false},
        {"SERIALBUS", "abc", "SERIALBUS", 0, false},
        {"SERIALBUS", "", "SERIALBUS", 0, false},
        {"SERIALBUS", "99999999999999999999999", "SERIALBUS", 255, false},
        {"SERIALBUS", "<none>", "SERIALBUS", 255, false},
    };
    for (const AddressCase& each : cases)
    {
        ConfigurationModule::DictionnaryType comm = {{"timeout", "3"}};
        if (each.mAddress != "<none>")
        {
            comm["address"] = each.mAddress;
        }
        // The comm settings are keyed by the active fieldbus itself, so the address is always
        // found unless the row omits it.
        const ProductSettings settings(1, "T", each.mActive, 0, {{each.mActive, comm}}, {}, {});
        // The table holds plain ints, and the cast keeps the comparison within a byte, 0 to 255.
        EXPECT_EQ(settings.CompareCommAddress(each.mFieldbus, static_cast<uint8_t>(each.mCompared)), each.mExpected)
            << "address '" << each.mAddress << "' on " << each.mFieldbus << " compared with " << each.mCompared;
    }
}

// With KNX active and no KNX entry among the comm settings, there is no address. The address reads
// "-1" and not one of the 256 possible bytes compares equal.
TEST(ProductSettings, NoSettingsForTheActiveFieldbusMeansNoAddress)
{
    ConfigurationModule::sVirtualProductConfigurationType record = Record();
    record.mActiveComm = "KNX";
    const ProductSettings settings(record);
    EXPECT_EQ(settings.GetCommAddress(), "-1");
    for (int address = 0; address < 256; ++address)
    {
        EXPECT_FALSE(settings.CompareCommAddress("KNX", static_cast<uint8_t>(address)));
    }
}

} // namespace
