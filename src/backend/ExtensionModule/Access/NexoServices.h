#ifndef EXTENSIONMODULE_ACCESS_NEXOSERVICES_H
#define EXTENSIONMODULE_ACCESS_NEXOSERVICES_H

// Per register group of one Modbus product: how many of its services and settings
// belong to the group, and the containers of those served by the group's block
// read (the members). Stores and looks up only: it neither locks nor owns the
// containers it lists; PrylSerialBus decides and frees.

#include <cstdint>
#include <list>
#include <map>
#include <vector>

namespace ExtensionModule
{

class ModbusContainer;

class NexoServices
{
public:
    typedef std::list<ModbusContainer*> ContainerListType;
    typedef std::map<uint16_t, ContainerListType> ContainerByGroupIdMapType;
    typedef std::map<uint16_t, uint16_t> ServicesNumberByGroupIdMapType;

    NexoServices();
    ~NexoServices();
    NexoServices(const NexoServices&) = delete;
    NexoServices& operator=(const NexoServices&) = delete;

    // Puts the container at the front of the group's members.
    void SetServiceContainer(uint16_t aId, ModbusContainer* apContainer);
    // Copies the group's members, newest first; false (list untouched) when it has none.
    bool GetServicesContainerList(uint16_t aId, ContainerListType& arServiceList) const;
    // The same into a vector (its room kept): the answer path's copy.
    bool GetServicesContainers(uint16_t aId, std::vector<ModbusContainer*>& arServices) const;
    // Grows with every change of any group's members: a reader that saw the same
    // count before knows the members it copied then are still members.
    unsigned long GetMemberChanges() const { return mMemberChanges; }
    // Takes out the first member, in ascending group order, whose raw data carries
    // the channel and identifier, reports its group and lowers the group's count.
    bool RemoveService(uint16_t aChannel, uint16_t aServiceId, uint16_t& arGroupId);
    // The first member, in ascending group order, whose raw data carries the
    // channel and identifier.
    bool FindService(uint16_t aChannel, uint16_t aServiceId, uint16_t& arGroupId, ModbusContainer*& arpContainer) const;
    // Takes this very container out of the group's members; the count is kept.
    bool RemoveServiceContainer(uint16_t aId, ModbusContainer* apContainer);
    bool IsServiceContainer(uint16_t aId, const ModbusContainer* apContainer) const;
    // Every group that has members.
    std::list<uint16_t> GetGroupsWithMembers() const;

    void IncServiceNumber(uint16_t aId);
    void DecServiceNumber(uint16_t aId);
    uint16_t GetServicesNumber(uint16_t aId) const;

private:
    ContainerByGroupIdMapType mServiceContainerByGroupMap;
    ServicesNumberByGroupIdMapType mServiceNumberByGroupMap;
    unsigned long mMemberChanges;
};

} // namespace ExtensionModule

#endif
