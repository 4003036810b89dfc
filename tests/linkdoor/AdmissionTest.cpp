#include "LinkDoor/Admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

using LinkDoor::Admission;
using namespace std::chrono_literals;

namespace
{

std::chrono::steady_clock::time_point gsNow;
std::chrono::steady_clock::time_point Now() { return gsNow; }

const std::string gscPeer = "localhost:0:0:100";
const std::string gscOther = "localhost:0:0:200";
const std::string gscThird = "localhost:0:0:300";

// A door on the test's clock, and what it decided.
struct Door
{
    Door() : admission(&Now) { gsNow = std::chrono::steady_clock::time_point() + 1h; }

    // A newcomer (free: the socket let go of its last peer); 0 when refused.
    std::uint64_t Knock(const std::string& peer, bool free = false)
    {
        std::uint64_t connection = 0;
        return admission.Admit(peer, free, connection) ? connection : 0;
    }
    // Let in, its handshake completed.
    std::uint64_t Enter(const std::string& peer)
    {
        const std::uint64_t connection = Knock(peer, true);
        admission.HandshakeCompleted();
        return connection;
    }

    Admission admission;
};

TEST(Admission, LetsOneConnectionInAtATimeAndTheNextOnceTheSocketLetGoOfIt)
{
    Door door;
    EXPECT_EQ(door.Knock(gscPeer), 0u) << "the socket still holds its last peer";
    const std::uint64_t first = door.Knock(gscPeer, true);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(door.Knock(gscOther, true), 0u) << "its handshake is under way";
    door.admission.HandshakeCompleted();
    EXPECT_EQ(door.Knock(gscOther), 0u) << "the socket holds it";
    const std::uint64_t second = door.Knock(gscOther, true);
    EXPECT_EQ(second, first + 1) << "gone: the socket held it and let go of it";
    EXPECT_EQ(door.admission.LetIn(), second);
    door.admission.DroppedAll();
    EXPECT_EQ(door.admission.LetIn(), 0u);
    EXPECT_EQ(door.Knock(gscThird, true), second + 1);
}

// A connection whose handshake completed is dropped at once when the socket, free,
// never held it (its client talks to nobody); one it held has simply gone.
TEST(Admission, AConnectionTheSocketNeverHeldIsDroppedAtOnce)
{
    Door door;
    door.Knock(gscPeer, true);
    EXPECT_FALSE(door.admission.UnreachableDropDue(true)) << "its handshake is under way";
    door.admission.HandshakeCompleted();
    EXPECT_FALSE(door.admission.UnreachableDropDue(false)) << "the socket takes it";
    EXPECT_TRUE(door.admission.UnreachableDropDue(true));

    door.admission.Reached();
    EXPECT_FALSE(door.admission.UnreachableDropDue(true)) << "held, then gone";
    EXPECT_NE(door.Knock(gscOther, true), 0u);
}

// A connection let in that has not asked is dropped only while another waits: a
// newcomer refused since it was let in, within the last 2 s, and once it has been
// let in (and prompted, if it was) for 1 s.
TEST(Admission, ASilentConnectionIsDroppedOnlyWhileAnotherWaits)
{
    const struct
    {
        const char* name;
        std::chrono::milliseconds knockAfter; // since let in; negative: nobody knocks
        std::chrono::milliseconds judgedAfter;
        bool asks;
        bool askRequired;
        bool dropped;
    } cases[] = {
        {"nobody knocks, however long", -1ms, 3600s, false, true, false},
        {"another knocked, at once", 0ms, 999ms, false, true, false},
        {"another knocked, a second later", 0ms, 1000ms, false, true, true},
        {"another knocked 2 s ago", 0ms, 2000ms, false, true, true},
        {"another knocked, then went", 0ms, 2001ms, false, true, false},
        {"another knocked late", 5000ms, 5500ms, false, true, true},
        {"it asked", 0ms, 1500ms, true, true, false},
        {"a link without the handshake", 0ms, 1500ms, false, false, false},
    };
    for (const auto& test : cases)
    {
        Door door;
        door.admission.SetAskRequired(test.askRequired);
        const std::uint64_t connection = door.Enter(gscPeer);
        const auto letIn = gsNow;
        if (test.asks)
        {
            door.admission.Asked(connection);
        }
        if (test.knockAfter >= 0ms)
        {
            gsNow = letIn + test.knockAfter;
            EXPECT_EQ(door.Knock(gscOther), 0u) << test.name;
        }
        gsNow = letIn + test.judgedAfter;
        EXPECT_EQ(door.admission.SilentDropDue(), test.dropped) << test.name;
    }
}

// A knock from before it was let in is no wait for it; a prompted connection has
// its second to answer the prompt.
TEST(Admission, ASilentConnectionHasItsSecondFromItsEntryAndItsPrompt)
{
    Door door;
    EXPECT_EQ(door.Knock(gscOther), 0u);
    door.Enter(gscPeer);
    gsNow += 1500ms;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "knocked before it was let in";

    door.admission.DroppedAll();
    const std::uint64_t next = door.Enter(gscPeer);
    gsNow += 800ms;
    door.admission.Prompted(next);
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 500ms;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "prompted 0.5 s ago";
    gsNow += 500ms;
    EXPECT_TRUE(door.admission.SilentDropDue());
}

// Once the link dropped the connection it had let in (held or not: its client cannot
// know), the connections let in are prompted, each once its handshake completed and
// once only, until one asks.
TEST(Admission, OnlyTheConnectionLetInAfterTheLinkDroppedItsOwnIsPrompted)
{
    Door door;
    door.admission.DroppedAll();
    std::uint64_t connection = door.Enter(gscPeer);
    EXPECT_EQ(door.admission.PromptDue(), 0u) << "nobody was dropped";
    door.admission.DroppedAll();

    connection = door.Knock(gscPeer, true);
    EXPECT_EQ(door.admission.PromptDue(), 0u) << "its handshake is under way";
    door.admission.HandshakeCompleted();
    EXPECT_EQ(door.admission.PromptDue(), connection);
    door.admission.Prompted(connection);
    EXPECT_EQ(door.admission.PromptDue(), 0u) << "once";
    EXPECT_NE(door.Knock(gscOther, true), 0u) << "it went without asking";
    door.admission.HandshakeCompleted();
    EXPECT_NE(door.admission.PromptDue(), 0u) << "the dropped client may come next";
    door.admission.Asked(door.admission.LetIn());
    door.admission.DroppedAll();

    connection = door.Enter(gscOther);
    door.admission.Asked(connection);
    EXPECT_EQ(door.admission.PromptDue(), 0u) << "it asked";
    EXPECT_NE(door.Knock(gscPeer, true), 0u);
    door.admission.HandshakeCompleted();
    EXPECT_EQ(door.admission.PromptDue(), 0u) << "its predecessor left by itself";
}

// A process whose connection was dropped as silent waits behind one that knocked
// within 2 s, and comes in when nobody else knocks; its knocks make nobody wait;
// once it asks it is a peer again.
TEST(Admission, AProcessDroppedAsSilentWaitsBehindAnotherThatKnocks)
{
    Door door;
    door.Enter(gscPeer);
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 1s;
    ASSERT_TRUE(door.admission.SilentDropDue());
    door.admission.DroppingSilent();
    door.admission.DroppedAll();

    EXPECT_EQ(door.Knock(gscPeer, true), 0u) << "behind the one that knocked";
    gsNow += 500ms;
    EXPECT_EQ(door.Knock(gscPeer, true), 0u);
    EXPECT_NE(door.Enter(gscOther), 0u);
    EXPECT_EQ(door.Knock(gscPeer), 0u) << "the door is taken";
    gsNow += 1500ms;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "one waiting behind makes nobody wait";

    door.admission.DroppedAll();
    const std::uint64_t again = door.Enter(gscPeer);
    EXPECT_NE(again, 0u) << "nobody else knocks";
    door.admission.Asked(again);
    door.admission.DroppedAll();
    EXPECT_EQ(door.Knock(gscThird), 0u);
    EXPECT_NE(door.Knock(gscPeer, true), 0u) << "it asked: no longer behind";
}

} // namespace
