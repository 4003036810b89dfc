/*
 * Watches the power-fail line gpio24. Run reads the board type once, then polls every second until
 * a line file cannot be opened. Each poll reads the first byte of value and of active_low, works
 * out whether the physical line is low, and acts on the LEDs only when the state changes into
 * failure.
 */
#include "NetPowerModule/PowerWatcher.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace NetPowerModule
{

namespace
{

// Indices of the LED table.
const unsigned gscRed1 = 0;
const unsigned gscRed2 = 1;
const unsigned gscRed5 = 4;
const unsigned gscGreen1 = 5;
const unsigned gscGreen2 = 6;
const unsigned gscGreen5 = 9;

} // namespace

const char* const PowerWatcher::mscBoardTypePath = "/proc/Verrin-BoardType";
const char* const PowerWatcher::mscValuePath = "/sys/class/gpio/gpio24/value";
const char* const PowerWatcher::mscActiveLowPath = "/sys/class/gpio/gpio24/active_low";

PowerWatcher::PowerWatcher(const Files& arFiles, Leds& arLeds, ISleeper& arSleeper)
    : mrFiles(arFiles), mrLeds(arLeds), mrSleeper(arSleeper), mPowerFail(mscUnknown), mKnxBoard(false)
{
}

void PowerWatcher::Run()
{
    ReadBoardKind();
    while (Poll())
    {
        mrSleeper.Sleep(1);
    }
}

void PowerWatcher::ReadBoardKind()
{
    std::string wType;
    // Only three bytes are read, so a type longer than "KNX" that begins with it still matches. A
    // file that cannot be opened, or is not a regular file, gives a non-KNX board.
    mKnxBoard = mrFiles.Read(mscBoardTypePath, 3, wType) && wType == "KNX";
}

bool PowerWatcher::ReadLineFile(const char* apPath, std::string& arByte)
{
    // errno is cleared so that an empty file read without error can be told apart from a failed
    // read.
    errno = 0;
    if (!mrFiles.Read(apPath, 1, arByte))
    {
        std::perror("open");
        return false;
    }
    if (arByte.empty())
    {
        if (errno == 0)
        {
            errno = ENODATA; // an empty file: say so rather than "Success"
        }
        std::perror("read");
    }
    return true;
}

bool PowerWatcher::Poll()
{
    std::string wValue;
    std::string wActiveLow;
    if (!ReadLineFile(mscValuePath, wValue))
    {
        return false;
    }
    if (wValue.empty())
    {
        // Nothing could be read: this poll is skipped but the watcher keeps running.
        return true;
    }
    if (!ReadLineFile(mscActiveLowPath, wActiveLow))
    {
        return false;
    }
    if (wActiveLow.empty())
    {
        return true;
    }
    // A failure is the physical line low.
    bool wPowerFail = (wActiveLow[0] == '0') ? (wValue[0] != '1') : (wValue[0] == '1');
    unsigned char wFlag = wPowerFail ? 1 : 0;
    // mPowerFail starts at 0xFF, so the first poll always counts as a change. Example: active_low
    // "1" with value "1" gives a failure. The LEDs are set once each time failure begins; a return
    // of power leaves them as they are.
    if (wFlag != mPowerFail)
    {
        mPowerFail = wFlag;
        if (wPowerFail)
        {
            ShowPowerFail();
        }
    }
    return true;
}

void PowerWatcher::ShowPowerFail()
{
    mrLeds.led_off(gscRed2);
    mrLeds.led_off(gscGreen2);
    // A KNX board shows the failure on LED 1 (red-1 blinking), any other board on LED 5.
    mrLeds.led_off(mKnxBoard ? gscGreen1 : gscGreen5);
    mrLeds.led_blink(mKnxBoard ? gscRed1 : gscRed5);
}

} // namespace NetPowerModule
