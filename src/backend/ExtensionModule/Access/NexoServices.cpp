/*
 * Tracks two independent things for each register group: a count of its services, and the list of
 * member containers, which are borrowed pointers. SetServiceContainer and RemoveServiceContainer
 * change only membership, and the Inc/Dec pair changes only the count. RemoveService changes both.
 * Every membership change raises mMemberChanges, so a reader that copied a list can tell whether
 * it may still trust that copy. Lookups by channel and identifier scan the groups in ascending
 * order.
 */
#include "ExtensionModule/Access/NexoServices.h"

#include "ExtensionModule/Common/ModbusContainer.h"

#include <algorithm>

namespace ExtensionModule
{

// The change counter starts at zero. Only its equality with an earlier reading matters.
NexoServices::NexoServices() : mMemberChanges(0) {}

NexoServices::~NexoServices()
{
    mServiceContainerByGroupMap.clear();
    mServiceNumberByGroupMap.clear();
}

void NexoServices::SetServiceContainer(uint16_t aId, ModbusContainer* apContainer)
{
    // There is no duplicate check: the same pointer added twice is listed twice and needs two
    // removals. The service count is not raised here.
    mServiceContainerByGroupMap[aId].push_front(apContainer);
    ++mMemberChanges;
}

bool NexoServices::GetServicesContainerList(uint16_t aId, ContainerListType& arServiceList) const
{
    const auto wFound = mServiceContainerByGroupMap.find(aId);
    if (wFound == mServiceContainerByGroupMap.end())
    {
        return false;
    }
    // Assignment replaces whatever arServiceList held.
    arServiceList = wFound->second;
    return true;
}

bool NexoServices::GetServicesContainers(uint16_t aId, std::vector<ModbusContainer*>& arServices) const
{
    const auto wFound = mServiceContainerByGroupMap.find(aId);
    if (wFound == mServiceContainerByGroupMap.end())
    {
        return false;
    }
    // assign reallocates only when the group has more members than the vector's capacity, so a
    // vector reserved ahead keeps its room.
    arServices.assign(wFound->second.begin(), wFound->second.end());
    return true;
}

bool NexoServices::RemoveService(uint16_t aChannel, uint16_t aServiceId, uint16_t& arGroupId)
{
    for (auto wGroup = mServiceContainerByGroupMap.begin(); wGroup != mServiceContainerByGroupMap.end(); ++wGroup)
    {
        ContainerListType& wrList = wGroup->second;
        for (auto wMember = wrList.begin(); wMember != wrList.end(); ++wMember)
        {
            // Members are matched through their raw data's channel and identifier, not by pointer.
            CoreModule::RawData& wrRaw = (*wMember)->GetTheContainerRawData();
            if (wrRaw.GetChannel() != aChannel || wrRaw.GetIdentifier() != aServiceId)
            {
                continue;
            }
            arGroupId = wGroup->first;
            // Both erasures invalidate the iterators in use, so the method returns right after
            // them.
            wrList.erase(wMember);
            ++mMemberChanges;
            DecServiceNumber(arGroupId);
            if (wrList.empty())
            {
                mServiceContainerByGroupMap.erase(wGroup);
            }
            return true;
        }
    }
    return false;
}

bool NexoServices::FindService(uint16_t aChannel, uint16_t aServiceId, uint16_t& arGroupId,
                               ModbusContainer*& arpContainer) const
{
    for (const auto& wGroup : mServiceContainerByGroupMap)
    {
        for (ModbusContainer* wpMember : wGroup.second)
        {
            CoreModule::RawData& wrRaw = wpMember->GetTheContainerRawData();
            if (wrRaw.GetChannel() == aChannel && wrRaw.GetIdentifier() == aServiceId)
            {
                arGroupId = wGroup.first;
                arpContainer = wpMember;
                return true;
            }
        }
    }
    return false;
}

bool NexoServices::RemoveServiceContainer(uint16_t aId, ModbusContainer* apContainer)
{
    const auto wGroup = mServiceContainerByGroupMap.find(aId);
    if (wGroup == mServiceContainerByGroupMap.end())
    {
        return false;
    }
    // Here the match is by pointer identity, so only this very container leaves.
    const auto wMember = std::find(wGroup->second.begin(), wGroup->second.end(), apContainer);
    if (wMember == wGroup->second.end())
    {
        return false;
    }
    wGroup->second.erase(wMember);
    ++mMemberChanges;
    if (wGroup->second.empty())
    {
        mServiceContainerByGroupMap.erase(wGroup);
    }
    return true;
}

bool NexoServices::IsServiceContainer(uint16_t aId, const ModbusContainer* apContainer) const
{
    const auto wGroup = mServiceContainerByGroupMap.find(aId);
    return wGroup != mServiceContainerByGroupMap.end() &&
           std::find(wGroup->second.begin(), wGroup->second.end(), apContainer) != wGroup->second.end();
}

std::list<uint16_t> NexoServices::GetGroupsWithMembers() const
{
    std::list<uint16_t> wGroups;
    for (const auto& wEntry : mServiceContainerByGroupMap)
    {
        wGroups.push_back(wEntry.first);
    }
    return wGroups;
}

// operator[] starts a new group at 0, so the first call yields 1. Past 65535 the uint16_t wraps to
// 0.
void NexoServices::IncServiceNumber(uint16_t aId) { ++mServiceNumberByGroupMap[aId]; }

void NexoServices::DecServiceNumber(uint16_t aId)
{
    const auto wFound = mServiceNumberByGroupMap.find(aId);
    if (wFound == mServiceNumberByGroupMap.end())
    {
        return;
    }
    // A count of 1, or a wrapped 0, removes the entry, so the count never goes below zero. An
    // unknown group is ignored.
    if (wFound->second <= 1)
    {
        mServiceNumberByGroupMap.erase(wFound);
        return;
    }
    --wFound->second;
}

uint16_t NexoServices::GetServicesNumber(uint16_t aId) const
{
    const auto wFound = mServiceNumberByGroupMap.find(aId);
    // A group with no entry reads as 0 services.
    return wFound == mServiceNumberByGroupMap.end() ? 0 : wFound->second;
}

} // namespace ExtensionModule
