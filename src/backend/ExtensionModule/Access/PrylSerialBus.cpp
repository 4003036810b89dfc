#include "ExtensionModule/Access/PrylSerialBus.h"

#include "ExtensionModule/Access/StringConverter.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_EXTENSION_MODULE;
const char* const gscDriverName = "SERIALBUS";
const char* const gscAddressKey = "address";
const char* const gscSettingPeriod = "600";
const char* const gscGroupPriority = "2";
const uint16_t gscGroupThreshold = 3; // more services than this share one block read
const std::chrono::seconds gscWriteAnswerWait(1);

// A whole unsigned decimal number, nothing else, at most aMax.
bool ParseUnsigned(const std::string& arText, uint64_t aMax, uint64_t& arValue)
{
    if (arText.empty() || arText.size() > 20)
    {
        return false;
    }
    uint64_t wValue = 0;
    for (const char wChar : arText)
    {
        if (wChar < '0' || wChar > '9')
        {
            return false;
        }
        const uint64_t wDigit = static_cast<uint64_t>(wChar - '0');
        if (wValue > (aMax - wDigit) / 10)
        {
            return false;
        }
        wValue = wValue * 10 + wDigit;
    }
    arValue = wValue;
    return true;
}

bool ParseUnsigned16(const std::string& arText, uint16_t& arValue)
{
    uint64_t wValue = 0;
    if (!ParseUnsigned(arText, 0xFFFF, wValue))
    {
        return false;
    }
    arValue = static_cast<uint16_t>(wValue);
    return true;
}

// A whole signed decimal number that fits 64 bits.
bool ParseSigned64(const std::string& arText, int64_t& arValue)
{
    const bool wNegative = !arText.empty() && arText[0] == '-';
    uint64_t wMagnitude = 0;
    const uint64_t wLimit = wNegative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                      : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!ParseUnsigned(wNegative ? arText.substr(1) : arText, wLimit, wMagnitude))
    {
        return false;
    }
    arValue = wNegative ? static_cast<int64_t>(0 - wMagnitude) : static_cast<int64_t>(wMagnitude);
    return true;
}

bool ParseDouble(const std::string& arText, double& arValue)
{
    try
    {
        size_t wUsed = 0;
        const double wValue = std::stod(arText, &wUsed);
        while (wUsed < arText.size() && (arText[wUsed] == ' ' || arText[wUsed] == '\t'))
        {
            ++wUsed;
        }
        if (wUsed != arText.size())
        {
            return false;
        }
        arValue = wValue;
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Modbus slave addresses of devices: 1 to 247 (0 is the broadcast).
bool IsSlaveAddress(const std::string& arText)
{
    uint64_t wValue = 0;
    return arText.size() <= 3 && ParseUnsigned(arText, 247, wValue) && wValue >= 1;
}

// Registers a numeric format needs; 0 for a format that is not numeric.
uint16_t NumericWordCount(ConfigurationModule::eValueFormatType aFormat)
{
    switch (aFormat)
    {
    case ConfigurationModule::VALUE_FORMAT_DCHAR:
    case ConfigurationModule::VALUE_FORMAT_U16:
    case ConfigurationModule::VALUE_FORMAT_S16:
    case ConfigurationModule::VALUE_FORMAT_U8:
    case ConfigurationModule::VALUE_FORMAT_S8: return 1;
    case ConfigurationModule::VALUE_FORMAT_U32:
    case ConfigurationModule::VALUE_FORMAT_S32:
    case ConfigurationModule::VALUE_FORMAT_IEE754_32: return 2;
    case ConfigurationModule::VALUE_FORMAT_U64:
    case ConfigurationModule::VALUE_FORMAT_S64:
    case ConfigurationModule::VALUE_FORMAT_IEE754_64: return 4;
    default: return 0;
    }
}

bool IsSignedFormat(ConfigurationModule::eValueFormatType aFormat)
{
    return aFormat == ConfigurationModule::VALUE_FORMAT_S8 || aFormat == ConfigurationModule::VALUE_FORMAT_S16 ||
           aFormat == ConfigurationModule::VALUE_FORMAT_S32 || aFormat == ConfigurationModule::VALUE_FORMAT_S64;
}

// The register bytes a device must hold for the setting to read back as mValue,
// the inverse of the decoding below. False with the reason when it cannot.
bool EncodeSettingValue(const ConfigurationModule::sSettingConfigType& arSetting, std::vector<unsigned char>& arBytes,
                        std::string& arReason)
{
    using namespace ConfigurationModule;
    const size_t wByteCount = 2u * arSetting.mLength;
    if (wByteCount == 0)
    {
        arReason = "no register to write";
        return false;
    }
    if (arSetting.mValueMask > 0)
    {
        arReason = "a masked setting shares its registers";
        return false;
    }
    arBytes.assign(wByteCount, 0);

    if (arSetting.mFormatId == VALUE_FORMAT_STRING)
    {
        if (arSetting.mValue.size() > wByteCount)
        {
            arReason = "text longer than its registers";
            return false;
        }
        std::memcpy(arBytes.data(), arSetting.mValue.data(), arSetting.mValue.size());
        return true;
    }
    if (arSetting.mFormatId == VALUE_FORMAT_VERSION)
    {
        if (wByteCount < 3)
        {
            arReason = "a version needs two registers";
            return false;
        }
        size_t wStart = 0;
        for (size_t wPart = 0; wPart < 3; ++wPart)
        {
            const size_t wEnd = arSetting.mValue.find('.', wStart);
            if ((wPart < 2) == (wEnd == std::string::npos))
            {
                arReason = "a version is three numbers joined by dots";
                return false;
            }
            uint64_t wNumber = 0;
            if (!ParseUnsigned(
                    arSetting.mValue.substr(wStart, wEnd == std::string::npos ? std::string::npos : wEnd - wStart), 255,
                    wNumber))
            {
                arReason = "a version part is a number from 0 to 255";
                return false;
            }
            arBytes[wPart] = static_cast<unsigned char>(wNumber);
            wStart = wEnd + 1;
        }
        return true;
    }

    const uint16_t wWords = NumericWordCount(arSetting.mFormatId);
    if (wWords == 0)
    {
        arReason = "unhandled format " + std::to_string(static_cast<int>(arSetting.mFormatId));
        return false;
    }
    if (arSetting.mLength < wWords)
    {
        arReason = "too few registers for its format";
        return false;
    }
    double wValue = 0.0;
    if (!ParseDouble(arSetting.mValue, wValue) || !std::isfinite(wValue))
    {
        arReason = "not a number";
        return false;
    }
    if (!std::isfinite(arSetting.mResolution) || arSetting.mResolution == 0.0)
    {
        arReason = "no usable resolution";
        return false;
    }
    const double wRaw = wValue / arSetting.mResolution;
    uint64_t wBits = 0;
    switch (arSetting.mFormatId)
    {
    case VALUE_FORMAT_IEE754_32:
    {
        const float wSingle = static_cast<float>(wRaw);
        if (!std::isfinite(wSingle))
        {
            arReason = "out of range of its format";
            return false;
        }
        uint32_t wSingleBits = 0;
        std::memcpy(&wSingleBits, &wSingle, sizeof(wSingleBits));
        wBits = wSingleBits;
        break;
    }
    case VALUE_FORMAT_IEE754_64: std::memcpy(&wBits, &wRaw, sizeof(wBits)); break;
    default:
    {
        const double wRounded = std::round(wRaw);
        double wMin = 0.0;
        double wMax = 0.0; // exclusive
        switch (arSetting.mFormatId)
        {
        case VALUE_FORMAT_U8: wMax = 256.0; break;
        case VALUE_FORMAT_S8:
            wMin = -128.0;
            wMax = 128.0;
            break;
        case VALUE_FORMAT_DCHAR:
        case VALUE_FORMAT_U16: wMax = 65536.0; break;
        case VALUE_FORMAT_S16:
            wMin = -32768.0;
            wMax = 32768.0;
            break;
        case VALUE_FORMAT_U32: wMax = 4294967296.0; break;
        case VALUE_FORMAT_S32:
            wMin = -2147483648.0;
            wMax = 2147483648.0;
            break;
        case VALUE_FORMAT_U64: wMax = 18446744073709551616.0; break;
        default:
            wMin = -9223372036854775808.0;
            wMax = 9223372036854775808.0;
            break;
        }
        if (wRounded < wMin || wRounded >= wMax)
        {
            arReason = "out of range of its format";
            return false;
        }
        wBits = IsSignedFormat(arSetting.mFormatId) ? static_cast<uint64_t>(static_cast<int64_t>(wRounded))
                                                    : static_cast<uint64_t>(wRounded);
        break;
    }
    }
    // Low bits last (registers high word first); wider registers carry the sign.
    const bool wNegative = IsSignedFormat(arSetting.mFormatId) && (wBits >> 63) != 0;
    for (size_t wIndex = 0; wIndex < wByteCount; ++wIndex)
    {
        const size_t wFromEnd = wByteCount - 1 - wIndex;
        arBytes[wIndex] = wFromEnd < 8 ? static_cast<unsigned char>(wBits >> (8 * wFromEnd))
                                       : static_cast<unsigned char>(wNegative ? 0xFF : 0x00);
    }
    return true;
}

std::string RegisterValuesText(const std::vector<unsigned char>& arBytes)
{
    std::string wText;
    for (size_t wIndex = 0; wIndex + 1 < arBytes.size(); wIndex += 2)
    {
        if (!wText.empty())
        {
            wText += ' ';
        }
        wText += std::to_string((static_cast<unsigned int>(arBytes[wIndex]) << 8) | arBytes[wIndex + 1]);
    }
    return wText;
}

std::string Pair(int aChannelId, uint16_t aId)
{
    return " (" + std::to_string(aChannelId) + ", " + std::to_string(aId) + ")";
}

// What the decoding of a service or setting read needs besides its registers, each
// parameter only when configured: register group, mask, not-available value.
void AddDecodingParameters(ModbusContainer* apContainer, int16_t aGroupId, int64_t aValueMask,
                           bool aHasValueNotAvailable, double aValueNotAvailable)
{
    if (aGroupId > 0)
    {
        apContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_GROUP_ID, std::to_string(aGroupId));
    }
    if (aValueMask > 0)
    {
        apContainer->AddRequestParameter(MODBUS_REQ_PARAM_MASK, std::to_string(aValueMask));
    }
    if (aHasValueNotAvailable)
    {
        apContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, std::to_string(aValueNotAvailable));
    }
}
} // namespace

PrylSerialBus::PrylSerialBus(std::string aProductType, tUpdateVirtualProduct aServiceFunction,
                             tUpdateVirtualProduct aSettingFunction)
    : mFieldbusSettings(), mContainerMap(), mContainerMapMutex(), mpFieldbusDriver(),
      mProductType(std::move(aProductType)), mUpdateSystemDatas(std::move(aServiceFunction)),
      mUpdateSettings(std::move(aSettingFunction)), mGroupRequestActive(false), mGroupData(), mRequestCache(),
      mServiceList(), mpMemberInProgress(nullptr), mpSettingWrites(std::make_shared<sOneShotBook>()),
      mTimeSynchroSubscriptions(0)
{
}

PrylSerialBus::~PrylSerialBus()
{
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    CloseSettingWrites();

    const ContainerByRequestIdMapType wSnapshot = mContainerMap;
    for (const auto& wEntry : wSnapshot)
    {
        uint16_t wGroupId = 0;
        const bool wBlockRead = mRequestCache.GetGroupIdFromRequestFBID(wEntry.first, wGroupId);
        if (!RemoveFieldbusRequest(wEntry.first, true))
        {
            // The driver no longer knows it (or is gone): nobody else will free it.
            mContainerMap.erase(wEntry.first);
            FreeContainer(wEntry.second);
        }
        if (wBlockRead)
        {
            RequestIdType wRecord = 0;
            mRequestCache.GetAndRemoveGroupRequest(wGroupId, wRecord);
        }
    }
    // Members, whether their group still had its block read or not.
    for (const uint16_t wGroupId : mServiceList.GetGroupsWithMembers())
    {
        NexoServices::ContainerListType wMembers;
        std::unique_lock<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.GetServicesContainerList(wGroupId, wMembers);
        for (ModbusContainer* wpMember : wMembers)
        {
            mServiceList.RemoveServiceContainer(wGroupId, wpMember);
            mMemberDone.wait(wAnswerLock, [this, wpMember]() { return mpMemberInProgress != wpMember; });
            delete wpMember;
        }
    }
    for (ModbusContainer* wpContainer : mTimeSynchroContainers)
    {
        delete wpContainer;
    }
    mTimeSynchroContainers.clear();
}

// --- Product operations --------------------------------------------------------

bool PrylSerialBus::Initialize(std::weak_ptr<IFieldbusDriver> apDriver, const DictionnaryType& arCommSettings)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "Initialize");
    Log::LogInformationObjectMethod(gscModule, wWhere);
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    const std::shared_ptr<IFieldbusDriver> wpDriver = apDriver.lock();
    if (!wpDriver || wpDriver->GetName() != gscDriverName)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Bad drive provided");
        return false;
    }
    const auto wAddress = arCommSettings.find(gscAddressKey);
    if (wAddress == arCommSettings.end())
    {
        Log::LogErrorMessage(gscModule, wWhere, std::string("Could not find setting '") + gscAddressKey);
        return false;
    }
    if (!IsSlaveAddress(wAddress->second))
    {
        Log::LogErrorMessage(gscModule, wWhere,
                             "Invalid slave address '" + PrintableText(wAddress->second) + "': 1 to 247 expected");
        return false;
    }
    mpFieldbusDriver = apDriver;
    mFieldbusSettings = arCommSettings;
    return true;
}

void PrylSerialBus::InitializeGroupData(GroupsConfigMap& wrGroup)
{
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    if (wrGroup.empty())
    {
        mGroupData.clear();
    }
    else
    {
        for (const auto& wEntry : wrGroup)
        {
            mGroupData.emplace(wEntry.first, wEntry.second);
        }
    }
    mGroupRequestActive = true;
}

bool PrylSerialBus::Update(const DictionnaryType& arCommSettings)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "Update");
    Log::LogInformationObjectMethod(gscModule, wWhere);
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    ReapSettingWrites();
    const auto wAddress = arCommSettings.find(gscAddressKey);
    if (wAddress == arCommSettings.end())
    {
        Log::LogErrorMessage(gscModule, wWhere, std::string("Could not find setting '") + gscAddressKey);
        return false;
    }
    if (!IsSlaveAddress(wAddress->second))
    {
        Log::LogErrorMessage(gscModule, wWhere,
                             "Invalid slave address '" + PrintableText(wAddress->second) + "': 1 to 247 expected");
        return false;
    }
    const std::string wNewAddress = wAddress->second;
    if (wNewAddress != GetSlaveAddress())
    {
        // Members first: a group dissolved below sends them on their own.
        SetMemberSlaveAddress(wNewAddress);
        const ContainerByRequestIdMapType wSnapshot = mContainerMap;
        for (const auto& wEntry : wSnapshot)
        {
            ModbusContainer* wpContainer = wEntry.second;
            const eModbusContainerRequestType wType = wpContainer->GetContainerRequestType();
            uint16_t wBlockGroup = 0;
            uint16_t wSingleGroup = 0;
            RequestIdType wRecord = 0;
            const bool wBlockRead = mRequestCache.GetGroupIdFromRequestFBID(wEntry.first, wBlockGroup);
            if (wBlockRead)
            {
                mRequestCache.GetAndRemoveGroupRequest(wBlockGroup, wRecord);
            }
            const bool wSingle = mRequestCache.GetGroupIdFromSingleRequestFBID(wEntry.first, wSingleGroup);
            if (!RemoveFieldbusRequest(wEntry.first, false))
            {
                if (wBlockRead)
                {
                    mRequestCache.AddGroupRequest(wBlockGroup, wRecord);
                }
                continue;
            }
            wpContainer->SetContainerRequestType(wType);
            wpContainer->SetRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, wNewAddress);
            if (AddFieldbusRequest(wpContainer))
            {
                const RequestIdType wNewId = wpContainer->GetFieldbusRequestId();
                if (wBlockRead)
                {
                    mRequestCache.AddGroupRequest(wBlockGroup, wNewId);
                }
                if (wSingle)
                {
                    mRequestCache.ReplaceSingleRequest(wEntry.first, wNewId);
                }
                continue;
            }
            // Withdrawn but refused at the new slave: nobody holds it any more.
            Log::LogErrorMessage(gscModule, wWhere,
                                 mProductType + " request (" + std::to_string(wEntry.first) +
                                     ") could not be sent to slave " + wNewAddress);
            FreeContainer(wpContainer);
            if (wBlockRead)
            {
                DissolveGroup(wBlockGroup);
            }
            else if (wSingle)
            {
                mRequestCache.RemoveSingleRequest(wEntry.first);
                mServiceList.DecServiceNumber(wSingleGroup);
            }
        }
    }
    mFieldbusSettings = arCommSettings;
    return true;
}

bool PrylSerialBus::AddRequest(uint16_t aChannelId, uint16_t aServiceId,
                               ConfigurationModule::sServiceConfigType aSettings)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddRequest");
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    ReapSettingWrites();
    if (!aSettings.mConfigured)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Settings item(s) missing .");
        return false;
    }
    ModbusContainer* wpContainer = new ModbusContainer(
        static_cast<eModbusContainerRequestType>(aSettings.mType),
        [this](ModbusContainer* apAnswered) { ProcessResponse(apAnswered, CoreModule::ServiceType); });
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress());
    if (aSettings.mAccessConfigured)
    {
        wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(aSettings.mLength));
        wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(aSettings.mAddress));
    }
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_PRIORITY, std::to_string(aSettings.mPriority));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_FORMAT,
                                     std::to_string(static_cast<int>(aSettings.mFormatId)));
    AddDecodingParameters(wpContainer, aSettings.mGroupId, aSettings.mValueMask, aSettings.mHasValueNotAvailable,
                          aSettings.mValueNotAvailable);
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, aSettings.mLittleEndian ? "1" : "0");
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(aSettings.mUnitId);
    wrRaw.SetResolution(aSettings.mResolution);
    wrRaw.SetSystemId(aChannelId, aServiceId);
    wrRaw.SetOffset(aSettings.mOffset);

    if (!AddSingleOrGroupedRequest(wpContainer))
    {
        delete wpContainer;
        return false;
    }
    Log::LogDebugMessage(gscModule, wWhere, mProductType + Pair(aChannelId, aServiceId) + " request added.");
    return true;
}

bool PrylSerialBus::AddRequest(uint16_t aChannelId, uint16_t aSettingId,
                               ConfigurationModule::sSettingConfigType aSettings)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddRequest");
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    ReapSettingWrites();
    if (!aSettings.mConfigured)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Settings item(s) missing.");
        return false;
    }
    if (aSettings.mType == ConfigurationModule::REQUEST_TYPE_WRITE_DATA)
    {
        return AddSettingWrite(aChannelId, aSettingId, aSettings);
    }
    ModbusContainer* wpContainer =
        new ModbusContainer(MODBUS_REQ_DATA_LONG_TIME_READ, [this](ModbusContainer* apAnswered) {
            ProcessResponse(apAnswered, CoreModule::SettingType);
        });
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress());
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(aSettings.mAddress));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, gscSettingPeriod);
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(aSettings.mLength));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_FORMAT,
                                     std::to_string(static_cast<int>(aSettings.mFormatId)));
    AddDecodingParameters(wpContainer, aSettings.mGroupId, aSettings.mValueMask, aSettings.mHasValueNotAvailable,
                          aSettings.mValueNotAvailable);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(1);
    wrRaw.SetResolution(aSettings.mResolution);
    wrRaw.SetSystemId(aChannelId, aSettingId);

    if (!AddSingleOrGroupedRequest(wpContainer))
    {
        delete wpContainer;
        return false;
    }
    Log::LogDebugMessage(gscModule, wWhere, mProductType + Pair(aChannelId, aSettingId) + " request added.");
    return true;
}

bool PrylSerialBus::AddTimeSynchroRequest()
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddTimeSynchroRequest");
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    const std::shared_ptr<IFieldbusDriver> wpDriver = mpFieldbusDriver.lock();
    if (!wpDriver)
    {
        Log::LogErrorMessage(gscModule, wWhere, "No connected fieldbus driver.");
        return false;
    }
    ModbusContainer* wpContainer =
        new ModbusContainer(MODBUS_REQ_BROADCAST_TIME_SYNC, [this](ModbusContainer* apAnswered) {
            ProcessResponse(apAnswered, CoreModule::ServiceType);
        });
    // The driver counts every subscription it is handed, accepted or not.
    ++mTimeSynchroSubscriptions;
    if (wpDriver->Request(wpContainer) != NO_ERROR)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Request failed.");
        delete wpContainer;
        return false;
    }
    // The driver may keep it (first subscriber) while the broadcast runs; it never
    // answers it, and it goes with this layer.
    mTimeSynchroContainers.push_back(wpContainer);
    return true;
}

bool PrylSerialBus::RemoveRequest(int aChannelId, uint16_t aServiceId)
{
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    ReapSettingWrites();
    return RemoveSingleOrGroupedRequest(aChannelId, aServiceId);
}

bool PrylSerialBus::RemoveTimeSynchroRequest()
{
    const std::string wWhere = LoggingModule::LogLabel(this, "RemoveTimeSynchroRequest");
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    // Another product's subscription is not ours to end (a prototype never has one).
    if (mTimeSynchroSubscriptions == 0)
    {
        Log::LogDebugMessage(gscModule, wWhere, mProductType + " has no time synchronisation to withdraw");
        return false;
    }
    const std::shared_ptr<IFieldbusDriver> wpDriver = mpFieldbusDriver.lock();
    if (!wpDriver)
    {
        Log::LogErrorMessage(gscModule, wWhere, "No connected fieldbus driver.");
        return false;
    }
    --mTimeSynchroSubscriptions;
    ModbusContainer wContainer(MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC, [this](ModbusContainer* apAnswered) {
        ProcessResponse(apAnswered, CoreModule::ServiceType);
    });
    if (wpDriver->Request(&wContainer) != NO_ERROR)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Request failed.");
        return false;
    }
    return true;
}

// --- Placement and withdrawal (mContainerMapMutex held) ----------------------------

bool PrylSerialBus::AddSingleOrGroupedRequest(ModbusContainer* apContainer)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddSingleOrGroupedRequest");
    const eModbusContainerRequestType wType = apContainer->GetContainerRequestType();
    std::string wGroupText;
    uint16_t wGroupId = 0;
    const bool wGrouped = mGroupRequestActive &&
                          (wType == MODBUS_REQ_DATA_CYCLIC_READ || wType == MODBUS_REQ_DATA_LONG_TIME_READ) &&
                          apContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_GROUP_ID, wGroupText) &&
                          ParseUnsigned16(wGroupText, wGroupId);
    if (!wGrouped)
    {
        return AddFieldbusRequest(apContainer);
    }

    mServiceList.IncServiceNumber(wGroupId);
    const uint16_t wCount = mServiceList.GetServicesNumber(wGroupId);
    if (wCount > gscGroupThreshold && mRequestCache.IsGroupRequestExist(wGroupId))
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.SetServiceContainer(wGroupId, apContainer);
        return true;
    }
    const bool wHasRange = mGroupData.count(wGroupId) != 0;
    if (wCount > gscGroupThreshold && !wHasRange)
    {
        // Read on its own rather than not at all.
        Log::LogErrorMessage(gscModule, wWhere, "No configuration found for group " + std::to_string(wGroupId));
    }
    if (wCount <= gscGroupThreshold || !wHasRange)
    {
        if (!AddFieldbusRequest(apContainer))
        {
            mServiceList.DecServiceNumber(wGroupId);
            return false;
        }
        const RequestIdType wId = apContainer->GetFieldbusRequestId();
        Log::LogDebugMessage(gscModule, wWhere, mProductType + " single request added (" + std::to_string(wId) + ")");
        mRequestCache.AddSingleRequest(wGroupId, wId);
        return true;
    }

    // The group's fourth service: its single requests become members of one block read.
    std::list<RequestIdType> wStillSingle;
    RequestIdType wId = 0;
    while (mRequestCache.GetAndRemoveFrontListRequest(wGroupId, wId))
    {
        Log::LogDebugMessage(gscModule, wWhere,
                             "Remove group request of GID: " + std::to_string(wGroupId) +
                                 " and FBID: " + std::to_string(wId));
        const auto wFound = mContainerMap.find(wId);
        if (wFound == mContainerMap.end())
        {
            continue;
        }
        ModbusContainer* wpSingle = wFound->second;
        const eModbusContainerRequestType wSingleType = wpSingle->GetContainerRequestType();
        if (RemoveFieldbusRequest(wId, false))
        {
            wpSingle->SetContainerRequestType(wSingleType);
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            mServiceList.SetServiceContainer(wGroupId, wpSingle);
        }
        else
        {
            wStillSingle.push_back(wId);
        }
    }
    for (auto wKept = wStillSingle.rbegin(); wKept != wStillSingle.rend(); ++wKept)
    {
        mRequestCache.AddSingleRequest(wGroupId, *wKept);
    }
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.SetServiceContainer(wGroupId, apContainer);
    }
    ModbusContainer* wpBlockRead = CreateGroupRequest(wGroupId, apContainer);
    if (AddFieldbusRequest(wpBlockRead))
    {
        mRequestCache.AddGroupRequest(wGroupId, wpBlockRead->GetFieldbusRequestId());
        return true;
    }
    // Refused: back to what it was, without the new service.
    Log::LogDebugMessage(gscModule, wWhere,
                         mProductType + "group request (" + std::to_string(wGroupId) + ") can not be added");
    FreeContainer(wpBlockRead);
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.RemoveServiceContainer(wGroupId, apContainer);
    }
    mServiceList.DecServiceNumber(wGroupId);
    DissolveGroup(wGroupId);
    return false;
}

ModbusContainer* PrylSerialBus::CreateGroupRequest(uint16_t aGroupId, ModbusContainer* apCreator)
{
    const ConfigurationModule::sGroupConfigType& wrRange = mGroupData[aGroupId];
    const eModbusContainerRequestType wType = apCreator->GetContainerRequestType();
    ModbusContainer* wpBlockRead =
        new ModbusContainer(wType, [this](ModbusContainer* apAnswered) { ProcessGroupedResponse(apAnswered); });
    wpBlockRead->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress());
    wpBlockRead->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(wrRange.mAddress));
    wpBlockRead->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(wrRange.mLength));
    wpBlockRead->AddRequestParameter(MODBUS_REQ_PARAM_DATA_PRIORITY, gscGroupPriority);
    std::string wPeriod;
    if (wType == MODBUS_REQ_DATA_LONG_TIME_READ &&
        apCreator->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, wPeriod))
    {
        wpBlockRead->AddRequestParameter(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, wPeriod);
    }
    // Known to the answer path before the driver can answer it.
    std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
    mBlockReads[wpBlockRead] = aGroupId;
    return wpBlockRead;
}

bool PrylSerialBus::DissolveGroup(uint16_t aGroupId)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "RemoveSingleOrGroupedRequest");
    NexoServices::ContainerListType wMembers;
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.GetServicesContainerList(aGroupId, wMembers);
    }
    for (ModbusContainer* wpMember : wMembers)
    {
        {
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            mServiceList.RemoveServiceContainer(aGroupId, wpMember);
        }
        if (AddFieldbusRequest(wpMember))
        {
            const RequestIdType wId = wpMember->GetFieldbusRequestId();
            Log::LogDebugMessage(gscModule, wWhere,
                                 mProductType + " single request added (" + std::to_string(wId) + ")");
            mRequestCache.AddSingleRequest(aGroupId, wId);
        }
        else
        {
            // Stays a member of a group without block read: removed or freed later.
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            mServiceList.SetServiceContainer(aGroupId, wpMember);
        }
    }
    return !wMembers.empty();
}

bool PrylSerialBus::RemoveSingleOrGroupedRequest(int aChannelId, uint16_t aServiceId)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "RemoveSingleOrGroupedRequest");
    RequestIdType wId = 0;
    if (GetContainerId(aChannelId, aServiceId, wId))
    {
        uint16_t wGroupId = 0;
        if (mRequestCache.GetGroupIdFromSingleRequestFBID(wId, wGroupId))
        {
            mServiceList.DecServiceNumber(wGroupId);
        }
        RemoveFieldbusRequest(wId, true);
        mRequestCache.RemoveSingleRequest(wId);
        Log::LogDebugMessage(gscModule, wWhere, mProductType + Pair(aChannelId, aServiceId) + " request removed.");
        return true;
    }

    uint16_t wGroupId = 0;
    ModbusContainer* wpLeaving = nullptr;
    {
        std::unique_lock<std::mutex> wAnswerLock(mAnswerMutex);
        if (aChannelId >= 0 && aChannelId <= 0xFFFF &&
            mServiceList.FindService(static_cast<uint16_t>(aChannelId), aServiceId, wGroupId, wpLeaving))
        {
            mServiceList.RemoveServiceContainer(wGroupId, wpLeaving);
            mServiceList.DecServiceNumber(wGroupId);
            // Out of the list, so no later answer reaches it; let a running one end.
            mMemberDone.wait(wAnswerLock, [this, wpLeaving]() { return mpMemberInProgress != wpLeaving; });
        }
    }
    if (wpLeaving == nullptr)
    {
        Log::LogWarnMessage(gscModule, wWhere,
                            mProductType + Pair(aChannelId, aServiceId) + " request not found to remove it ");
        return false;
    }

    bool wResult = false;
    RequestIdType wBlockId = 0;
    if (mServiceList.GetServicesNumber(wGroupId) <= gscGroupThreshold &&
        mRequestCache.GetAndRemoveGroupRequest(wGroupId, wBlockId))
    {
        if (RemoveFieldbusRequest(wBlockId, true))
        {
            wResult = DissolveGroup(wGroupId);
        }
        else
        {
            // Still lent to the driver: it keeps serving the others.
            mRequestCache.AddGroupRequest(wGroupId, wBlockId);
        }
    }
    delete wpLeaving;
    return wResult;
}

bool PrylSerialBus::GetContainerId(int aChannelId, uint16_t aServiceId, RequestIdType& arRequestId)
{
    for (const auto& wEntry : mContainerMap)
    {
        uint16_t wGroupId = 0;
        if (mRequestCache.GetGroupIdFromRequestFBID(wEntry.first, wGroupId))
        {
            continue; // a block read stands for no service of its own
        }
        const CoreModule::RawData& wrRaw = wEntry.second->GetTheContainerRawData();
        if (wrRaw.GetChannel() == aChannelId && wrRaw.GetIdentifier() == aServiceId)
        {
            arRequestId = wEntry.first;
            return true;
        }
    }
    return false;
}

bool PrylSerialBus::AddFieldbusRequest(ModbusContainer* apContainer)
{
    if (!SendRequest(apContainer))
    {
        Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, "AddFieldbusRequest"),
                             "Fail to add fielbus request (ReqId) : " +
                                 std::to_string(apContainer->GetFieldbusRequestId()));
        return false;
    }
    mContainerMap[apContainer->GetFieldbusRequestId()] = apContainer;
    return true;
}

bool PrylSerialBus::RemoveFieldbusRequest(RequestIdType aRequestId, bool aDelete)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "RemoveFieldbusRequest");
    const auto wFound = mContainerMap.find(aRequestId);
    if (wFound == mContainerMap.end())
    {
        Log::LogErrorMessage(gscModule, wWhere, "No request is active.");
        return false;
    }
    ModbusContainer* wpContainer = wFound->second;
    const eModbusContainerRequestType wType = wpContainer->GetContainerRequestType();
    wpContainer->SetContainerRequestType(MODBUS_REQ_REMOVE);
    if (!SendRequest(wpContainer))
    {
        wpContainer->SetContainerRequestType(wType);
        return false;
    }
    // Accepted: no answer of it runs or waits any more.
    mContainerMap.erase(wFound);
    if (aDelete)
    {
        FreeContainer(wpContainer);
        Log::LogDebugMessage(gscModule, wWhere, "Delete ModbusContainer");
    }
    return true;
}

bool PrylSerialBus::SendRequest(ModbusContainer* apContainer)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "SendRequest");
    const std::shared_ptr<IFieldbusDriver> wpDriver = mpFieldbusDriver.lock();
    if (!wpDriver)
    {
        Log::LogErrorMessage(gscModule, wWhere, "No connected fieldbus driver.");
        return false;
    }
    if (wpDriver->Request(apContainer) != NO_ERROR)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Request failed.");
        return false;
    }
    return true;
}

void PrylSerialBus::FreeContainer(ModbusContainer* apContainer)
{
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        mBlockReads.erase(apContainer);
    }
    delete apContainer;
}

void PrylSerialBus::SetMemberSlaveAddress(const std::string& arAddress)
{
    std::unique_lock<std::mutex> wAnswerLock(mAnswerMutex);
    for (const uint16_t wGroupId : mServiceList.GetGroupsWithMembers())
    {
        NexoServices::ContainerListType wMembers;
        mServiceList.GetServicesContainerList(wGroupId, wMembers);
        for (ModbusContainer* wpMember : wMembers)
        {
            mMemberDone.wait(wAnswerLock, [this, wpMember]() { return mpMemberInProgress != wpMember; });
            wpMember->SetRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, arAddress);
        }
    }
}

std::string PrylSerialBus::GetSlaveAddress() const
{
    const auto wFound = mFieldbusSettings.find(gscAddressKey);
    return wFound == mFieldbusSettings.end() ? std::string() : wFound->second;
}

// --- Setting writes --------------------------------------------------------------

bool PrylSerialBus::AddSettingWrite(uint16_t aChannelId, uint16_t aSettingId,
                                    const ConfigurationModule::sSettingConfigType& arSetting)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddRequest");
    UndecodedRawDataType wWritten;
    std::string wReason;
    if (!EncodeSettingValue(arSetting, wWritten, wReason))
    {
        Log::LogErrorMessage(gscModule, wWhere,
                             mProductType + Pair(aChannelId, aSettingId) + " value '" +
                                 PrintableText(arSetting.mValue) + "' can not be written: " + wReason);
        return false;
    }
    const std::shared_ptr<sOneShotBook> wpBook = mpSettingWrites;
    ModbusContainer* wpContainer =
        new ModbusContainer(MODBUS_REQ_DATA_INSTANTANEOUS_WRITE, [this, wpBook, wWritten](ModbusContainer* apAnswered) {
            ProcessWriteResponse(this, wpBook, apAnswered, wWritten);
        });
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress());
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(arSetting.mAddress));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(arSetting.mLength));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_FORMAT,
                                     std::to_string(static_cast<int>(arSetting.mFormatId)));
    wpContainer->AddRequestParameter(MODBUS_REQ_PARAM_DATA_VALUE, RegisterValuesText(wWritten));
    // A write is never grouped, and a masked setting is refused above.
    AddDecodingParameters(wpContainer, -1, 0, arSetting.mHasValueNotAvailable, arSetting.mValueNotAvailable);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(1);
    wrRaw.SetResolution(arSetting.mResolution);
    wrRaw.SetSystemId(aChannelId, aSettingId);
    {
        std::lock_guard<std::mutex> wBookLock(wpBook->mMutex);
        wpBook->mContainers[wpContainer] = false;
    }
    if (!SendRequest(wpContainer))
    {
        {
            std::lock_guard<std::mutex> wBookLock(wpBook->mMutex);
            wpBook->mContainers.erase(wpContainer);
        }
        delete wpContainer;
        return false;
    }
    Log::LogDebugMessage(gscModule, wWhere, mProductType + Pair(aChannelId, aSettingId) + " setting write sent.");
    return true;
}

// Fieldbus server thread. The container may be freed as soon as it is marked as
// answered, so nothing of it (nor of its callback) is used after that; once the
// book is closed the layer may be gone, and only the book is used.
void PrylSerialBus::ProcessWriteResponse(PrylSerialBus* apLayer, std::shared_ptr<sOneShotBook> apBook,
                                         ModbusContainer* apContainer, const UndecodedRawDataType& arWritten)
{
    bool wReport = false;
    {
        std::lock_guard<std::mutex> wBookLock(apBook->mMutex);
        if (!apBook->mClosed)
        {
            apBook->mpInProgress = apContainer;
            wReport = true;
        }
    }
    if (wReport)
    {
        // Confirmed with what the registers now hold, decoded as a read would be.
        if (apContainer->GetRequestError() == NO_ERROR)
        {
            apContainer->SetResults(arWritten);
        }
        apLayer->ProcessResponse(apContainer, CoreModule::SettingType);
    }
    std::lock_guard<std::mutex> wBookLock(apBook->mMutex);
    if (wReport)
    {
        apBook->mpInProgress = nullptr;
    }
    const auto wFound = apBook->mContainers.find(apContainer);
    if (wFound != apBook->mContainers.end())
    {
        wFound->second = true;
    }
    apBook->mChanged.notify_all();
}

void PrylSerialBus::ReapSettingWrites()
{
    std::list<ModbusContainer*> wAnswered;
    {
        std::lock_guard<std::mutex> wBookLock(mpSettingWrites->mMutex);
        for (auto wEntry = mpSettingWrites->mContainers.begin(); wEntry != mpSettingWrites->mContainers.end();)
        {
            if (wEntry->second)
            {
                wAnswered.push_back(wEntry->first);
                wEntry = mpSettingWrites->mContainers.erase(wEntry);
            }
            else
            {
                ++wEntry;
            }
        }
    }
    for (ModbusContainer* wpContainer : wAnswered)
    {
        delete wpContainer;
    }
}

void PrylSerialBus::CloseSettingWrites()
{
    std::list<ModbusContainer*> wPending;
    {
        std::unique_lock<std::mutex> wBookLock(mpSettingWrites->mMutex);
        mpSettingWrites->mClosed = true;
        mpSettingWrites->mChanged.wait(wBookLock, [this]() { return mpSettingWrites->mpInProgress == nullptr; });
        for (const auto& wEntry : mpSettingWrites->mContainers)
        {
            if (!wEntry.second)
            {
                wPending.push_back(wEntry.first);
            }
        }
    }
    ReapSettingWrites();
    const std::shared_ptr<IFieldbusDriver> wpDriver = mpFieldbusDriver.lock();
    for (ModbusContainer* wpContainer : wPending)
    {
        wpContainer->SetContainerRequestType(MODBUS_REQ_REMOVE);
        if (!wpDriver || wpDriver->Request(wpContainer) != NO_ERROR)
        {
            // Already answered by the driver: its callback is on its way.
            std::unique_lock<std::mutex> wBookLock(mpSettingWrites->mMutex);
            if (!mpSettingWrites->mChanged.wait_for(wBookLock, gscWriteAnswerWait, [this, wpContainer]() {
                    return mpSettingWrites->mContainers[wpContainer];
                }))
            {
                // Left to its callback, which no longer reaches this layer.
                Log::LogWarnMessage(gscModule, LoggingModule::LogLabel(this, "CloseSettingWrites"),
                                    mProductType + " setting write still in flight is left behind");
                continue;
            }
        }
        {
            std::lock_guard<std::mutex> wBookLock(mpSettingWrites->mMutex);
            mpSettingWrites->mContainers.erase(wpContainer);
        }
        delete wpContainer;
    }
}

// --- Decoding (fieldbus server thread) --------------------------------------------

void PrylSerialBus::ProcessResponse(IContainer* apContainer, CoreModule::eSystemDataType aType)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "ProcessResponse");
    ModbusContainer* wpContainer = apContainer == nullptr ? nullptr : dynamic_cast<ModbusContainer*>(apContainer);
    if (wpContainer == nullptr)
    {
        Log::LogErrorMessage(gscModule, wWhere, "Unknown container.");
        return;
    }
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_ERROR);
    wrRaw.SetValue(0.0);
    wrRaw.SetValue(std::string());

    const eFieldbusErrorType wError = wpContainer->GetRequestError();
    if (wError == TIMEOUT_ERROR)
    {
        wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_TIMEOUT);
    }
    else if (wError == NO_ERROR)
    {
        bool wConverted = true;
        std::string wText;
        double wNotAvailable = std::numeric_limits<double>::quiet_NaN();
        int64_t wFormat = ConfigurationModule::VALUE_FORMAT_U16;
        uint16_t wWordCount = 1;
        int64_t wMask = 0;
        if (wpContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, wText))
        {
            wConverted = ParseDouble(wText, wNotAvailable) && wConverted;
        }
        if (wpContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_FORMAT, wText))
        {
            wConverted = ParseSigned64(wText, wFormat) && wConverted;
        }
        if (wpContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_LENGTH, wText))
        {
            wConverted = ParseUnsigned16(wText, wWordCount) && wConverted;
        }
        if (wpContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_MASK, wText))
        {
            wConverted = ParseSigned64(wText, wMask) && wConverted;
        }
        const ConfigurationModule::eValueFormatType wFormatId =
            (wFormat < 0 || wFormat > std::numeric_limits<int32_t>::max())
                ? ConfigurationModule::VALUE_FORMAT_UNKNOWN
                : static_cast<ConfigurationModule::eValueFormatType>(wFormat);
        const UndecodedRawDataType& wrBytes = wrRaw.GetRawBytes();

        if (wConverted && (wFormatId == ConfigurationModule::VALUE_FORMAT_STRING ||
                           wFormatId == ConfigurationModule::VALUE_FORMAT_VERSION))
        {
            std::string wValue;
            wConverted = SetRawValueFromItsFormat(wrBytes, wFormatId, wWordCount, wValue);
            if (wConverted)
            {
                wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
                wrRaw.SetValue(wValue);
            }
        }
        else if (wConverted)
        {
            uint64_t wRegisters = 0;
            double wValue = 0.0;
            wConverted =
                ConvertRawData(wrBytes, wWordCount, wRegisters) && CheckWordCountForFormat(wFormatId, wWordCount);
            if (wConverted)
            {
                if (wMask != 0)
                {
                    wRegisters &= static_cast<uint64_t>(wMask);
                }
                wConverted = SetRawValueFromItsFormat(wRegisters, wFormatId, wValue);
            }
            if (wConverted)
            {
                if (std::isnan(wValue) || wValue == wNotAvailable || (std::isinf(wValue) && std::isinf(wNotAvailable)))
                {
                    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_NOT_AVAILABLE);
                    wrRaw.SetValue(wValue);
                }
                else
                {
                    wrRaw.SetStatus(CoreModule::RAWDATA_STATUS_VALID);
                    wrRaw.SetValue(wValue * wrRaw.GetResolution());
                }
            }
        }
        if (!wConverted)
        {
            Log::LogWarnMessage(gscModule, wWhere,
                                mProductType + " data not updated due to bad conversion" +
                                    Pair(wrRaw.GetChannel(), wrRaw.GetIdentifier()));
        }
    }

    const tUpdateVirtualProduct& wrCallback = aType == CoreModule::ServiceType ? mUpdateSystemDatas : mUpdateSettings;
    if (wrCallback)
    {
        wrCallback(wrRaw);
    }
}

void PrylSerialBus::ProcessGroupedResponse(IContainer* apContainer)
{
    ModbusContainer* wpBlockRead = apContainer == nullptr ? nullptr : dynamic_cast<ModbusContainer*>(apContainer);
    if (wpBlockRead == nullptr)
    {
        return;
    }
    uint16_t wGroupId = 0;
    NexoServices::ContainerListType wMembers;
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        const auto wFound = mBlockReads.find(wpBlockRead);
        if (wFound == mBlockReads.end())
        {
            return;
        }
        wGroupId = wFound->second;
        if (!mServiceList.GetServicesContainerList(wGroupId, wMembers))
        {
            return;
        }
    }
    const eFieldbusErrorType wError = wpBlockRead->GetRequestError();
    for (ModbusContainer* wpMember : wMembers)
    {
        {
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            // Gone meanwhile (withdrawn, maybe freed): skip it.
            if (!mServiceList.IsServiceContainer(wGroupId, wpMember))
            {
                continue;
            }
            mpMemberInProgress = wpMember;
        }
        wpMember->SetRequestError(wError);
        if (wError == NO_ERROR)
        {
            UndecodedRawDataType wBytes;
            GetIndividualDataFromGroupedRequest(wpBlockRead, wpMember, wBytes);
            wpMember->SetResults(wBytes);
        }
        wpMember->ResultCallback();
        {
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            mpMemberInProgress = nullptr;
        }
        mMemberDone.notify_all();
    }
}

void PrylSerialBus::GetIndividualDataFromGroupedRequest(ModbusContainer* apGroupedContainer,
                                                        ModbusContainer* apSingleContainer,
                                                        UndecodedRawDataType& arData)
{
    if (apGroupedContainer == nullptr || apSingleContainer == nullptr)
    {
        return;
    }
    std::string wText;
    uint16_t wGroupAddress = 0;
    uint16_t wGroupLength = 0;
    uint16_t wAddress = 0;
    uint16_t wLength = 0;
    if (!apGroupedContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_ADDRESS, wText) ||
        !ParseUnsigned16(wText, wGroupAddress) ||
        !apGroupedContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_LENGTH, wText) ||
        !ParseUnsigned16(wText, wGroupLength) ||
        !apSingleContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_ADDRESS, wText) ||
        !ParseUnsigned16(wText, wAddress) ||
        !apSingleContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_LENGTH, wText) ||
        !ParseUnsigned16(wText, wLength))
    {
        return;
    }
    const uint32_t wGroupEnd = static_cast<uint32_t>(wGroupAddress) + wGroupLength;
    const uint32_t wEnd = static_cast<uint32_t>(wAddress) + wLength;
    if (wAddress < wGroupAddress || wEnd > wGroupEnd)
    {
        return;
    }
    const UndecodedRawDataType& wrGroupBytes = apGroupedContainer->GetTheContainerRawData().GetRawBytes();
    if (wrGroupBytes.size() != 2u * wGroupLength)
    {
        return;
    }
    const size_t wStart = 2u * (wAddress - wGroupAddress);
    arData.insert(arData.end(), wrGroupBytes.begin() + wStart, wrGroupBytes.begin() + wStart + 2u * wLength);
}

bool PrylSerialBus::ConvertRawData(const UndecodedRawDataType& arRawData, uint16_t aExpectedWordCount, uint64_t& aValue)
{
    if (arRawData.size() != 2u * aExpectedWordCount)
    {
        Log::LogErrorMessage(
            gscModule, LoggingModule::LogLabel(this, "ConvertRawData"),
            "Format ID and data size are not consistent. Expected (byte) : " + std::to_string(2u * aExpectedWordCount) +
                "Real : " + std::to_string(arRawData.size()));
        return false;
    }
    uint64_t wValue = 0;
    const size_t wFirst = arRawData.size() > 8 ? arRawData.size() - 8 : 0;
    for (size_t wIndex = wFirst; wIndex < arRawData.size(); ++wIndex)
    {
        wValue = (wValue << 8) | arRawData[wIndex];
    }
    aValue = wValue;
    return true;
}

// A numeric value needs all the registers of its format: from fewer the low
// bits would give a wrong number (a sign or an exponent missing).
bool PrylSerialBus::CheckWordCountForFormat(ConfigurationModule::eValueFormatType aFormat, uint16_t aWordCount)
{
    const uint16_t wNeeded = NumericWordCount(aFormat);
    if (aWordCount >= wNeeded)
    {
        return true;
    }
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "CheckWordCountForFormat"),
                         "Format ID and data size are not consistent. Expected (byte) : " +
                             std::to_string(2u * wNeeded) + "Real : " + std::to_string(2u * aWordCount));
    return false;
}

bool PrylSerialBus::SetRawValueFromItsFormat(const uint64_t& arRawValue, ConfigurationModule::eValueFormatType aFormat,
                                             double& arValue)
{
    using namespace ConfigurationModule;
    switch (aFormat)
    {
    case VALUE_FORMAT_DCHAR:
    case VALUE_FORMAT_U16: arValue = static_cast<double>(static_cast<uint16_t>(arRawValue & 0xFFFFu)); return true;
    case VALUE_FORMAT_S16:
        arValue = static_cast<double>(static_cast<int16_t>(static_cast<uint16_t>(arRawValue & 0xFFFFu)));
        return true;
    case VALUE_FORMAT_U32: arValue = static_cast<double>(static_cast<uint32_t>(arRawValue & 0xFFFFFFFFu)); return true;
    case VALUE_FORMAT_S32:
        arValue = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(arRawValue & 0xFFFFFFFFu)));
        return true;
    case VALUE_FORMAT_U64: arValue = static_cast<double>(arRawValue); return true;
    case VALUE_FORMAT_S64: arValue = static_cast<double>(static_cast<int64_t>(arRawValue)); return true;
    case VALUE_FORMAT_IEE754_32: arValue = ConvertIEE32Format(arRawValue); return true;
    case VALUE_FORMAT_IEE754_64: arValue = ConvertIEE64Format(arRawValue); return true;
    case VALUE_FORMAT_U8: arValue = static_cast<double>(static_cast<uint8_t>(arRawValue & 0xFFu)); return true;
    case VALUE_FORMAT_S8:
        arValue = static_cast<double>(static_cast<int8_t>(static_cast<uint8_t>(arRawValue & 0xFFu)));
        return true;
    default:
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "SetRawValueFromItsFormat"),
                             "Unhandled format ID ." + std::to_string(static_cast<int>(aFormat)));
        return false;
    }
}

bool PrylSerialBus::SetRawValueFromItsFormat(const UndecodedRawDataType& arRawData,
                                             ConfigurationModule::eValueFormatType aFormat, uint16_t aExpectedWordCount,
                                             std::string& arValue)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "SetRawValueFromItsFormat");
    if (arRawData.size() != 2u * aExpectedWordCount)
    {
        Log::LogErrorMessage(
            gscModule, wWhere,
            "Format ID and data size are not consistent. Expected (byte) : " + std::to_string(2u * aExpectedWordCount) +
                "Real : " + std::to_string(arRawData.size()));
        return false;
    }
    if (aFormat == ConfigurationModule::VALUE_FORMAT_STRING)
    {
        std::string wText;
        for (const unsigned char wByte : arRawData)
        {
            if (wByte != 0)
            {
                wText.push_back(static_cast<char>(wByte));
            }
        }
        arValue = StringConverter::ConvertToUtf8(wText);
        return true;
    }
    if (aFormat == ConfigurationModule::VALUE_FORMAT_VERSION)
    {
        if (arRawData.size() < 3)
        {
            Log::LogErrorMessage(gscModule, wWhere,
                                 "Format ID and data size are not consistent. Expected (byte) : 3Real : " +
                                     std::to_string(arRawData.size()));
            return false;
        }
        arValue =
            std::to_string(arRawData[0]) + "." + std::to_string(arRawData[1]) + "." + std::to_string(arRawData[2]);
        return true;
    }
    Log::LogErrorMessage(gscModule, wWhere, "Unhandled format ID ." + std::to_string(static_cast<int>(aFormat)));
    return false;
}

double PrylSerialBus::ConvertIEE32Format(uint64_t aValue)
{
    const uint32_t wBits = static_cast<uint32_t>(aValue & 0xFFFFFFFFu);
    float wSingle = 0.0f;
    std::memcpy(&wSingle, &wBits, sizeof(wSingle));
    return static_cast<double>(wSingle);
}

double PrylSerialBus::ConvertIEE64Format(uint64_t aValue)
{
    sIEEFDouble wValue;
    wValue.mIntValue = aValue;
    double wDouble = 0.0;
    std::memcpy(&wDouble, &wValue.mIntValue, sizeof(wDouble));
    return wDouble;
}

} // namespace ExtensionModule
