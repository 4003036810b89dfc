/*
 * Holds one virtual product's configuration, copied from a configuration record or given field by
 * field, and answers questions about the address on its active fieldbus. Initialize fills the
 * maps, refuses duplicate fieldbus settings and cuts channel-keyed identifiers to 16 bits.
 * GetCommAddress, CompareCommAddress and AddressNumber turn the active fieldbus's "address" text
 * into a number to compare.
 */
#include "ExtensionModule/ProductSettings.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace ExtensionModule
{

namespace
{
const char* const gscAddressKey = "address";
const char* const gscNoAddress = "-1";

// Base-10 prefix of a text (leading blanks skipped); false when it starts with no
// number or the number does not fit.
bool ParseDecimalPrefix(const std::string& text, long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so it is cleared first; otherwise an ERANGE left by an
    // earlier call would reject a good number.
    errno = 0;
    const long parsed = std::strtol(begin, &end, 10);
    // No digits consumed means no number: "abc" fails, "12abc" gives 12 and " 7" gives 7.
    if (end == begin || errno == ERANGE)
    {
        return false;
    }
    value = parsed;
    return true;
}
} // namespace

// mValid stays false here, and a later call to Initialize does not set it.
ProductSettings::ProductSettings()
    : mValid(false), mIdentifier(-1), mType(), mActiveCommunication(), mCommunicationStatus(0), mCommSettings(),
      mActiveSystemDatas(), mProductSettings()
{
}

ProductSettings::ProductSettings(const ConfigurationModule::sVirtualProductConfigurationType& record)
    : ProductSettings()
{
    Initialize(record);
    mValid = true;
}

ProductSettings::ProductSettings(int identifier, const std::string& type, const std::string& activeCommunication,
                                 uint8_t communicationStatus, const CommSettingsMapType& commSettings,
                                 const ActiveSystemDatasMapType& activeSystemDatas,
                                 const ProductSettingsMapType& productSettings)
    : mValid(true), mIdentifier(identifier), mType(type), mActiveCommunication(activeCommunication),
      mCommunicationStatus(communicationStatus), mCommSettings(commSettings), mActiveSystemDatas(activeSystemDatas),
      mProductSettings(productSettings)
{
}

ProductSettings::~ProductSettings() {}

void ProductSettings::Initialize(const ConfigurationModule::sVirtualProductConfigurationType& record)
{
    mIdentifier = record.mId;
    mType = record.mType;
    mActiveCommunication = record.mActiveComm;
    mCommunicationStatus = record.mCommStatus;

    for (const auto& fieldbus : record.mCommSettings)
    {
        // A fieldbus type already in mCommSettings throws before any of its settings are copied.
        if (mCommSettings.count(fieldbus.first) != 0)
        {
            throw std::runtime_error("Duplicate communication settings of type '" + fieldbus.first + "' for product " +
                                     std::to_string(mIdentifier));
        }
        ConfigurationModule::DictionnaryType settings;
        for (const auto& entry : fieldbus.second)
        {
            // emplace keeps the first value and returns false for a key already in settings; that
            // false becomes an error naming both the key and the fieldbus.
            if (!settings.emplace(entry.first, entry.second).second)
            {
                throw std::runtime_error("Duplicate setting '" + entry.first + "' for communication of type '" +
                                         fieldbus.first + "' of product " + std::to_string(mIdentifier));
            }
        }
        // The dictionary is stored only after all its keys passed; fieldbuses handled before a
        // throw stay stored.
        mCommSettings[fieldbus.first] = settings;
    }

    // Identifiers are 16-bit everywhere else in the backend.
    for (const auto& setting : record.mSettings)
    {
        const int channel = setting.first.first;
        // The cast keeps the low 16 bits: an identifier of 65537 is stored as 1, and two
        // identifiers that truncate alike share one entry, the later in iteration overwriting the
        // earlier.
        const uint16_t identifier = static_cast<uint16_t>(setting.first.second);
        mProductSettings[std::make_pair(channel, static_cast<int>(identifier))] = setting.second;
    }
    for (const auto& service : record.mServices)
    {
        const int channel = std::get<0>(service.first);
        const uint16_t identifier = static_cast<uint16_t>(std::get<1>(service.first));
        mActiveSystemDatas[std::make_tuple(channel, static_cast<int>(identifier))] = service.second;
    }
}

bool ProductSettings::IsValid() const { return mValid; }
int ProductSettings::GetIdentifier() const { return mIdentifier; }
const std::string& ProductSettings::GetType() const { return mType; }
const std::string& ProductSettings::GetActiveCommunication() const { return mActiveCommunication; }
uint8_t ProductSettings::GetCommunicationStatus() const { return mCommunicationStatus; }

const ProductSettings::CommSettingsMapType& ProductSettings::GetCommSettings() const { return mCommSettings; }

const ProductSettings::ActiveSystemDatasMapType& ProductSettings::GetActiveSystemDatas() const
{
    return mActiveSystemDatas;
}

const ProductSettings::ProductSettingsMapType& ProductSettings::GetProductSettings() const { return mProductSettings; }

std::string ProductSettings::GetCommAddress() const
{
    // Only the active fieldbus's settings are consulted; settings held for other fieldbuses are
    // ignored here.
    const CommSettingsMapType::const_iterator fieldbus = mCommSettings.find(mActiveCommunication);
    if (fieldbus == mCommSettings.end())
    {
        return gscNoAddress;
    }
    const ConfigurationModule::DictionnaryType::const_iterator address = fieldbus->second.find(gscAddressKey);
    if (address == fieldbus->second.end())
    {
        return gscNoAddress;
    }
    return address->second;
}

bool ProductSettings::CompareCommAddress(const std::string& fieldbus, uint8_t address) const
{
    if (fieldbus != mActiveCommunication)
    {
        return false;
    }
    // Parsing goes through AddressNumber, so "5" and "05" both match address 5, while "-1" or a
    // non-number gives -1 and never matches a uint8_t address.
    return AddressNumber(GetCommAddress()) == static_cast<int>(address);
}

int ProductSettings::AddressNumber(const std::string& text)
{
    long value = 0;
    // The range check matters where long is wider than int: "3000000000" parses as a long but is
    // refused here and yields -1.
    if (!ParseDecimalPrefix(text, value) || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
    {
        return -1;
    }
    return static_cast<int>(value);
}

} // namespace ExtensionModule
