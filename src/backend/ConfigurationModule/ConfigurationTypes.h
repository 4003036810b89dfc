/*
 * The nesting runs from a catalogue product, to its content per fieldbus name, to channels,
 * groups, commands and authentications, and then to the services and settings of each channel
 * keyed by their ids. Constructors and default member initializers give every field a value, so a
 * record that a parser fills only in part still reads as defined defaults. Fieldbus, virtual
 * product, logging and event records stand beside the product tree.
 */
#ifndef CONFIGURATIONMODULE_CONFIGURATIONTYPES_H
#define CONFIGURATIONMODULE_CONFIGURATIONTYPES_H

// Records decoded from the configuration database. sServiceConfigType,
// sSettingConfigType, sGroupConfigType, sServiceSettingType, DictionnaryType and
// both enumerations cross the plug-in boundary: keep member order and types.

#include "SystemReferentialModule/SystemUnitManagement.h"

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ConfigurationModule
{

// Text keys to text values: the settings of a fieldbus, each step of a command or authentication
// (operation, registerAddress, regDataLength, regValue), and one dictionary per key in a virtual
// product's comm settings.
typedef std::map<std::string, std::string> DictionnaryType;

// Fixed 32-bit type: a format code from the database is stored unchecked, any int32 is valid.
typedef enum : int32_t
{
    VALUE_FORMAT_UNKNOWN = 0,
    VALUE_FORMAT_DCHAR = 1,
    VALUE_FORMAT_U16 = 2,
    VALUE_FORMAT_S16 = 3,
    VALUE_FORMAT_U32 = 4,
    VALUE_FORMAT_S32 = 5,
    VALUE_FORMAT_U64 = 6,
    VALUE_FORMAT_S64 = 7,
    VALUE_FORMAT_STRING = 8,
    // When a not-available value arrives as text, it is parsed with float precision for this
    // format only; every other format is parsed as double.
    VALUE_FORMAT_IEE754_32 = 9,
    VALUE_FORMAT_IEE754_64 = 10,
    VALUE_FORMAT_U8 = 11,
    VALUE_FORMAT_S8 = 12,
    VALUE_FORMAT_VERSION = 13
} eValueFormatType;

// The catalogue parser never sets mType, so services and settings keep the constructor default
// REQUEST_TYPE_READ_DATA_CYCLIC_ADD.
enum eRequestType
{
    REQUEST_TYPE_READ_DIAG = 0,
    REQUEST_TYPE_READ_IDENTIFICATION = 1,
    REQUEST_TYPE_READ_DATA_CYCLIC_ADD = 2,
    REQUEST_TYPE_READ_DATA_LONG_TIME_ADD = 3,
    REQUEST_TYPE_READ_DATA_INSTANTANEOUS = 4,
    REQUEST_TYPE_WRITE_DATA = 5,
    REQUEST_TYPE_WRITE_TIME = 6,
    REQUEST_TYPE_REMOVE = 7
};

// One readable value of a channel. mConfigured, mId, mResolution and mUnitId come from the
// document, and the register access fields are optional.
typedef struct sServiceConfigType
{
    sServiceConfigType()
        : mConfigured(false), mId(0), mType(REQUEST_TYPE_READ_DATA_CYCLIC_ADD), mProductId(0), mConfigurable(false),
          mAccessConfigured(false), mAddress(0), mLength(0), mFormatId(VALUE_FORMAT_U16), mPriority(2),
          mResolution(1.0), mOffset(0.0), mUnitId(1), mGroupId(-1), mHasValueNotAvailable(false),
          mValueNotAvailable(0.0), mValueMask(0), mLittleEndian(false)
    {
    }

    bool mConfigured;
    uint16_t mId;
    eRequestType mType;
    int mProductId;
    bool mConfigurable;
    // True only when the document gave both address and wordCount as ints; mAddress, mLength,
    // mFormatId, mGroupId, mPriority, mValueMask and mLittleEndian are read only then, and
    // otherwise keep the constructor's values.
    bool mAccessConfigured;
    uint16_t mAddress;
    uint16_t mLength;
    eValueFormatType mFormatId;
    // Defaults to 2; a value from the document is accepted only in the range 1 to 3.
    uint16_t mPriority;
    double mResolution;
    double mOffset;
    uint16_t mUnitId;
    // -1 means no group; the parser also resets to -1 every member of a group that it refused.
    int16_t mGroupId;
    // mValueNotAvailable holds a meaningful value only while this flag is true.
    bool mHasValueNotAvailable;
    double mValueNotAvailable;
    int64_t mValueMask;
    bool mLittleEndian;
} sServiceConfigType;

// A writable value of a channel; unlike a service, its address, wordCount and formatId are all
// required.
typedef struct sSettingConfigType
{
    sSettingConfigType()
        : mConfigured(false), mId(0), mType(REQUEST_TYPE_READ_DATA_CYCLIC_ADD), mProductId(0), mAddress(0), mLength(0),
          mGroupId(-1), mFormatId(VALUE_FORMAT_U16), mResolution(1.0), mValue(), mValueMask(0),
          mHasValueNotAvailable(false), mValueNotAvailable(0.0)
    {
    }

    bool mConfigured;
    uint16_t mId;
    eRequestType mType;
    int mProductId;
    uint16_t mAddress;
    // Checked together with mAddress against gscMostRegistersWritten when the setting is parsed.
    uint16_t mLength;
    int16_t mGroupId;
    eValueFormatType mFormatId;
    double mResolution;
    std::string mValue;
    int64_t mValueMask;
    bool mHasValueNotAvailable;
    double mValueNotAvailable;
} sSettingConfigType;

// A register block stored under mId in GroupsConfigMap; services and settings refer to it when
// their mGroupId matches.
struct sGroupConfigType
{
    uint16_t mId = 0;
    uint16_t mAddress = 0;
    uint16_t mLength = 0;
};

typedef std::map<uint16_t, sGroupConfigType> GroupsConfigMap;

struct sServiceSettingType
{
    bool mConfigurable = false;
    SystemReferentialModule::eSystemUnit mUnit = 0;
    double mResolution = 0.0;
    double mOffset = 0.0;
    double mPrecision = 0.0;
};

// mServices and mSettings are keyed by each element's own id, so when an id repeats, the element
// parsed last is kept.
struct sChannelConfigType
{
    uint16_t mId = 0;
    std::map<uint16_t, sServiceConfigType> mServices;
    std::map<uint16_t, sSettingConfigType> mSettings;
};

// The parser fills either mComposite or mSteps, never both; mAuthenticationType is "none" when the
// document gives no text for it.
struct sCommandConfigType
{
    std::string mAuthenticationType;
    bool mPeriodic = false;
    std::vector<std::string> mComposite;
    std::vector<DictionnaryType> mSteps;
};

// Stored only when at least one of the two lists is non-empty.
struct sAuthentConfigType
{
    std::vector<DictionnaryType> mStepBack;
    std::vector<DictionnaryType> mStepFront;
};

// The content of one fieldbus for one product, stored in
// sProductConfigurationType::mFieldbusContent under the fieldbus name.
struct sFieldbusContentType
{
    std::map<uint16_t, sChannelConfigType> mChannels;
    GroupsConfigMap mGroups;
    std::map<std::string, sAuthentConfigType> mAuthentications;
    std::map<std::string, sCommandConfigType> mCommands;
};

struct sProductConfigurationType
{
    int mId = 0;
    std::string mName;
    std::string mType;
    std::string mIdCardVersion;
    // Names in document order; the parser expects each name to have its own object in the fieldbus
    // section.
    std::list<std::string> mSupportedFieldbus;
    std::map<std::string, sFieldbusContentType> mFieldbusContent;
};

struct sFieldbusConfigurationType
{
    int mId = 0;
    std::string mName;
    DictionnaryType mSettings;
};

struct sVirtualProductConfigurationType
{
    bool mActivated = false;
    int mId = 0;
    std::string mType;
    std::string mActiveComm;
    uint8_t mCommStatus = 0;
    std::map<std::string, DictionnaryType> mCommSettings;
    std::map<std::tuple<int, int>, sServiceSettingType> mServices;
    std::map<std::pair<int, int>, std::string> mSettings;
};

struct sLoggingConfiguration
{
    std::string mLevel;
    std::set<std::string> mModules;
};

struct sBinaryAlarmSettingsType
{
    bool mBinaryValue = false;
    int mDelay = 0;
};

struct sHighOrLowThresholdAlarmSettingsType
{
    double mAlarmThreshold = 0.0;
    double mWarningThreshold = 0.0;
    double mHysteresis = 0.0;
    int mDelay = 0;
};

struct sHighAndLowThresholdAlarmSettingsType
{
    double mAlarmHighThreshold = 0.0;
    double mAlarmLowThreshold = 0.0;
    double mWarningHighThreshold = 0.0;
    double mWarningLowThreshold = 0.0;
    double mHighHysteresis = 0.0;
    double mLowHysteresis = 0.0;
    int mDelay = 0;
};

// Only one member is live at a time. The default member initializer makes mBinary the live, zeroed
// member of a default-constructed union, and writing another member makes that member live
// instead.
union uAlarmSettingsType
{
    sBinaryAlarmSettingsType mBinary = {};
    sHighOrLowThresholdAlarmSettingsType mHighOrLowThreshold;
    sHighAndLowThresholdAlarmSettingsType mHighAndLowThreshold;
};

struct sProcessScopeEventConfigurationType
{
    int mPriority = 0;
    int mProductId = 0;
    std::tuple<int, int> mSystemDataId{0, 0};
    int mAlarmType = 0;
    // The union carries no tag of its own to say which member is live.
    uAlarmSettingsType mAlarmSettings = {};
};

struct sEventConfigurationType
{
    int mId = 0;
    int mType = 0;
    bool mActivated = false;
    int mScope = 0;
    sProcessScopeEventConfigurationType mProcessScopeEvent = {};
};

} // namespace ConfigurationModule

#endif
