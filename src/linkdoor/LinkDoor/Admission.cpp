/*
 * Keeps the state of the one connection let in, which the link's event calls advance and its
 * queries read. Admit opens a fresh record with a new number. HandshakeCompleted, Reached, Asked
 * and Prompted mark its progress, and PromptDue, SilentDropDue and SilentAtFrame decide from those
 * marks. Every time comes from mClock.
 */
#include "LinkDoor/Admission.h"

#include <algorithm>

namespace LinkDoor
{

namespace
{
std::chrono::milliseconds Ms(int ms) { return std::chrono::milliseconds(ms); }
} // namespace

Admission::Admission(SteadyClock clock, int handshakeMs)
    : mClock(clock), mHandshakeMs(handshakeMs), mAskRequired(true), mLastConnection(0), mLetIn(0), mLetInPeer(),
      mLetInTime(), mLetInReady(false), mReadyTime(), mLetInReached(false), mLetInAsked(false), mLetInPrompted(false),
      mPromptTime(), mFramesWhileDue(0), mPromptNext(false), mKnocked(false), mKnockTime(), mPeerKnocked(false),
      mPeerKnockTime(), mPeerKnocker(), mSilentPeers()
{
}

void Admission::SetAskRequired(bool required) { mAskRequired = required; }

bool Admission::IsSilentPeer(const std::string& peer) const
{
    return !peer.empty() && std::find(mSilentPeers.begin(), mSilentPeers.end(), peer) != mSilentPeers.end();
}

bool Admission::Admit(const std::string& peer, bool free, std::uint64_t& connection)
{
    const TimePoint now = mClock();
    // The slot is freed lazily, at the next newcomer. A ready connection is gone once the socket
    // is free again; one not ready is gone after its interval plus slack, for example after more
    // than 5000 ms with a handshakeMs of 3000.
    if (mLetIn != 0 && (mLetInReady ? free : now - mLetInTime > Ms(mHandshakeMs + mscHandshakeSlackMs)))
    {
        mLetIn = 0; // gone: held and let go of, or its handshake cut short by ZeroMQ
    }
    const bool behind = IsSilentPeer(peer);
    const bool anotherWaits =
        mPeerKnocked && now - mPeerKnockTime <= Ms(mscWaitingMs) && (peer.empty() || peer != mPeerKnocker);
    if (mLetIn == 0 && free && !(behind && anotherWaits))
    {
        mLetIn = ++mLastConnection;
        mLetInPeer = peer;
        mLetInTime = now;
        mLetInReady = false;
        mLetInReached = false;
        // On a link that need not ask, the connection counts as having asked from the start, which
        // turns off both its prompt and its silent drop.
        mLetInAsked = !mAskRequired;
        mLetInPrompted = false;
        mFramesWhileDue = 0;
        mKnocked = false;
        connection = mLetIn;
        return true;
    }
    mKnocked = true;
    mKnockTime = now;
    // Only a process that does not wait behind becomes the knocker that a silent one must yield
    // to.
    if (!behind)
    {
        mPeerKnocked = true;
        mPeerKnockTime = now;
        mPeerKnocker = peer;
    }
    return false;
}

void Admission::HandshakeCompleted()
{
    if (mLetIn != 0 && !mLetInReady)
    {
        mLetInReady = true;
        mReadyTime = mClock();
    }
}

void Admission::Reached() { mLetInReached = mLetIn != 0; }

void Admission::Asked(std::uint64_t connection)
{
    if (connection == 0 || connection != mLetIn)
    {
        return;
    }
    mLetInAsked = true;
    mPromptNext = false;
    // A process that asks is a peer after all.
    mSilentPeers.erase(std::remove(mSilentPeers.begin(), mSilentPeers.end(), mLetInPeer), mSilentPeers.end());
}

void Admission::Prompted(std::uint64_t connection)
{
    if (connection != 0 && connection == mLetIn && !mLetInPrompted)
    {
        mLetInPrompted = true;
        mPromptTime = mClock();
    }
}

// A prompt is owed only on a link that asks; once owed, it stays owed until a connection asks.
void Admission::HeldGone() { mPromptNext = mPromptNext || mAskRequired; }

void Admission::DroppedAll()
{
    // The prompt is owed only when a connection was let in at the drop.
    mPromptNext = mPromptNext || (mLetIn != 0 && mAskRequired);
    mLetIn = 0;
}

std::uint64_t Admission::PromptDue() const
{
    return mPromptNext && mLetIn != 0 && mLetInReady && !mLetInAsked && !mLetInPrompted ? mLetIn : 0;
}

bool Admission::SilentDropDue() const
{
    if (mLetIn == 0 || mLetInAsked || !mLetInReady || !mKnocked || (mPromptNext && !mLetInPrompted))
    {
        return false; // its handshake or its prompt first
    }
    const TimePoint now = mClock();
    // Example: a knock at 0 s and a handshake completed at 0.5 s with no prompt make the drop due
    // from 1.5 s to 2 s; a later knock extends that window.
    return now - mKnockTime <= Ms(mscWaitingMs) && now - mReadyTime >= Ms(mscSilentMs) &&
           (!mLetInPrompted || now - mPromptTime >= Ms(mscSilentMs));
}

bool Admission::SilentAtFrame()
{
    if (!SilentDropDue())
    {
        mFramesWhileDue = 0;
        return false;
    }
    // The 1101st frame seen in a row while a drop is due drops the connection; a look at which it
    // is not due resets the count.
    return ++mFramesWhileDue > mscFramesBeforeRequest;
}

void Admission::DroppingSilent()
{
    // An unknown process is never remembered; when the list passes 16, its oldest entry is
    // forgotten.
    if (!mLetInPeer.empty() && !IsSilentPeer(mLetInPeer))
    {
        mSilentPeers.push_back(mLetInPeer);
        if (mSilentPeers.size() > mscMaxSilentPeers)
        {
            mSilentPeers.pop_front();
        }
    }
}

} // namespace LinkDoor
