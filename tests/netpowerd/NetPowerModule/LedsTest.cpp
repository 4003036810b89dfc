/*
 * Checks Leds through a FakeBoard tree. Each operation takes an index into the LED table and
 * writes the trigger and brightness attributes of that one LED. ChangedLeds reports those writes
 * against the keep values set up front.
 */
#include "support/Blocking.h"
#include "support/FakeBoard.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using NetPowerModule::Leds;

TEST(LedsTest, EachOperationWritesItsAttributesOfOneLedAndNothingAboveIndexNine)
{
    struct sCase
    {
        const char* mpOperation;
        std::function<void(Leds&)> mCall;
        std::map<std::string, std::string> mChanged;
    };
    // Indices 0 to 4 map to led-red-1 to led-red-5, and 5 to 9 map to led-green-1 to led-green-5.
    // On writes trigger none and brightness 1, and off writes none and 0. Blink writes only
    // trigger timer and leaves brightness as it was. Index 10, and -1 cast to unsigned, write
    // nothing.
    const sCase wCases[] = {
        {"on red-1", [](Leds& arLeds) { arLeds.led_on(0); }, {{"led-red-1", "none 1"}}},
        {"off red-5", [](Leds& arLeds) { arLeds.led_off(4); }, {{"led-red-5", "none 0"}}},
        {"blink green-1", [](Leds& arLeds) { arLeds.led_blink(5); }, {{"led-green-1", "timer keep"}}},
        {"on green-5", [](Leds& arLeds) { arLeds.led_on(9); }, {{"led-green-5", "none 1"}}},
        {"on 10", [](Leds& arLeds) { arLeds.led_on(10); }, {}},
        {"off 10", [](Leds& arLeds) { arLeds.led_off(10); }, {}},
        {"blink 10", [](Leds& arLeds) { arLeds.led_blink(10); }, {}},
        {"off -1", [](Leds& arLeds) { arLeds.led_off(static_cast<unsigned>(-1)); }, {}},
    };
    for (const sCase& wCase : wCases)
    {
        SCOPED_TRACE(wCase.mpOperation);
        // A fresh board per case, so each case starts with every LED at keep keep.
        FakeBoard wBoard;
        wCase.mCall(wBoard.mLeds);
        EXPECT_EQ(wBoard.ChangedLeds(), wCase.mChanged);
    }
}

TEST(LedsTest, WritesWhatEchoWrites)
{
    FakeBoard wBoard;
    wBoard.mLeds.led_on(2);
    // Each value ends with a newline, as echo would write it.
    EXPECT_EQ(wBoard.Read("/sys/devices/platform/leds-gpio/leds/led-red-3/trigger"), "none\n");
    EXPECT_EQ(wBoard.Read("/sys/devices/platform/leds-gpio/leds/led-red-3/brightness"), "1\n");
}

TEST(LedsTest, AFifoInPlaceOfAnAttributeIsAFailedWriteAtOnce)
{
    const std::string wTrigger = "/sys/devices/platform/leds-gpio/leds/led-red-3/trigger";
    for (bool wWithReader : {false, true})
    {
        SCOPED_TRACE(wWithReader ? "with a reader" : "without a reader");
        FakeBoard wBoard;
        wBoard.Fifo(wTrigger);
        // Without a reader the open fails rather than waiting for one; with one,
        // nothing goes into the pipe: only a regular file is written.
        int wReader = wWithReader ? ::open(wBoard.Host(wTrigger).c_str(), O_RDONLY | O_NONBLOCK) : -1;
        {
            BlockingGuard wGuard("a write of an LED attribute");
            wBoard.mLeds.led_on(2);
        }
        // The trigger reads as <missing> because Read rejects the FIFO, while brightness is still
        // written: one failed attribute does not stop the other.
        EXPECT_EQ(wBoard.Led("led-red-3"), "<missing> 1");
        if (wWithReader)
        {
            char wByte = 0;
            // Nothing was written, so the non-blocking read gives 0 or -1, never a byte.
            EXPECT_LE(::read(wReader, &wByte, 1), 0); // nothing in the pipe
            ::close(wReader);
        }
    }
}
