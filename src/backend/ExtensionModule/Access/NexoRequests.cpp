/*
 * Keeps, for each register group, a newest-first list of the driver identifiers of requests sent
 * on their own and at most one block-read identifier. The two maps are independent: nothing here
 * stops an identifier from sitting in both. A group key stays in the single map only while its
 * list has entries. Lookups by identifier scan every group in ascending group order and stop at
 * the first match.
 */
#include "ExtensionModule/Access/NexoRequests.h"

#include <algorithm>

namespace ExtensionModule
{

NexoRequests::NexoRequests() {}

NexoRequests::~NexoRequests()
{
    mSingleRequestMap.clear();
    mGroupRequestMap.clear();
}

void NexoRequests::AddSingleRequest(uint16_t aGroupId, RequestIdType aFBrequestId)
{
    // operator[] creates the list on first use, and push_front puts the newest entry first. Adding
    // 5 and then 7 hands out 7 before 5.
    mSingleRequestMap[aGroupId].push_front(aFBrequestId);
}

bool NexoRequests::IsSingleRequestListNotEmpty(uint16_t aGroupId) const
{
    // find rather than operator[] so that a query never creates an empty entry.
    const auto wFound = mSingleRequestMap.find(aGroupId);
    return wFound != mSingleRequestMap.end() && !wFound->second.empty();
}

bool NexoRequests::GetAndRemoveFrontListRequest(uint16_t aGroupId, RequestIdType& arFBrequestId)
{
    const auto wFound = mSingleRequestMap.find(aGroupId);
    if (wFound == mSingleRequestMap.end() || wFound->second.empty())
    {
        return false;
    }
    arFBrequestId = wFound->second.front();
    wFound->second.pop_front();
    // Dropping the emptied list keeps the rule that a key exists only while it has requests.
    if (wFound->second.empty())
    {
        mSingleRequestMap.erase(wFound);
    }
    return true;
}

bool NexoRequests::RemoveSingleRequest(RequestIdType aFBrequestId)
{
    // A duplicate identifier loses only its first occurrence, in ascending group order.
    for (auto wGroup = mSingleRequestMap.begin(); wGroup != mSingleRequestMap.end(); ++wGroup)
    {
        const auto wFound = std::find(wGroup->second.begin(), wGroup->second.end(), aFBrequestId);
        if (wFound == wGroup->second.end())
        {
            continue;
        }
        wGroup->second.erase(wFound);
        if (wGroup->second.empty())
        {
            // erase invalidates wGroup, which is why the loop returns at once.
            mSingleRequestMap.erase(wGroup);
        }
        return true;
    }
    return false;
}

bool NexoRequests::GetGroupIdFromSingleRequestFBID(RequestIdType aFBrequestId, uint16_t& arGroupId) const
{
    for (const auto& wGroup : mSingleRequestMap)
    {
        if (std::find(wGroup.second.begin(), wGroup.second.end(), aFBrequestId) != wGroup.second.end())
        {
            arGroupId = wGroup.first;
            return true;
        }
    }
    return false;
}

bool NexoRequests::ReplaceSingleRequest(RequestIdType aOldFBrequestId, RequestIdType aNewFBrequestId)
{
    for (auto& wGroup : mSingleRequestMap)
    {
        // Overwriting in place keeps the list order, so the front-first drain order is unchanged.
        const auto wFound = std::find(wGroup.second.begin(), wGroup.second.end(), aOldFBrequestId);
        if (wFound != wGroup.second.end())
        {
            *wFound = aNewFBrequestId;
            return true;
        }
    }
    return false;
}

void NexoRequests::AddGroupRequest(uint16_t aGroupId, RequestIdType aFBrequestId)
{
    // emplace leaves an existing entry untouched, and the caller gets no sign that the new
    // identifier was dropped.
    mGroupRequestMap.emplace(aGroupId, aFBrequestId);
}

bool NexoRequests::IsGroupRequestExist(uint16_t aGroupId) const { return mGroupRequestMap.count(aGroupId) != 0; }

bool NexoRequests::GetAndRemoveGroupRequest(uint16_t aGroupId, RequestIdType& arFBrequestId)
{
    const auto wFound = mGroupRequestMap.find(aGroupId);
    if (wFound == mGroupRequestMap.end())
    {
        return false;
    }
    arFBrequestId = wFound->second;
    mGroupRequestMap.erase(wFound);
    return true;
}

bool NexoRequests::GetGroupIdFromRequestFBID(RequestIdType aFBrequestId, uint16_t& arGroupId) const
{
    // This is a linear scan and the first match wins.
    for (const auto& wGroup : mGroupRequestMap)
    {
        if (wGroup.second == aFBrequestId)
        {
            arGroupId = wGroup.first;
            return true;
        }
    }
    return false;
}

} // namespace ExtensionModule
