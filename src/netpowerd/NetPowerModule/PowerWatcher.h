#ifndef NETPOWERMODULE_POWERWATCHER_H
#define NETPOWERMODULE_POWERWATCHER_H

#include "NetPowerModule/Files.h"
#include "NetPowerModule/Leds.h"
#include "NetPowerModule/System.h"

#include <string>

namespace NetPowerModule
{

// Watches the power-fail line (gpio24) and shows a failure on the LEDs.
// Single-threaded.
class PowerWatcher
{
public:
    static const char* const mscBoardTypePath;
    static const char* const mscValuePath;
    static const char* const mscActiveLowPath;

    PowerWatcher(const Files& arFiles, Leds& arLeds, ISleeper& arSleeper);

    // Reads the board kind, then polls once a second until a file of the line
    // cannot be opened.
    void Run();

    // The board is a KNX board when its type file begins with "KNX".
    void ReadBoardKind();
    bool IsKnxBoard() const { return mKnxBoard; }

    // One poll. False when a file of the line cannot be opened: the watcher ends.
    bool Poll();

private:
    static constexpr unsigned char mscUnknown = 0xFF;

    // Its first byte; false when it cannot be opened, an empty arByte when
    // nothing could be read.
    bool ReadLineFile(const char* apPath, std::string& arByte);
    void ShowPowerFail();

    const Files& mrFiles;
    Leds& mrLeds;
    ISleeper& mrSleeper;
    unsigned char mPowerFail;
    bool mKnxBoard;
};

} // namespace NetPowerModule

#endif
