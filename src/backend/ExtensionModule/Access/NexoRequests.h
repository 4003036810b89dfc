#ifndef EXTENSIONMODULE_ACCESS_NEXOREQUESTS_H
#define EXTENSIONMODULE_ACCESS_NEXOREQUESTS_H

// Per register group of one Modbus product: the driver identifiers of the
// services still sent on their own (single requests) and of the group's block
// read. Identifiers are the driver's 64-bit ones, kept at full width; 0 is an
// identifier like any other.

#include <cstdint>
#include <list>
#include <map>

namespace ExtensionModule
{

class NexoRequests
{
public:
    typedef uint64_t RequestIdType;
    typedef std::map<uint16_t, std::list<RequestIdType>> SingleRequestMapType;
    typedef std::map<uint16_t, RequestIdType> GroupRequestMapType;

    NexoRequests();
    ~NexoRequests();
    NexoRequests(const NexoRequests&) = delete;
    NexoRequests& operator=(const NexoRequests&) = delete;

    void AddSingleRequest(uint16_t aGroupId, RequestIdType aFBrequestId);
    bool IsSingleRequestListNotEmpty(uint16_t aGroupId) const;
    // Hands out the most recently added identifier of the group.
    bool GetAndRemoveFrontListRequest(uint16_t aGroupId, RequestIdType& arFBrequestId);
    bool RemoveSingleRequest(RequestIdType aFBrequestId);
    bool GetGroupIdFromSingleRequestFBID(RequestIdType aFBrequestId, uint16_t& arGroupId) const;
    // Puts the new identifier where the old one was (a request sent again).
    bool ReplaceSingleRequest(RequestIdType aOldFBrequestId, RequestIdType aNewFBrequestId);

    // Records the block read only when the group has none yet.
    void AddGroupRequest(uint16_t aGroupId, RequestIdType aFBrequestId);
    bool IsGroupRequestExist(uint16_t aGroupId) const;
    bool GetAndRemoveGroupRequest(uint16_t aGroupId, RequestIdType& arFBrequestId);
    bool GetGroupIdFromRequestFBID(RequestIdType aFBrequestId, uint16_t& arGroupId) const;

private:
    SingleRequestMapType mSingleRequestMap;
    GroupRequestMapType mGroupRequestMap;
};

} // namespace ExtensionModule

#endif
