// The two bookkeeping classes of register groups: counts and members per group,
// single-request identifiers and block-read records.

#include "ExtensionModule/Access/NexoRequests.h"
#include "ExtensionModule/Access/NexoServices.h"
#include "ExtensionModule/Common/ModbusContainer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using namespace ExtensionModule;

// A container that only carries a channel and an identifier; the unique_ptr keeps it alive while
// the bookkeeping holds its raw pointer.
std::unique_ptr<ModbusContainer> Service(uint16_t aChannel, uint16_t aId)
{
    auto wContainer = std::make_unique<ModbusContainer>(MODBUS_REQ_DATA_CYCLIC_READ, nullptr);
    wContainer->GetTheContainerRawData().SetSystemId(aChannel, aId);
    return wContainer;
}

TEST(NexoRequests, SingleRequestsComeBackNewestFirstAndListsVanishWhenEmpty)
{
    NexoRequests wRequests;
    const uint64_t wBig = 0x100000000ull + 7; // wider than 16 and 32 bits
    wRequests.AddSingleRequest(5, 0);         // 0 is an identifier like any other
    wRequests.AddSingleRequest(5, 70000);
    wRequests.AddSingleRequest(5, wBig);
    wRequests.AddSingleRequest(9, 1);

    uint16_t wGroup = 0;
    EXPECT_TRUE(wRequests.GetGroupIdFromSingleRequestFBID(wBig, wGroup));
    EXPECT_EQ(wGroup, 5);
    EXPECT_TRUE(wRequests.GetGroupIdFromSingleRequestFBID(0, wGroup));
    EXPECT_EQ(wGroup, 5);
    EXPECT_FALSE(wRequests.GetGroupIdFromSingleRequestFBID(2, wGroup));

    std::vector<uint64_t> wTaken;
    uint64_t wId = 99;
    // Group 5's identifiers come off the front newest first: added as 0, 70000, wBig, they return
    // as wBig, 70000, 0, and the emptied list no longer exists.
    while (wRequests.GetAndRemoveFrontListRequest(5, wId))
    {
        wTaken.push_back(wId);
    }
    EXPECT_EQ(wTaken, (std::vector<uint64_t>{wBig, 70000, 0}));
    EXPECT_FALSE(wRequests.IsSingleRequestListNotEmpty(5));
    EXPECT_TRUE(wRequests.IsSingleRequestListNotEmpty(9));

    // Group 9's identifier 1 is swapped for wBig, so wBig now maps to group 9; replacing an
    // identifier that is not recorded fails.
    EXPECT_TRUE(wRequests.ReplaceSingleRequest(1, wBig));
    EXPECT_TRUE(wRequests.GetGroupIdFromSingleRequestFBID(wBig, wGroup));
    EXPECT_EQ(wGroup, 9);
    EXPECT_TRUE(wRequests.RemoveSingleRequest(wBig));
    EXPECT_FALSE(wRequests.RemoveSingleRequest(wBig));
    EXPECT_FALSE(wRequests.IsSingleRequestListNotEmpty(9));
    EXPECT_FALSE(wRequests.ReplaceSingleRequest(1, 2));
}

TEST(NexoRequests, OneBlockReadRecordPerGroup)
{
    NexoRequests wRequests;
    wRequests.AddGroupRequest(3, 0);
    wRequests.AddGroupRequest(3, 44); // kept: the group has its record
    wRequests.AddGroupRequest(8, 70001);
    uint16_t wGroup = 0;
    EXPECT_TRUE(wRequests.GetGroupIdFromRequestFBID(0, wGroup));
    EXPECT_EQ(wGroup, 3);
    // Only the first record of group 3 is kept, so 44 stays unknown until the record of 0 is taken
    // out and 44 is added again.
    EXPECT_FALSE(wRequests.GetGroupIdFromRequestFBID(44, wGroup));
    EXPECT_TRUE(wRequests.GetGroupIdFromRequestFBID(70001, wGroup));
    EXPECT_EQ(wGroup, 8);

    uint64_t wId = 99;
    EXPECT_TRUE(wRequests.GetAndRemoveGroupRequest(3, wId));
    EXPECT_EQ(wId, 0u);
    EXPECT_FALSE(wRequests.IsGroupRequestExist(3));
    EXPECT_FALSE(wRequests.GetAndRemoveGroupRequest(3, wId));
    wRequests.AddGroupRequest(3, 44);
    EXPECT_TRUE(wRequests.GetGroupIdFromRequestFBID(44, wGroup));
    EXPECT_EQ(wGroup, 3);
}

TEST(NexoServices, CountsStartAtZeroAndVanishAtZero)
{
    NexoServices wServices;
    // Lowering a count of zero leaves it at zero rather than wrapping.
    wServices.DecServiceNumber(4);
    EXPECT_EQ(wServices.GetServicesNumber(4), 0);
    wServices.IncServiceNumber(4);
    wServices.DecServiceNumber(4);
    EXPECT_EQ(wServices.GetServicesNumber(4), 0);
    wServices.IncServiceNumber(4);
    EXPECT_EQ(wServices.GetServicesNumber(4), 1);
    wServices.IncServiceNumber(4);
    wServices.IncServiceNumber(4);
    wServices.DecServiceNumber(4);
    EXPECT_EQ(wServices.GetServicesNumber(4), 2);
}

TEST(NexoServices, MembersAreListedNewestFirstAndFoundByChannelAndIdentifier)
{
    NexoServices wServices;
    auto wA = Service(1, 10);
    auto wB = Service(1, 11);
    auto wC = Service(2, 10);
    auto wTwin = Service(1, 10); // same channel and identifier in a later group
    for (int i = 0; i < 3; ++i)
    {
        wServices.IncServiceNumber(6);
    }
    wServices.IncServiceNumber(7);
    // Each container goes in front of its group's list, so group 6 lists wC, wB, wA.
    wServices.SetServiceContainer(6, wA.get());
    wServices.SetServiceContainer(6, wB.get());
    wServices.SetServiceContainer(6, wC.get());
    wServices.SetServiceContainer(7, wTwin.get());

    // The list starts with one entry so a failed lookup can be seen to leave it as it was.
    NexoServices::ContainerListType wList{nullptr};
    EXPECT_FALSE(wServices.GetServicesContainerList(5, wList));
    EXPECT_EQ(wList.size(), 1u) << "untouched";
    ASSERT_TRUE(wServices.GetServicesContainerList(6, wList));
    EXPECT_EQ(wList, (NexoServices::ContainerListType{wC.get(), wB.get(), wA.get()}));

    uint16_t wGroup = 0;
    ModbusContainer* wpFound = nullptr;
    // wA and wTwin share channel 1 and identifier 10. Groups are searched from the lowest, so
    // group 6's wA is found and removed first, then wTwin of group 7.
    EXPECT_TRUE(wServices.FindService(1, 10, wGroup, wpFound));
    EXPECT_EQ(wpFound, wA.get()) << "lowest group first";
    // Removing a service takes its container out, lowers the group's count and reports the group
    // it was in.
    EXPECT_TRUE(wServices.RemoveService(1, 10, wGroup));
    EXPECT_EQ(wGroup, 6);
    EXPECT_EQ(wServices.GetServicesNumber(6), 2);
    EXPECT_FALSE(wServices.IsServiceContainer(6, wA.get()));
    EXPECT_TRUE(wServices.RemoveService(1, 10, wGroup));
    EXPECT_EQ(wGroup, 7);
    EXPECT_EQ(wServices.GetServicesNumber(7), 0);
    EXPECT_FALSE(wServices.GetServicesContainerList(7, wList)) << "last member gone, list gone";
    EXPECT_FALSE(wServices.RemoveService(1, 10, wGroup));

    // RemoveServiceContainer drops only the container. Group 6 had 3 counted and lost wA, so it
    // counts 2 with only wC left, and group 7 at zero is no longer listed.
    EXPECT_TRUE(wServices.RemoveServiceContainer(6, wB.get()));
    EXPECT_EQ(wServices.GetServicesNumber(6), 2) << "taking a container out keeps the count";
    EXPECT_FALSE(wServices.RemoveServiceContainer(6, wB.get()));
    EXPECT_EQ(wServices.GetGroupsWithMembers(), (std::list<uint16_t>{6}));
}

} // namespace
