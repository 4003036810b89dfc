#ifndef NETPOWERMODULE_LEDS_H
#define NETPOWERMODULE_LEDS_H

#include "NetPowerModule/Files.h"

namespace NetPowerModule
{

// The board's LEDs: LED N is the pair led-red-N and led-green-N, each a
// single-colour device of the Linux LED class. The results of the writes are
// not looked at.
class Leds
{
public:
    // Indices 0 to 4: led-red-1 to led-red-5; 5 to 9: led-green-1 to led-green-5.
    static const char led_paths[10][100];
    static constexpr unsigned mscLedCount = 10;

    explicit Leds(const Files& arFiles);

    // Each does nothing for an index above 9.
    void led_on(unsigned aIndex);
    void led_off(unsigned aIndex);
    // The kernel's timer trigger with its default blink times; brightness untouched.
    void led_blink(unsigned aIndex);

private:
    void WriteAttribute(unsigned aIndex, const char* apAttribute, const char* apValue);

    const Files& mrFiles;
};

} // namespace NetPowerModule

#endif
