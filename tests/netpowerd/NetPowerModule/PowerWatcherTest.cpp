/*
 * Tests PowerWatcher, which reads a GPIO value and its active_low flag from a fake board and
 * decides whether power has failed. On each new failure it writes a fixed LED pattern. Poll
 * returns whether watching goes on, and Run repeats Poll with one-second pauses. The board type
 * file chooses which LED pair the pattern uses. A FakeSleeper replaces the pauses and lets a test
 * change the board between polls.
 */
#include "NetPowerModule/PowerWatcher.h"

#include "support/Blocking.h"
#include "support/FakeBoard.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using NetPowerModule::PowerWatcher;

namespace
{

const char* const gscValue = "/sys/class/gpio/gpio24/value";
const char* const gscActiveLow = "/sys/class/gpio/gpio24/active_low";
const char* const gscBoardType = "/proc/Verrin-BoardType";

// On failure the second pair and the fifth green go off and the fifth red blinks. The KNX pattern
// uses the first pair in place of the fifth.
const std::map<std::string, std::string> gscFailPattern = {
    {"led-red-2", "none 0"}, {"led-green-2", "none 0"}, {"led-green-5", "none 0"}, {"led-red-5", "timer keep"}};
const std::map<std::string, std::string> gscNoChange;
const std::map<std::string, std::string> gscKnxFailPattern = {
    {"led-red-2", "none 0"}, {"led-green-2", "none 0"}, {"led-green-1", "none 0"}, {"led-red-1", "timer keep"}};

// active_low defaults to 0, so the value given is then the physical level.
void SetLine(FakeBoard& arBoard, const std::string& arValue, const std::string& arActiveLow = "0\n")
{
    arBoard.Write(gscValue, arValue);
    arBoard.Write(gscActiveLow, arActiveLow);
}

class PowerWatcherTest : public ::testing::Test
{
protected:
    FakeBoard mBoard;
    FakeSleeper mSleeper;
    PowerWatcher mWatcher{mBoard.mFiles, mBoard.mLeds, mSleeper};
};

} // namespace

TEST_F(PowerWatcherTest, FailureIsThePhysicalLineLow)
{
    struct sCase
    {
        const char* mpValue;
        const char* mpActiveLow;
        bool mPowerFail;
    };
    // Failure is a physical level of 0, that is, value equal to active_low: 0/0 and 1/1 fail,
    // while 1/0 and 0/1 do not. A value of x behaves like 0, failing with active_low 0 and not
    // with 1. The trailing newline is optional.
    const sCase wCases[] = {
        {"0\n", "0\n", true}, {"1\n", "1\n", true}, {"1\n", "0\n", false}, {"0\n", "1\n", false},
        {"1", "0", false},    {"x", "0", true},     {"x", "1", false},
    };
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(std::string("value ") + wCase.mpValue + " active_low " + wCase.mpActiveLow);
        FakeBoard wBoard;
        SetLine(wBoard, wCase.mpValue, wCase.mpActiveLow);
        PowerWatcher wWatcher(wBoard.mFiles, wBoard.mLeds, mSleeper);
        // The first poll sets the pattern at once when power is already failed, and touches nothing otherwise.
        EXPECT_TRUE(wWatcher.Poll());
        EXPECT_EQ(wBoard.ChangedLeds(), wCase.mPowerFail ? gscFailPattern : gscNoChange);
    }
}

TEST_F(PowerWatcherTest, EachNewFailureSetsThePatternAndTheReturnTouchesNoLed)
{
    SetLine(mBoard, "0\n");
    mWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), gscFailPattern);

    mBoard.KeepLeds();
    mWatcher.Poll();
    EXPECT_TRUE(mBoard.ChangedLeds().empty()) << "a lasting failure is shown once";

    // Only a change from good to failed writes the pattern; neither a lasting failure nor the
    // return of power touches the LEDs.
    SetLine(mBoard, "1\n");
    mWatcher.Poll();
    EXPECT_TRUE(mBoard.ChangedLeds().empty()) << "the return of power changes no LED";

    SetLine(mBoard, "0\n");
    mWatcher.Poll();
    EXPECT_EQ(mBoard.ChangedLeds(), gscFailPattern);
}

TEST_F(PowerWatcherTest, BoardKindChoosesTheLedOfThePattern)
{
    struct sCase
    {
        const char* mpType; // nullptr: no type file
        bool mKnx;
    };
    // The type must start with the capitals KNX. A shorter or lower-case text, an empty file and a
    // missing file all give the default pattern.
    const sCase wCases[] = {{"KNX", true},  {"KNX\n", true}, {"KNX-2", true}, {"KN", false},
                            {"knx", false}, {"", false},     {nullptr, false}};
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(wCase.mpType ? wCase.mpType : "(no type file)");
        FakeBoard wBoard;
        if (wCase.mpType)
        {
            wBoard.Write(gscBoardType, wCase.mpType);
        }
        SetLine(wBoard, "0\n");
        PowerWatcher wWatcher(wBoard.mFiles, wBoard.mLeds, mSleeper);
        wWatcher.ReadBoardKind();
        EXPECT_EQ(wWatcher.IsKnxBoard(), wCase.mKnx);
        wWatcher.Poll();
        EXPECT_EQ(wBoard.ChangedLeds(), wCase.mKnx ? gscKnxFailPattern : gscFailPattern);
    }
}

TEST_F(PowerWatcherTest, RunPollsEverySecondUntilALineFileCannotBeOpened)
{
    for (const char* wPath : {gscValue, gscActiveLow})
    {
        SCOPED_TRACE(wPath);
        FakeBoard wBoard;
        SetLine(wBoard, "1\n");
        FakeSleeper wSleeper;
        // After the third pause one line file disappears. The next poll cannot open it and Run
        // returns, so exactly three one-second pauses are recorded. With the line at 1, no LED
        // changes.
        wSleeper.mOnSleep = [&](std::size_t aCount) {
            if (aCount == 3)
            {
                wBoard.Remove(wPath);
            }
        };
        PowerWatcher(wBoard.mFiles, wBoard.mLeds, wSleeper).Run();
        EXPECT_EQ(wSleeper.mSeconds, (std::vector<unsigned>{1, 1, 1}));
        EXPECT_TRUE(wBoard.ChangedLeds().empty());
    }
}

TEST_F(PowerWatcherTest, AnEmptyReadSkipsThePollAndTheWatcherGoesOn)
{
    for (const char* wEmpty : {gscValue, gscActiveLow})
    {
        SCOPED_TRACE(wEmpty);
        FakeBoard wBoard;
        SetLine(wBoard, "0\n");
        // An empty file is a read that delivers nothing: the poll returns true and changes no LED.
        // The following poll with a real value then shows the failure.
        wBoard.Write(wEmpty, "");
        PowerWatcher wWatcher(wBoard.mFiles, wBoard.mLeds, mSleeper);
        EXPECT_TRUE(wWatcher.Poll());
        EXPECT_TRUE(wBoard.ChangedLeds().empty());

        wBoard.Write(wEmpty, "0\n");
        EXPECT_TRUE(wWatcher.Poll());
        EXPECT_EQ(wBoard.ChangedLeds(), gscFailPattern);
    }
}

TEST_F(PowerWatcherTest, ALineFileThatIsNoRegularFileIsAFailedReadAndTheWatcherGoesOn)
{
    // A FIFO without writer or a terminal would block the open or the read for
    // ever: each is a read that delivers nothing, and the next poll comes.
    PseudoTerminal wTerminal;
    struct sKind
    {
        const char* mpName;
        std::function<void(FakeBoard&, const std::string&)> mPlace;
        const char* mpError;
    };
    // Each kind is placed in turn over each line file: a FIFO, a link to a pseudo-terminal slave,
    // a link to /dev/ptmx, and a folder. The poll must not block, must print the error shown, and
    // must go on.
    const sKind wKinds[] = {
        {"FIFO without writer", [](FakeBoard& arBoard, const std::string& arPath) { arBoard.Fifo(arPath); },
         "read: Invalid argument\n"},
        {"pseudo-terminal",
         [&](FakeBoard& arBoard, const std::string& arPath) {
             arBoard.Remove(arPath);
             // Remove comes first, since Symlink does not replace an existing entry.
             arBoard.Symlink(wTerminal.SlavePath(), arPath);
         },
         "read: Invalid argument\n"},
        {"/dev/ptmx",
         [](FakeBoard& arBoard, const std::string& arPath) {
             arBoard.Remove(arPath);
             arBoard.Symlink("/dev/ptmx", arPath);
         },
         "read: Invalid argument\n"},
        {"folder", [](FakeBoard& arBoard, const std::string& arPath) { arBoard.Folder(arPath); },
         "read: Is a directory\n"},
    };
    for (const char* wPath : {gscValue, gscActiveLow})
    {
        for (const sKind& wKind : wKinds)
        {
            SCOPED_TRACE(std::string(wKind.mpName) + " in place of " + wPath);
            FakeBoard wBoard;
            SetLine(wBoard, "0\n");
            wKind.mPlace(wBoard, wPath);
            PowerWatcher wWatcher(wBoard.mFiles, wBoard.mLeds, mSleeper);
            ::testing::internal::CaptureStderr();
            bool wGoesOn = false;
            {
                BlockingGuard wGuard("a read of the power-fail line");
                wGoesOn = wWatcher.Poll();
            }
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), wKind.mpError);
            EXPECT_TRUE(wGoesOn);
            EXPECT_TRUE(wBoard.ChangedLeds().empty());

            // Write replaces the FIFO, link or folder with a regular file. The next poll then sees
            // the failure as new and writes the pattern.
            wBoard.Write(wPath, "0\n");
            EXPECT_TRUE(wWatcher.Poll());
            EXPECT_EQ(wBoard.ChangedLeds(), gscFailPattern);
        }
    }
}

TEST_F(PowerWatcherTest, ABoardTypeThatIsNoRegularFileIsNoKnxBoard)
{
    FakeBoard wBoard;
    wBoard.Fifo(gscBoardType);
    PowerWatcher wWatcher(wBoard.mFiles, wBoard.mLeds, mSleeper);
    {
        BlockingGuard wGuard("a read of the board type");
        // A FIFO as type file must not block ReadBoardKind, and it counts as no KNX board.
        wWatcher.ReadBoardKind();
    }
    EXPECT_FALSE(wWatcher.IsKnxBoard());
}
