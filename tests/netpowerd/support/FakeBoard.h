#ifndef NETPOWERD_TESTS_FAKEBOARD_H
#define NETPOWERD_TESTS_FAKEBOARD_H

#include "NetPowerModule/Files.h"
#include "NetPowerModule/Leds.h"
#include "NetPowerModule/System.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

// A board tree in a fresh temporary folder, removed at the end; the watchers see
// it through Files rooted there.
class FakeBoard
{
    std::string mRoot; // first: the files below are rooted there

public:
    FakeBoard();
    ~FakeBoard();
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    // Paths are the board's absolute paths ("/sys/..."). Write replaces anything
    // but a file in the way.
    void Write(const std::string& arPath, const std::string& arText);
    std::string Read(const std::string& arPath) const; // "<missing>" when absent or no file
    void Remove(const std::string& arPath);
    void Symlink(const std::string& arTarget, const std::string& arPath);
    void Fifo(const std::string& arPath);   // in place of what is there
    void Folder(const std::string& arPath); // in place of what is there
    std::string Host(const std::string& arPath) const;

    // Every LED of the table with "keep" in both attributes: a write shows.
    void KeepLeds();
    // "TRIGGER BRIGHTNESS" of an LED by name ("led-red-5"), line ends dropped.
    std::string Led(const std::string& arName) const;
    // The LEDs whose attributes are not "keep keep", with their state.
    std::map<std::string, std::string> ChangedLeds() const;

    NetPowerModule::Files mFiles;
    NetPowerModule::Leds mLeds;
};

// Records each command line and answers with mStatus (a wait status).
class FakeRunner : public NetPowerModule::ICommandRunner
{
public:
    int Run(const std::vector<std::string>& arArgv) override
    {
        mCalls.push_back(arArgv);
        return mStatus;
    }
    std::vector<std::vector<std::string>> mCalls;
    int mStatus = 0;
};

// Addresses by interface; "0.0.0.0" for any other.
class FakeInterfaces : public NetPowerModule::INetworkInterfaces
{
public:
    std::string Ipv4Address(const std::string& arInterface) override
    {
        auto wFound = mAddresses.find(arInterface);
        return wFound == mAddresses.end() ? "0.0.0.0" : wFound->second;
    }
    std::map<std::string, std::string> mAddresses;
};

// Counts the pauses and runs mOnSleep at each, in place of sleeping.
class FakeSleeper : public NetPowerModule::ISleeper
{
public:
    void Sleep(unsigned aSeconds) override
    {
        mSeconds.push_back(aSeconds);
        if (mOnSleep)
        {
            mOnSleep(mSeconds.size());
        }
    }
    std::vector<unsigned> mSeconds;
    std::function<void(std::size_t)> mOnSleep;
};

#endif
