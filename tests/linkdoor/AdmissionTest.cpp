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

const int gscHandshakeMs = 5000;
const std::string gscPeer = "localhost:0:0:100";
const std::string gscOther = "localhost:0:0:200";
const std::string gscThird = "localhost:0:0:300";

// A door on the test's clock, and what it decided.
struct Door
{
    Door() : admission(&Now, gscHandshakeMs) { gsNow = std::chrono::steady_clock::time_point() + 1h; }

    // A newcomer (free: the socket let go of its last peer); 0 when refused.
    std::uint64_t Knock(const std::string& peer, bool free = false)
    {
        std::uint64_t connection = 0;
        return admission.Admit(peer, free, connection) ? connection : 0;
    }
    // Let in, its handshake completed, held by the socket.
    std::uint64_t Enter(const std::string& peer)
    {
        const std::uint64_t connection = Knock(peer, true);
        admission.HandshakeCompleted();
        admission.Reached();
        return connection;
    }
    // Let in, dropped as silent once another knocked: its process is then behind.
    void DropSilent(const std::string& peer, const std::string& knocker)
    {
        Enter(peer);
        Knock(knocker);
        gsNow += 1s;
        ASSERT_TRUE(admission.SilentDropDue());
        admission.DroppingSilent();
        admission.DroppedAll();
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

// A connection whose handshake never completes (its client died in it) is gone
// once its handshake interval has surely ended: ZeroMQ closed it. It is not taken
// for a silent one.
TEST(Admission, AConnectionWhoseHandshakeNeverCompletesIsGoneOnceItsIntervalEnded)
{
    Door door;
    EXPECT_NE(door.Knock(gscPeer, true), 0u);
    gsNow += 6s;
    EXPECT_EQ(door.Knock(gscOther, true), 0u) << "ZeroMQ's timer may fire late";
    EXPECT_FALSE(door.admission.SilentDropDue());
    gsNow += 1001ms;
    EXPECT_NE(door.Knock(gscOther, true), 0u);
    door.admission.DroppedAll();
    EXPECT_NE(door.Knock(gscPeer, true), 0u) << "not behind";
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
// newcomer refused since it was let in, within the last 2 s, and once its handshake
// completed 1 s ago.
TEST(Admission, ASilentConnectionIsDroppedOnlyWhileAnotherWaits)
{
    const struct
    {
        const char* name;
        std::chrono::milliseconds knockAfter; // since its handshake; negative: nobody knocks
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
        const auto entered = gsNow;
        if (test.asks)
        {
            door.admission.Asked(connection);
        }
        if (test.knockAfter >= 0ms)
        {
            gsNow = entered + test.knockAfter;
            EXPECT_EQ(door.Knock(gscOther), 0u) << test.name;
        }
        gsNow = entered + test.judgedAfter;
        EXPECT_EQ(door.admission.SilentDropDue(), test.dropped) << test.name;
    }
}

// Its second runs from its handshake's end (slow on a loaded board), and from its
// prompt when one is owed to it, which goes first; a knock from before it was let
// in is no wait for it.
TEST(Admission, ASilentConnectionHasItsSecondFromItsHandshakeAndItsPrompt)
{
    Door door;
    EXPECT_EQ(door.Knock(gscOther), 0u);
    const std::uint64_t slow = door.Knock(gscPeer, true);
    EXPECT_NE(slow, 0u);
    gsNow += 1500ms;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "knocked before it was let in";
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 1s;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "its handshake is under way";
    door.admission.HandshakeCompleted();
    gsNow += 999ms;
    EXPECT_FALSE(door.admission.SilentDropDue());
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 1ms;
    EXPECT_TRUE(door.admission.SilentDropDue());

    door.admission.DroppedAll();
    const std::uint64_t next = door.Enter(gscPeer);
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 1500ms;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "its prompt is owed";
    door.admission.Prompted(next);
    gsNow += 999ms;
    EXPECT_FALSE(door.admission.SilentDropDue()) << "prompted a moment ago";
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 1ms;
    EXPECT_TRUE(door.admission.SilentDropDue());
}

// At its frames (that are no request) a silent connection is dropped only once more
// came while it was due than it could have queued before its request.
TEST(Admission, ASilentConnectionIsDroppedAtItsFramesOnlyPastWhatItCouldHaveQueued)
{
    Door door;
    door.Enter(gscPeer);
    for (int frame = 0; frame < 2 * Admission::mscFramesBeforeRequest; ++frame)
    {
        EXPECT_FALSE(door.admission.SilentAtFrame()) << "nobody waits";
    }
    EXPECT_EQ(door.Knock(gscOther), 0u);
    gsNow += 1s;
    for (int frame = 0; frame < Admission::mscFramesBeforeRequest; ++frame)
    {
        ASSERT_FALSE(door.admission.SilentAtFrame()) << frame;
    }
    EXPECT_TRUE(door.admission.SilentAtFrame());
}

// Once the link dropped the connection it had let in (held or not), or the held
// one went, the connections let in are prompted, each once its handshake completed
// and once only, until one asks.
TEST(Admission, ConnectionsArePromptedOnlyAfterTheLinkDroppedOrLostItsOwn)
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

    EXPECT_NE(door.Knock(gscPeer, true), 0u);
    door.admission.HandshakeCompleted();
    EXPECT_EQ(door.admission.PromptDue(), 0u) << "its predecessor asked and left by itself";
    door.admission.Asked(door.admission.LetIn());
    door.admission.HeldGone();
    connection = door.Enter(gscOther);
    EXPECT_EQ(door.admission.PromptDue(), connection) << "the held one went: its client may come back unaware";
}

// A process whose connection was dropped as silent waits behind one that knocked
// within 2 s, and comes in when nobody else knocks; once it asks it is a peer
// again.
TEST(Admission, AProcessDroppedAsSilentWaitsBehindAnotherThatKnocks)
{
    Door door;
    door.DropSilent(gscPeer, gscOther);
    EXPECT_EQ(door.Knock(gscPeer, true), 0u) << "behind the one that knocked";
    gsNow += 500ms;
    EXPECT_EQ(door.Knock(gscPeer, true), 0u);
    EXPECT_NE(door.Enter(gscOther), 0u);
    door.admission.DroppedAll();
    gsNow += 2001ms;
    const std::uint64_t again = door.Enter(gscPeer);
    EXPECT_NE(again, 0u) << "nobody else knocked of late";
    door.admission.Asked(again);
    door.admission.DroppedAll();
    EXPECT_EQ(door.Knock(gscThird), 0u);
    EXPECT_NE(door.Knock(gscPeer, true), 0u) << "it asked: no longer behind";
}

// One that waits behind still waits: a silent connection let in gives way to it,
// and two processes behind race as equals; its own knocks never put it behind
// itself.
TEST(Admission, OneWaitingBehindStillWaits)
{
    Door door;
    door.DropSilent(gscPeer, gscOther);
    door.admission.Prompted(door.Enter(gscThird)); // owed, the link having dropped one
    EXPECT_EQ(door.Knock(gscPeer), 0u);
    gsNow += 1s;
    ASSERT_TRUE(door.admission.SilentDropDue()) << "the one behind waits";
    door.admission.DroppingSilent();
    door.admission.DroppedAll();
    gsNow += 2001ms;
    EXPECT_EQ(door.Knock(gscThird), 0u);
    EXPECT_NE(door.Knock(gscPeer, true), 0u) << "both behind: the first that comes";

    Door own;
    own.DropSilent(gscPeer, gscPeer);
    EXPECT_NE(own.Knock(gscPeer, true), 0u) << "the knock that waited was its own";
}

} // namespace
