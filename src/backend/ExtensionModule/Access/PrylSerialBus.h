#ifndef EXTENSIONMODULE_ACCESS_PRYLSERIALBUS_H
#define EXTENSIONMODULE_ACCESS_PRYLSERIALBUS_H

// Modbus product-access layer: every Modbus product's only route to the Modbus
// driver. One request container per service or monitored setting; the services
// of a register group are read by one block read from the group's fourth one on;
// answers are decoded by RegisterCodec, with the decoding parameters each
// container's record holds, and handed to the product's two callbacks.
//
// Threads: the product's operations run on the backend threads that manage
// virtual products (main at start-up, then the message hub); answers arrive on
// the fieldbus server thread (ProcessResponse, ProcessGroupedResponse and the
// setting-write callback).
//
// Locks:
// - mContainerMapMutex serialises the product's operations and guards
//   mFieldbusSettings, mpFieldbusDriver, mGroupData, mContainerMap, mRequestCache
//   and the time-synchronisation containers. It is held across driver calls: the
//   answer path never takes it, so a withdrawal waiting for a running answer
//   cannot wait for it.
// - mAnswerMutex guards what the answer path reads: the member lists of
//   mServiceList (changed under both locks), the block-read index and the member
//   being decoded. It is never held across a driver call or a product callback.
//   A member leaves its group only once it is not being decoded, so after
//   RemoveRequest returns no answer for it runs or waits (as after a withdrawal).
// - Setting writes are tracked in a book of their own (sOneShotBook), shared with
//   their callbacks, which may outlive this object.
// Lock order: mContainerMapMutex, then mAnswerMutex or the book's mutex.

#include "ConfigurationModule/ConfigurationTypes.h"
#include "CoreModule/RawData.h"
#include "CoreModule/SystemDataTypes.h"
#include "ExtensionModule/Access/NexoRequests.h"
#include "ExtensionModule/Access/NexoServices.h"
#include "ExtensionModule/Access/RegisterCodec.h"
#include "ExtensionModule/Common/ModbusContainer.h"
#include "ExtensionModule/IContainer.h"
#include "ExtensionModule/IFieldbusDriver.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ExtensionModule
{

class PrylSerialBus
{
public:
    typedef ConfigurationModule::DictionnaryType DictionnaryType;
    typedef ConfigurationModule::GroupsConfigMap GroupsConfigMap;
    typedef CoreModule::RawData::UndecodedRawDataType UndecodedRawDataType;
    typedef NexoRequests::RequestIdType RequestIdType;
    typedef std::map<RequestIdType, ModbusContainer*> ContainerByRequestIdMapType;
    typedef std::function<void(CoreModule::RawData&)> tUpdateVirtualProduct;

    PrylSerialBus(std::string aProductType, tUpdateVirtualProduct aServiceFunction,
                  tUpdateVirtualProduct aSettingFunction);
    ~PrylSerialBus();
    PrylSerialBus(const PrylSerialBus&) = delete;
    PrylSerialBus& operator=(const PrylSerialBus&) = delete;

    // Fieldbus server thread: decodes one answered container and calls the
    // service callback (ServiceType) or the setting callback.
    void ProcessResponse(IContainer* apContainer, CoreModule::eSystemDataType aType);

    bool Initialize(std::weak_ptr<IFieldbusDriver> apDriver, const DictionnaryType& arCommSettings);
    void InitializeGroupData(GroupsConfigMap& wrGroup);
    bool Update(const DictionnaryType& arCommSettings);
    bool AddRequest(uint16_t aChannelId, uint16_t aServiceId, ConfigurationModule::sServiceConfigType aSettings);
    // A setting of type REQUEST_TYPE_WRITE_DATA writes mValue to the device once;
    // any other is monitored with a long-time read.
    bool AddRequest(uint16_t aChannelId, uint16_t aSettingId, ConfigurationModule::sSettingConfigType aSettings);
    bool AddTimeSynchroRequest();
    bool RemoveRequest(int aChannelId, uint16_t aServiceId);
    // Withdraws this layer's own subscriptions only.
    bool RemoveTimeSynchroRequest();

private:
    // Setting writes in flight: sent, answered (callback done) or abandoned.
    struct sOneShotBook
    {
        std::mutex mMutex;
        std::condition_variable mChanged;
        bool mClosed = false;                         // the layer is going: callbacks only mark
        std::map<ModbusContainer*, bool> mContainers; // container -> its callback has run
        ModbusContainer* mpInProgress = nullptr;      // callback calling into the layer
    };

    class LayerContainer;

    // Caller holds mContainerMapMutex.
    bool AddFieldbusRequest(ModbusContainer* apContainer);
    bool RemoveFieldbusRequest(RequestIdType aRequestId, bool aDelete);
    bool GetContainerId(int aChannelId, uint16_t aServiceId, RequestIdType& arRequestId);
    bool SendRequest(ModbusContainer* apContainer);
    bool AddSingleOrGroupedRequest(ModbusContainer* apContainer);
    bool RemoveSingleOrGroupedRequest(int aChannelId, uint16_t aServiceId);
    // Withdrawn without being freed, its request type restored for sending it
    // again; null when the driver would not give it back.
    ModbusContainer* TakeBack(RequestIdType aRequestId);
    // Sent on its own as one of the group's single requests; the log line names
    // the operation that sends it.
    bool AddSingleRequest(uint16_t aGroupId, ModbusContainer* apContainer, const char* apMethod);
    // The group's fourth service: its single requests and the newcomer become
    // members of one block read of the group's range.
    bool PromoteGroup(uint16_t aGroupId, ModbusContainer* apNewcomer);
    ModbusContainer* CreateGroupRequest(uint16_t aGroupId, ModbusContainer* apCreator);
    // The group's block read withdrawn and its members sent on their own; false
    // when it has no block read, the driver keeps it, or no member is left.
    bool DissolveGroup(uint16_t aGroupId);
    // Every member sent on its own again (its block read already gone); false
    // when the group had no member.
    bool SendMembersAlone(uint16_t aGroupId);
    // Withdrawn and sent again to another slave; the group records follow its
    // new identifier.
    void ResendAtAddress(RequestIdType aRequestId, const std::string& arAddress);
    // The member lists are read by the answer path: changed under mAnswerMutex too.
    void JoinMembers(uint16_t aGroupId, ModbusContainer* apContainer);
    void LeaveMembers(uint16_t aGroupId, ModbusContainer* apContainer);
    void FreeContainer(ModbusContainer* apContainer);
    void SetMemberSlaveAddress(const std::string& arAddress);
    bool AddSettingWrite(uint16_t aChannelId, uint16_t aSettingId,
                         const ConfigurationModule::sSettingConfigType& arSetting);
    static void ProcessWriteResponse(PrylSerialBus* apLayer, std::shared_ptr<sOneShotBook> apBook,
                                     ModbusContainer* apContainer, const UndecodedRawDataType& arWritten);
    void ReapSettingWrites();
    void CloseSettingWrites();
    std::string GetSlaveAddress() const;

    // Fieldbus server thread.
    void ProcessGroupedResponse(IContainer* apContainer);
    // Read once for a container of this layer; read now for any other.
    static RegisterCodec::sDecoding DecodingOf(ModbusContainer& arContainer);
    // The result callback of this layer's own service and setting reads: the
    // container is known to be a LayerContainer, its decoding at hand.
    void ProcessOwnResponse(ModbusContainer* apContainer, CoreModule::eSystemDataType aType);
    void ProcessAnswer(ModbusContainer& arContainer, const RegisterCodec::sDecoding& arDecoding,
                       CoreModule::eSystemDataType aType);
    void LogBadConversion(const RegisterCodec::sDecoding& arDecoding, const RegisterCodec::sDecoded& arDecoded,
                          const CoreModule::RawData& arRaw);

    DictionnaryType mFieldbusSettings;
    ContainerByRequestIdMapType mContainerMap;
    std::mutex mContainerMapMutex;
    std::weak_ptr<IFieldbusDriver> mpFieldbusDriver;
    const std::string mProductType;
    const tUpdateVirtualProduct mUpdateSystemDatas;
    const tUpdateVirtualProduct mUpdateSettings;
    bool mGroupRequestActive;
    GroupsConfigMap mGroupData;
    NexoRequests mRequestCache;
    NexoServices mServiceList;

    std::mutex mAnswerMutex;
    std::condition_variable mMemberDone;
    std::map<ModbusContainer*, uint16_t> mBlockReads; // block-read container -> its group
    ModbusContainer* mpMemberInProgress;

    std::shared_ptr<sOneShotBook> mpSettingWrites;
    std::list<ModbusContainer*> mTimeSynchroContainers; // kept until destruction
    unsigned int mTimeSynchroSubscriptions;
};

} // namespace ExtensionModule

#endif
