#include "LinkDoor/Admission.h"

#include <algorithm>

namespace LinkDoor
{

Admission::Admission(SteadyClock clock)
    : mClock(clock), mAskRequired(true), mLastConnection(0), mLetIn(0), mLetInPeer(), mLetInReady(false),
      mLetInReached(false), mLetInTime(), mLetInAsked(false), mLetInPrompted(false), mPromptTime(), mPromptNext(false),
      mKnocked(false), mKnockTime(), mSilentPeers()
{
}

void Admission::SetAskRequired(bool required) { mAskRequired = required; }

bool Admission::IsSilentPeer(const std::string& peer) const
{
    return !peer.empty() && std::find(mSilentPeers.begin(), mSilentPeers.end(), peer) != mSilentPeers.end();
}

bool Admission::Waited(TimePoint since) const { return mClock() - since >= std::chrono::milliseconds(mscSilentMs); }

bool Admission::Admit(const std::string& peer, bool free, std::uint64_t& connection)
{
    const TimePoint now = mClock();
    if (mLetIn != 0 && mLetInReady && free)
    {
        mLetIn = 0; // it has gone: the socket held it and let go of it
    }
    const bool behind = IsSilentPeer(peer);
    const bool anotherWaits = mKnocked && now - mKnockTime <= std::chrono::milliseconds(mscWaitingMs);
    if (mLetIn == 0 && free && !(behind && anotherWaits))
    {
        mLetIn = ++mLastConnection;
        mLetInPeer = peer;
        mLetInReady = false;
        mLetInReached = false;
        mLetInTime = now;
        mLetInAsked = !mAskRequired;
        mLetInPrompted = false;
        mKnocked = false;
        connection = mLetIn;
        return true;
    }
    if (!behind)
    {
        mKnocked = true;
        mKnockTime = now;
    }
    return false;
}

void Admission::HandshakeCompleted()
{
    if (mLetIn != 0)
    {
        mLetInReady = true;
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

void Admission::DroppedAll()
{
    mPromptNext = mPromptNext || (mLetIn != 0 && mAskRequired);
    mLetIn = 0;
}

std::uint64_t Admission::PromptDue() const
{
    return mPromptNext && mLetIn != 0 && mLetInReady && !mLetInAsked && !mLetInPrompted ? mLetIn : 0;
}

bool Admission::SilentDropDue() const
{
    if (mLetIn == 0 || mLetInAsked || !mKnocked)
    {
        return false;
    }
    const TimePoint now = mClock();
    return now - mKnockTime <= std::chrono::milliseconds(mscWaitingMs) && Waited(mLetInTime) &&
           (!mLetInPrompted || Waited(mPromptTime));
}

void Admission::DroppingSilent()
{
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
