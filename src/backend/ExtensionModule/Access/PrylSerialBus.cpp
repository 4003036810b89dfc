/*
 * Connects one Modbus product's configured services and settings to a fieldbus driver, and decodes
 * the answers into raw data for two update callbacks. A grouped read is sent on its own until its
 * group counts more than three services and has a configured register range. After that, one block
 * read serves the group, and its answer is cut into each member container in turn.
 * mContainerMapMutex serialises the product operations. mAnswerMutex guards the member lists,
 * mBlockReads and mpMemberInProgress, which the fieldbus server thread also uses, and mMemberDone
 * lets a withdrawal wait for a member answer that is still running. Setting writes are one-shot
 * requests recorded in a shared book that can outlive the layer.
 */
#include "ExtensionModule/Access/PrylSerialBus.h"

#include "ExtensionModule/Access/RegisterCodec.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <chrono>
#include <utility>

namespace ExtensionModule
{

namespace
{
typedef LoggingModule::LoggerManager Log;
typedef ModbusContainer::RequestParameterMapType Parameters;
const LoggingModule::LoggerManager::eLogModuleType gscModule = LoggingModule::LoggerManager::LOG_EXTENSION_MODULE;
// Initialize accepts only a driver whose GetName returns this text.
const char* const gscDriverName = "SERIALBUS";
const char* const gscAddressKey = "address";
// Setting reads are repeated with this period in seconds, passed as text like every request
// parameter.
const char* const gscSettingPeriod = "600";
// Every block read is sent with this priority, whatever its members asked for.
const char* const gscGroupPriority = "2";
const uint16_t gscGroupThreshold = 3;      // more services than this share one block read
const std::size_t gscMembersReserved = 16; // room for the members of a block read's answer
// Bounds how long CloseSettingWrites waits for the callback of a write the driver would not
// withdraw.
const std::chrono::seconds gscWriteAnswerWait(1);

// Modbus slave addresses of devices: 1 to 247 (0 is the broadcast).
bool IsSlaveAddress(const std::string& arText)
{
    uint64_t wValue = 0;
    // The length test rejects texts longer than three characters, such as "0012", before they are
    // parsed. The last test rejects 0.
    return arText.size() <= 3 && RegisterCodec::ReadUnsigned(arText, 247, wValue) && wValue >= 1;
}

std::string Pair(int aChannelId, uint16_t aId)
{
    // For example, Pair(3, 17) gives " (3, 17)".
    return " (" + std::to_string(aChannelId) + ", " + std::to_string(aId) + ")";
}

// What the decoding of a service or setting read needs besides its registers, each
// parameter only when configured: register group, mask, not-available value.
void AddDecodingParameters(Parameters& arParameters, int16_t aGroupId, int64_t aValueMask, bool aHasValueNotAvailable,
                           double aValueNotAvailable)
{
    // A group id of 0 or below, such as the -1 of a write, adds no group parameter, so
    // AddSingleOrGroupedRequest never groups that request.
    if (aGroupId > 0)
    {
        arParameters.emplace(MODBUS_REQ_PARAM_DATA_GROUP_ID, std::to_string(aGroupId));
    }
    if (aValueMask > 0)
    {
        arParameters.emplace(MODBUS_REQ_PARAM_MASK, std::to_string(aValueMask));
    }
    if (aHasValueNotAvailable)
    {
        // std::to_string on a double prints six decimals, so 65535 becomes "65535.000000".
        arParameters.emplace(MODBUS_REQ_PARAM_DATA_VALUE_IF_NOT_AVAIL, std::to_string(aValueNotAvailable));
    }
}
} // namespace

// A request container made by this layer. Its decoding parameters are read once,
// when it is made, not on every answer; only its slave address changes later.
class PrylSerialBus::LayerContainer : public ModbusContainer
{
public:
    LayerContainer(eModbusContainerRequestType aType, ResultProcessingCallback aCallback,
                   const Parameters& arParameters)
        : ModbusContainer(aType, std::move(aCallback)), mDecoding(RegisterCodec::ReadDecoding(arParameters))
    {
        for (const auto& wParameter : arParameters)
        {
            AddRequestParameter(wParameter.first, wParameter.second);
        }
    }

    const RegisterCodec::sDecoding mDecoding;
};

// The write book is shared from the start so that write callbacks can hold it after the layer is
// gone.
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
    // The map lock is held for the whole teardown, so no product operation runs alongside it.
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    // Writes are closed first, so no write callback reaches this layer while it is taken apart.
    CloseSettingWrites();

    // A copy is iterated because RemoveFieldbusRequest and the erase below change mContainerMap.
    const ContainerByRequestIdMapType wSnapshot = mContainerMap;
    for (const auto& wEntry : wSnapshot)
    {
        uint16_t wGroupId = 0;
        // Whether the entry is a block read is looked up before its removal, so that the group
        // record can be dropped afterwards.
        const bool wBlockRead = mRequestCache.GetGroupIdFromRequestFBID(wEntry.first, wGroupId);
        // On success RemoveFieldbusRequest has already freed the container.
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
        // wait releases this lock while the server thread finishes the member's answer.
        std::unique_lock<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.GetServicesContainerList(wGroupId, wMembers);
        for (ModbusContainer* wpMember : wMembers)
        {
            mServiceList.RemoveServiceContainer(wGroupId, wpMember);
            // The member is already out of the list, so later answers skip it. This waits only for
            // an answer already under way.
            mMemberDone.wait(wAnswerLock, [this, wpMember]() { return mpMemberInProgress != wpMember; });
            delete wpMember;
        }
    }
    // Time-synchronisation containers are freed only here, whatever the driver did with them.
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
    // The driver is locked only to check it; the layer keeps just the weak reference.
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
    // Driver and settings are stored only after every check passes; a failure leaves the earlier
    // state in place.
    mpFieldbusDriver = apDriver;
    mFieldbusSettings = arCommSettings;
    return true;
}

void PrylSerialBus::InitializeGroupData(GroupsConfigMap& wrGroup)
{
    std::lock_guard<std::mutex> wLock(mContainerMapMutex);
    // An empty map clears all ranges. Otherwise emplace adds new groups but keeps a range already
    // known for a group id. In both cases grouping is switched on.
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
    // Each product operation begins by freeing the setting writes answered since the last one.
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
    // Nothing is resent when the address is unchanged.
    if (wNewAddress != GetSlaveAddress())
    {
        // Members first: a group dissolved below sends them on their own.
        SetMemberSlaveAddress(wNewAddress);
        // A copy is iterated because ResendAtAddress takes entries out of mContainerMap and puts
        // them back under new identifiers.
        const ContainerByRequestIdMapType wSnapshot = mContainerMap;
        for (const auto& wEntry : wSnapshot)
        {
            ResendAtAddress(wEntry.first, wNewAddress);
        }
    }
    // The settings are stored even when some resends failed, and the call still returns true.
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
    // The slave address is whatever Initialize or Update stored, and is empty before that.
    Parameters wParameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress()},
                           {MODBUS_REQ_PARAM_DATA_PRIORITY, std::to_string(aSettings.mPriority)},
                           {MODBUS_REQ_PARAM_DATA_FORMAT, std::to_string(static_cast<int>(aSettings.mFormatId))},
                           {MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, aSettings.mLittleEndian ? "1" : "0"}};
    // Without access configuration, the request carries no register address or length.
    if (aSettings.mAccessConfigured)
    {
        wParameters.emplace(MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(aSettings.mLength));
        wParameters.emplace(MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(aSettings.mAddress));
    }
    AddDecodingParameters(wParameters, aSettings.mGroupId, aSettings.mValueMask, aSettings.mHasValueNotAvailable,
                          aSettings.mValueNotAvailable);
    // The container owns its decoding. Its answer comes back through ProcessOwnResponse as a
    // service.
    ModbusContainer* wpContainer = new LayerContainer(
        static_cast<eModbusContainerRequestType>(aSettings.mType),
        [this](ModbusContainer* apAnswered) { ProcessOwnResponse(apAnswered, CoreModule::ServiceType); }, wParameters);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(aSettings.mUnitId);
    wrRaw.SetResolution(aSettings.mResolution);
    // Channel and identifier in the raw data are what GetContainerId and FindService later match
    // on.
    wrRaw.SetSystemId(aChannelId, aServiceId);
    wrRaw.SetOffset(aSettings.mOffset);

    // Each failing path of AddSingleOrGroupedRequest leaves the container in no map or member
    // list, so this delete is its only release.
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
    // Writes are one-shot and go through the write book instead of the read path.
    if (aSettings.mType == ConfigurationModule::REQUEST_TYPE_WRITE_DATA)
    {
        return AddSettingWrite(aChannelId, aSettingId, aSettings);
    }
    Parameters wParameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress()},
                           {MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(aSettings.mAddress)},
                           {MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, gscSettingPeriod},
                           {MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(aSettings.mLength)},
                           {MODBUS_REQ_PARAM_DATA_FORMAT, std::to_string(static_cast<int>(aSettings.mFormatId))}};
    AddDecodingParameters(wParameters, aSettings.mGroupId, aSettings.mValueMask, aSettings.mHasValueNotAvailable,
                          aSettings.mValueNotAvailable);
    ModbusContainer* wpContainer = new LayerContainer(
        MODBUS_REQ_DATA_LONG_TIME_READ,
        [this](ModbusContainer* apAnswered) { ProcessOwnResponse(apAnswered, CoreModule::SettingType); }, wParameters);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    // Setting reads always report unit 1.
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
    // This is a plain ModbusContainer, so its answer is decoded from its parameters through
    // DecodingOf.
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
    // The count is lowered before the request, even if the driver then refuses it. The withdrawal
    // is a stack container that ends with this call.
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
    const eModbusContainerRequestType wType = apContainer->GetContainerRequestType();
    std::string wGroupText;
    uint16_t wGroupId = 0;
    // Grouping needs all four conditions: grouping switched on by InitializeGroupData, a cyclic or
    // long-time read, a group parameter, and a parse of that parameter as 16 bits.
    const bool wGrouped = mGroupRequestActive &&
                          (wType == MODBUS_REQ_DATA_CYCLIC_READ || wType == MODBUS_REQ_DATA_LONG_TIME_READ) &&
                          apContainer->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_GROUP_ID, wGroupText) &&
                          RegisterCodec::ReadUnsigned16(wGroupText, wGroupId);
    if (!wGrouped)
    {
        return AddFieldbusRequest(apContainer);
    }

    // The count is raised first, so wCount includes the newcomer. With a threshold of 3, the first
    // three services go alone. A fourth, if its group has a range, promotes the group, and later
    // ones join as members.
    mServiceList.IncServiceNumber(wGroupId);
    const uint16_t wCount = mServiceList.GetServicesNumber(wGroupId);
    // Once a block read serves the group, the newcomer only joins the members and is not sent.
    if (wCount > gscGroupThreshold && mRequestCache.IsGroupRequestExist(wGroupId))
    {
        JoinMembers(wGroupId, apContainer);
        return true;
    }
    const bool wHasRange = mGroupData.count(wGroupId) != 0;
    if (wCount > gscGroupThreshold && !wHasRange)
    {
        // Read on its own rather than not at all.
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "AddSingleOrGroupedRequest"),
                             "No configuration found for group " + std::to_string(wGroupId));
    }
    // This branch also covers a group over the threshold that has no range. Such requests go alone
    // and are recorded as singles.
    if (wCount <= gscGroupThreshold || !wHasRange)
    {
        if (!AddSingleRequest(wGroupId, apContainer, "AddSingleOrGroupedRequest"))
        {
            // The count is taken back, since the request was never placed.
            mServiceList.DecServiceNumber(wGroupId);
            return false;
        }
        return true;
    }
    // Reached when the group is over the threshold, has a range and has no block read yet. That
    // includes a group whose earlier promotion failed.
    return PromoteGroup(wGroupId, apContainer);
}

bool PrylSerialBus::AddSingleRequest(uint16_t aGroupId, ModbusContainer* apContainer, const char* apMethod)
{
    if (!AddFieldbusRequest(apContainer))
    {
        return false;
    }
    // The identifier is read only after a successful send, just as AddFieldbusRequest keys the
    // container map by it.
    const RequestIdType wId = apContainer->GetFieldbusRequestId();
    Log::LogDebugMessage(gscModule, LoggingModule::LogLabel(this, apMethod),
                         mProductType + " single request added (" + std::to_string(wId) + ")");
    mRequestCache.AddSingleRequest(aGroupId, wId);
    return true;
}

bool PrylSerialBus::PromoteGroup(uint16_t aGroupId, ModbusContainer* apNewcomer)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddSingleOrGroupedRequest");
    std::list<RequestIdType> wStillSingle;
    RequestIdType wId = 0;
    // The single list is drained newest first. Identifiers no longer in the container map are
    // dropped from the cache.
    while (mRequestCache.GetAndRemoveFrontListRequest(aGroupId, wId))
    {
        Log::LogDebugMessage(gscModule, wWhere,
                             "Remove group request of GID: " + std::to_string(aGroupId) +
                                 " and FBID: " + std::to_string(wId));
        if (mContainerMap.count(wId) == 0)
        {
            continue;
        }
        // TakeBack withdraws the request from the driver without freeing it. A refused withdrawal
        // leaves the request running on its own.
        if (ModbusContainer* wpSingle = TakeBack(wId))
        {
            JoinMembers(aGroupId, wpSingle);
        }
        else
        {
            wStillSingle.push_back(wId);
        }
    }
    // Re-adding in reverse with push_front restores the order. For example, [9,7,5] with 9 and 5
    // refused gives wStillSingle [9,5], and adding 5 then 9 gives [9,5].
    for (auto wKept = wStillSingle.rbegin(); wKept != wStillSingle.rend(); ++wKept)
    {
        mRequestCache.AddSingleRequest(aGroupId, *wKept);
    }
    // The newcomer joins before the block read exists, so the first answer already covers it.
    JoinMembers(aGroupId, apNewcomer);
    ModbusContainer* wpBlockRead = CreateGroupRequest(aGroupId, apNewcomer);
    if (AddFieldbusRequest(wpBlockRead))
    {
        mRequestCache.AddGroupRequest(aGroupId, wpBlockRead->GetFieldbusRequestId());
        return true;
    }
    // Refused: back to what it was, without the newcomer.
    Log::LogDebugMessage(gscModule, wWhere,
                         mProductType + "group request (" + std::to_string(aGroupId) + ") can not be added");
    // FreeContainer also drops the block read from mBlockReads, so a late answer to it finds no
    // group.
    FreeContainer(wpBlockRead);
    LeaveMembers(aGroupId, apNewcomer);
    mServiceList.DecServiceNumber(aGroupId);
    // Members taken back above, and earlier members, are sent alone again. The caller deletes the
    // newcomer, which is no longer a member.
    SendMembersAlone(aGroupId);
    return false;
}

ModbusContainer* PrylSerialBus::CreateGroupRequest(uint16_t aGroupId, ModbusContainer* apCreator)
{
    // Reached only after AddSingleOrGroupedRequest found the group in mGroupData, so operator[]
    // adds no entry here.
    const ConfigurationModule::sGroupConfigType& wrRange = mGroupData[aGroupId];
    // The block read takes the request type of the request that triggered promotion. For a
    // long-time read it also copies that request's period.
    const eModbusContainerRequestType wType = apCreator->GetContainerRequestType();
    Parameters wParameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress()},
                           {MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(wrRange.mAddress)},
                           {MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(wrRange.mLength)},
                           {MODBUS_REQ_PARAM_DATA_PRIORITY, gscGroupPriority}};
    std::string wPeriod;
    if (wType == MODBUS_REQ_DATA_LONG_TIME_READ &&
        apCreator->GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, wPeriod))
    {
        wParameters.emplace(MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, wPeriod);
    }
    ModbusContainer* wpBlockRead = new LayerContainer(
        wType, [this](ModbusContainer* apAnswered) { ProcessGroupedResponse(apAnswered); }, wParameters);
    // Known to the answer path before the driver can answer it.
    std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
    // This entry is how ProcessGroupedResponse finds the group of an answered block read.
    mBlockReads[wpBlockRead] = aGroupId;
    return wpBlockRead;
}

bool PrylSerialBus::DissolveGroup(uint16_t aGroupId)
{
    RequestIdType wBlockId = 0;
    // A group without a block read has nothing to dissolve.
    if (!mRequestCache.GetAndRemoveGroupRequest(aGroupId, wBlockId))
    {
        return false;
    }
    if (!RemoveFieldbusRequest(wBlockId, true))
    {
        // Still lent to the driver: it keeps serving the others.
        mRequestCache.AddGroupRequest(aGroupId, wBlockId);
        return false;
    }
    // The result tells whether the group had members, not whether each one was sent.
    return SendMembersAlone(aGroupId);
}

bool PrylSerialBus::SendMembersAlone(uint16_t aGroupId)
{
    NexoServices::ContainerListType wMembers;
    {
        // The member list is copied under the answer lock. The sends below run without it.
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        mServiceList.GetServicesContainerList(aGroupId, wMembers);
    }
    for (ModbusContainer* wpMember : wMembers)
    {
        // Leaving the member list keeps the service count, which still includes this service.
        LeaveMembers(aGroupId, wpMember);
        // The method name is passed for the log label only.
        if (!AddSingleRequest(aGroupId, wpMember, "RemoveSingleOrGroupedRequest"))
        {
            // Stays a member of a group without block read: removed or freed later.
            JoinMembers(aGroupId, wpMember);
        }
    }
    return !wMembers.empty();
}

void PrylSerialBus::ResendAtAddress(RequestIdType aRequestId, const std::string& arAddress)
{
    uint16_t wBlockGroup = 0;
    uint16_t wSingleGroup = 0;
    RequestIdType wRecord = 0;
    // A request may be a block read, a single of a group, or neither. The block record is dropped
    // before the withdrawal and restored if the withdrawal fails.
    const bool wBlockRead = mRequestCache.GetGroupIdFromRequestFBID(aRequestId, wBlockGroup);
    if (wBlockRead)
    {
        mRequestCache.GetAndRemoveGroupRequest(wBlockGroup, wRecord);
    }
    const bool wSingle = mRequestCache.GetGroupIdFromSingleRequestFBID(aRequestId, wSingleGroup);
    // A null result means the driver refused the withdrawal or the identifier is unknown, and the
    // request stays as it was.
    ModbusContainer* wpContainer = TakeBack(aRequestId);
    if (wpContainer == nullptr)
    {
        if (wBlockRead)
        {
            mRequestCache.AddGroupRequest(wBlockGroup, wRecord);
        }
        return;
    }
    // Only the request parameter changes. A LayerContainer's cached decoding does not depend on
    // the slave address.
    wpContainer->SetRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, arAddress);
    if (AddFieldbusRequest(wpContainer))
    {
        const RequestIdType wNewId = wpContainer->GetFieldbusRequestId();
        if (wBlockRead)
        {
            mRequestCache.AddGroupRequest(wBlockGroup, wNewId);
        }
        if (wSingle)
        {
            // Replacing in place keeps the single's position in its group's list.
            mRequestCache.ReplaceSingleRequest(aRequestId, wNewId);
        }
        return;
    }
    // Withdrawn but refused at the new slave: nobody holds it any more.
    Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "Update"),
                         mProductType + " request (" + std::to_string(aRequestId) + ") could not be sent to slave " +
                             arAddress);
    FreeContainer(wpContainer);
    // If a block read is lost, its record is already gone, so its members go out alone. If a
    // single is lost, it leaves the cache and its group's count. An ungrouped request is just
    // freed.
    if (wBlockRead)
    {
        SendMembersAlone(wBlockGroup);
    }
    else if (wSingle)
    {
        mRequestCache.RemoveSingleRequest(aRequestId);
        mServiceList.DecServiceNumber(wSingleGroup);
    }
}

bool PrylSerialBus::RemoveSingleOrGroupedRequest(int aChannelId, uint16_t aServiceId)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "RemoveSingleOrGroupedRequest");
    RequestIdType wId = 0;
    // A request sent on its own is found in the container map. Otherwise it can only be a member
    // of a block read.
    if (GetContainerId(aChannelId, aServiceId, wId))
    {
        uint16_t wGroupId = 0;
        // Only a single of a group has a count to lower. An ungrouped request has none.
        if (mRequestCache.GetGroupIdFromSingleRequestFBID(wId, wGroupId))
        {
            mServiceList.DecServiceNumber(wGroupId);
        }
        // The result of the withdrawal is not checked, and true is returned once the request is
        // found.
        RemoveFieldbusRequest(wId, true);
        mRequestCache.RemoveSingleRequest(wId);
        Log::LogDebugMessage(gscModule, wWhere, mProductType + Pair(aChannelId, aServiceId) + " request removed.");
        return true;
    }

    uint16_t wGroupId = 0;
    ModbusContainer* wpLeaving = nullptr;
    {
        std::unique_lock<std::mutex> wAnswerLock(mAnswerMutex);
        // aChannelId is an int, so values outside 0 to 65535 cannot match any member's channel.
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
    // The result reports dissolution. With 5 services, removing one member leaves 4, nothing is
    // dissolved, and false comes back although the member is gone.
    const bool wDissolved = mServiceList.GetServicesNumber(wGroupId) <= gscGroupThreshold && DissolveGroup(wGroupId);
    // The member is freed only when it is out of every list and no answer is running on it.
    delete wpLeaving;
    return wDissolved;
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
        // The first match in ascending identifier order wins.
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
    // A container enters the map only after the driver accepted it.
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
    // A withdrawal is the same container sent again as MODBUS_REQ_REMOVE. On refusal its type is
    // restored, so it keeps working as before.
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
        // FreeContainer also forgets a block read, so no answer lookup can match the freed
        // pointer.
        FreeContainer(wpContainer);
        Log::LogDebugMessage(gscModule, wWhere, "Delete ModbusContainer");
    }
    return true;
}

bool PrylSerialBus::SendRequest(ModbusContainer* apContainer)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "SendRequest");
    // The driver is locked for each send. Once it is gone, every send fails.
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
        // Erasing a container that is not a block read does nothing.
        mBlockReads.erase(apContainer);
    }
    delete apContainer;
}

void PrylSerialBus::SetMemberSlaveAddress(const std::string& arAddress)
{
    // The answer lock is held across all groups. Each wait releases it only until the member being
    // answered is done, so no member's address changes halfway through an answer.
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
    // Before Initialize succeeds, this is an empty string.
    return wFound == mFieldbusSettings.end() ? std::string() : wFound->second;
}

ModbusContainer* PrylSerialBus::TakeBack(RequestIdType aRequestId)
{
    const auto wFound = mContainerMap.find(aRequestId);
    ModbusContainer* wpContainer = wFound == mContainerMap.end() ? nullptr : wFound->second;
    // The type is remembered because RemoveFieldbusRequest sets it to MODBUS_REQ_REMOVE. It is
    // restored so the container can be sent again as its original kind.
    const eModbusContainerRequestType wType =
        wpContainer == nullptr ? MODBUS_REQ_REMOVE : wpContainer->GetContainerRequestType();
    if (!RemoveFieldbusRequest(aRequestId, false))
    {
        return nullptr;
    }
    wpContainer->SetContainerRequestType(wType);
    return wpContainer;
}

void PrylSerialBus::JoinMembers(uint16_t aGroupId, ModbusContainer* apContainer)
{
    // Membership changes take the answer lock because the server thread reads the lists. Neither
    // this method nor LeaveMembers touches the service count.
    std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
    mServiceList.SetServiceContainer(aGroupId, apContainer);
}

void PrylSerialBus::LeaveMembers(uint16_t aGroupId, ModbusContainer* apContainer)
{
    std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
    mServiceList.RemoveServiceContainer(aGroupId, apContainer);
}

// --- Setting writes --------------------------------------------------------------

bool PrylSerialBus::AddSettingWrite(uint16_t aChannelId, uint16_t aSettingId,
                                    const ConfigurationModule::sSettingConfigType& arSetting)
{
    const std::string wWhere = LoggingModule::LogLabel(this, "AddRequest");
    UndecodedRawDataType wWritten;
    std::string wReason;
    // Encoding happens before anything is built, so an unwritable value leaves no trace but a log
    // line.
    if (!RegisterCodec::Encode(arSetting, wWritten, wReason))
    {
        Log::LogErrorMessage(gscModule, wWhere,
                             mProductType + Pair(aChannelId, aSettingId) + " value '" +
                                 PrintableText(arSetting.mValue) + "' can not be written: " + wReason);
        return false;
    }
    Parameters wParameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, GetSlaveAddress()},
                           {MODBUS_REQ_PARAM_DATA_ADDRESS, std::to_string(arSetting.mAddress)},
                           {MODBUS_REQ_PARAM_DATA_LENGTH, std::to_string(arSetting.mLength)},
                           {MODBUS_REQ_PARAM_DATA_FORMAT, std::to_string(static_cast<int>(arSetting.mFormatId))},
                           {MODBUS_REQ_PARAM_DATA_VALUE, RegisterCodec::RegisterText(wWritten)}};
    // A write is never grouped, and a masked setting is refused above.
    AddDecodingParameters(wParameters, -1, 0, arSetting.mHasValueNotAvailable, arSetting.mValueNotAvailable);
    // The callback holds the book, which keeps the book alive after the layer is destroyed.
    const std::shared_ptr<sOneShotBook> wpBook = mpSettingWrites;
    ModbusContainer* wpContainer = new LayerContainer(
        MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
        [this, wpBook, wWritten](ModbusContainer* apAnswered) {
            ProcessWriteResponse(this, wpBook, apAnswered, wWritten);
        },
        wParameters);
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    wrRaw.SetUnit(1);
    wrRaw.SetResolution(arSetting.mResolution);
    wrRaw.SetSystemId(aChannelId, aSettingId);
    {
        std::lock_guard<std::mutex> wBookLock(wpBook->mMutex);
        // The write is recorded as unanswered before it is sent, so even an immediate answer finds
        // its entry.
        wpBook->mContainers[wpContainer] = false;
    }
    // Writes never enter the container map. A sent write is freed only by ReapSettingWrites or
    // CloseSettingWrites.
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
            // Marking the write in progress makes CloseSettingWrites wait until this report ends.
            apBook->mpInProgress = apContainer;
            wReport = true;
        }
    }
    if (wReport)
    {
        // Confirmed with what the registers now hold, decoded as a read would be.
        if (apContainer->GetRequestError() == NO_ERROR)
        {
            // On success the stored results become the written registers. On error the error is
            // reported through ProcessAnswer.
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
        // Marking the write answered lets the next ReapSettingWrites free it.
        wFound->second = true;
    }
    // This wakes both kinds of wait in CloseSettingWrites: the one for the end of a report and the
    // one for an answer.
    apBook->mChanged.notify_all();
}

void PrylSerialBus::ReapSettingWrites()
{
    std::list<ModbusContainer*> wAnswered;
    {
        std::lock_guard<std::mutex> wBookLock(mpSettingWrites->mMutex);
        // Answered entries are collected under the book lock and deleted after it is released.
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
        // After closing, callbacks stop reporting to the layer, and only the report already
        // running is waited for.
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
    // Writes answered before the close are freed right away.
    ReapSettingWrites();
    const std::shared_ptr<IFieldbusDriver> wpDriver = mpFieldbusDriver.lock();
    for (ModbusContainer* wpContainer : wPending)
    {
        wpContainer->SetContainerRequestType(MODBUS_REQ_REMOVE);
        // If the driver refused the withdrawal or is gone, the write may still be answered, so
        // this waits up to gscWriteAnswerWait for its answered flag.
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
                // The container stays in the book, which its callback keeps alive, and is not
                // freed here.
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
    // Reached for time synchronisation and setting writes. A container that is not a
    // ModbusContainer is only logged.
    ModbusContainer* wpContainer = dynamic_cast<ModbusContainer*>(apContainer);
    if (wpContainer == nullptr)
    {
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessResponse"), "Unknown container.");
        return;
    }
    ProcessAnswer(*wpContainer, DecodingOf(*wpContainer), aType);
}

void PrylSerialBus::ProcessOwnResponse(ModbusContainer* apContainer, CoreModule::eSystemDataType aType)
{
    // A container hands itself to its own result callback: the one that called
    // here is the LayerContainer that holds it.
    LayerContainer& wrContainer = *static_cast<LayerContainer*>(apContainer);
    ProcessAnswer(wrContainer, wrContainer.mDecoding, aType);
}

void PrylSerialBus::ProcessAnswer(ModbusContainer& arContainer, const RegisterCodec::sDecoding& arDecoding,
                                  CoreModule::eSystemDataType aType)
{
    ModbusContainer* wpContainer = &arContainer;
    CoreModule::RawData& wrRaw = wpContainer->GetTheContainerRawData();
    // Status and value are reset first, so every answer that is not decoded reports error with 0
    // and an empty text. A timeout only changes the status.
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
        RegisterCodec::sDecoded wDecoded =
            RegisterCodec::Decode(arDecoding, wrRaw.GetRawBytes(), wrRaw.GetResolution());
        if (wDecoded.mFailure != RegisterCodec::DECODED)
        {
            LogBadConversion(arDecoding, wDecoded, wrRaw);
        }
        else if (RegisterCodec::IsText(arDecoding.mFormat))
        {
            wrRaw.SetStatus(wDecoded.mStatus);
            wrRaw.SetValue(std::move(wDecoded.mText));
        }
        else
        {
            wrRaw.SetStatus(wDecoded.mStatus);
            wrRaw.SetValue(wDecoded.mValue);
        }
    }

    // The callback runs on error and timeout too, so consumers always see the status.
    const tUpdateVirtualProduct& wrCallback = aType == CoreModule::ServiceType ? mUpdateSystemDatas : mUpdateSettings;
    if (wrCallback)
    {
        wrCallback(wrRaw);
    }
}

RegisterCodec::sDecoding PrylSerialBus::DecodingOf(ModbusContainer& arContainer)
{
    const LayerContainer* wpOwn = dynamic_cast<const LayerContainer*>(&arContainer);
    // A LayerContainer's decoding was read when it was made. Any other container is parsed from
    // its parameters on each answer.
    return wpOwn != nullptr ? wpOwn->mDecoding : RegisterCodec::ReadDecoding(arContainer);
}

void PrylSerialBus::LogBadConversion(const RegisterCodec::sDecoding& arDecoding,
                                     const RegisterCodec::sDecoded& arDecoded, const CoreModule::RawData& arRaw)
{
    // The error names the decoding step that failed, as the log always has.
    const char* const wStep =
        RegisterCodec::IsText(arDecoding.mFormat) || arDecoded.mFailure == RegisterCodec::UNHANDLED_FORMAT
            ? "SetRawValueFromItsFormat"
            : "ConvertRawData";
    switch (arDecoded.mFailure)
    {
    case RegisterCodec::BAD_SIZE:
    case RegisterCodec::TOO_FEW_REGISTERS:
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, wStep),
                             "Format ID and data size are not consistent. Expected (byte) : " +
                                 std::to_string(arDecoded.mExpectedBytes) +
                                 "Real : " + std::to_string(arDecoded.mRealBytes));
        break;
    case RegisterCodec::UNHANDLED_FORMAT:
        Log::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, wStep),
                             "Unhandled format ID ." + std::to_string(static_cast<int>(arDecoding.mFormat)));
        break;
    // Other failures get only the warning below.
    default: break;
    }
    Log::LogWarnMessage(gscModule, LoggingModule::LogLabel(this, "ProcessResponse"),
                        mProductType + " data not updated due to bad conversion" +
                            Pair(arRaw.GetChannel(), arRaw.GetIdentifier()));
}

void PrylSerialBus::ProcessGroupedResponse(IContainer* apContainer)
{
    // Only a block read of this layer is in mBlockReads.
    LayerContainer* wpBlockRead = dynamic_cast<LayerContainer*>(apContainer);
    if (wpBlockRead == nullptr)
    {
        return;
    }
    uint16_t wGroupId = 0;
    std::vector<ModbusContainer*> wMembers;
    unsigned long wChanges = 0;
    {
        std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
        // A block read already freed or withdrawn is no longer in mBlockReads, and its answer is
        // dropped.
        const auto wFound = mBlockReads.find(wpBlockRead);
        if (wFound == mBlockReads.end())
        {
            return;
        }
        wGroupId = wFound->second;
        wMembers.reserve(gscMembersReserved);
        if (!mServiceList.GetServicesContainers(wGroupId, wMembers))
        {
            return;
        }
        // The change count is taken under the same lock as the copy of the members.
        wChanges = mServiceList.GetMemberChanges();
    }
    // The block read's error is given to every member, so a timeout reaches each one.
    const eFieldbusErrorType wError = wpBlockRead->GetRequestError();
    for (ModbusContainer* wpMember : wMembers)
    {
        {
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            // Gone meanwhile (withdrawn, maybe freed): skip it. Without any change of
            // members since the copy, it is still one.
            if (mServiceList.GetMemberChanges() != wChanges && !mServiceList.IsServiceContainer(wGroupId, wpMember))
            {
                continue;
            }
            // Withdrawal, address change and the destructor wait while this member is marked.
            mpMemberInProgress = wpMember;
        }
        wpMember->SetRequestError(wError);
        if (wError == NO_ERROR)
        {
            // Its own byte order applies to its own registers only.
            UndecodedRawDataType wBytes;
            // The member's registers are cut from the block bytes using both decodings, the block
            // read's and the member's own.
            RegisterCodec::CutMember(wpBlockRead->mDecoding, wpBlockRead->GetTheContainerRawData().GetRawBytes(),
                                     DecodingOf(*wpMember), wBytes);
            wpMember->SetResults(std::move(wBytes));
        }
        // The member's own callback runs without the answer lock and ends in ProcessOwnResponse.
        wpMember->ResultCallback();
        {
            std::lock_guard<std::mutex> wAnswerLock(mAnswerMutex);
            mpMemberInProgress = nullptr;
        }
        // Waiters on mMemberDone check whether their member is still in progress.
        mMemberDone.notify_all();
    }
}

} // namespace ExtensionModule
