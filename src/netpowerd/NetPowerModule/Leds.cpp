/*
 * Drives the board's LEDs through the Linux LED class. Each call maps an index to one of the ten
 * sysfs folders and writes one attribute file through Files::Write. On and off first clear the
 * trigger, then set the brightness; blink only sets the timer trigger.
 */
#include "NetPowerModule/Leds.h"

#include <string>

namespace NetPowerModule
{

const char Leds::led_paths[10][100] = {
    "/sys/devices/platform/leds-gpio/leds/led-red-1",   "/sys/devices/platform/leds-gpio/leds/led-red-2",
    "/sys/devices/platform/leds-gpio/leds/led-red-3",   "/sys/devices/platform/leds-gpio/leds/led-red-4",
    "/sys/devices/platform/leds-gpio/leds/led-red-5",   "/sys/devices/platform/leds-gpio/leds/led-green-1",
    "/sys/devices/platform/leds-gpio/leds/led-green-2", "/sys/devices/platform/leds-gpio/leds/led-green-3",
    "/sys/devices/platform/leds-gpio/leds/led-green-4", "/sys/devices/platform/leds-gpio/leds/led-green-5",
};

Leds::Leds(const Files& arFiles) : mrFiles(arFiles) {}

void Leds::led_on(unsigned aIndex)
{
    // The trigger is cleared first so that a blink started by led_blink stops and the brightness
    // written next is not overridden.
    WriteAttribute(aIndex, "trigger", "none");
    WriteAttribute(aIndex, "brightness", "1");
}

void Leds::led_off(unsigned aIndex)
{
    WriteAttribute(aIndex, "trigger", "none");
    WriteAttribute(aIndex, "brightness", "0");
}

void Leds::led_blink(unsigned aIndex) { WriteAttribute(aIndex, "trigger", "timer"); }

// The bytes "echo VALUE > DIRECTORY/ATTRIBUTE" writes, without a shell per write.
void Leds::WriteAttribute(unsigned aIndex, const char* apAttribute, const char* apValue)
{
    // An index of 10 or more is dropped here, so the ten-row table is never read past its end.
    if (aIndex >= mscLedCount)
    {
        return;
    }
    // The result is ignored. For example, index 7 with "brightness" and "1" writes "1\n" into
    // led-green-3/brightness.
    mrFiles.Write(std::string(led_paths[aIndex]) + "/" + apAttribute, std::string(apValue) + "\n");
}

} // namespace NetPowerModule
