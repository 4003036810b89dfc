#ifndef LEDMODULE_LED_H
#define LEDMODULE_LED_H

#include <string>

namespace UtilitiesModule
{
class Osal;
}

namespace LedModule
{

// State codes shown by an LED; any other value switches it off.
enum eLedState
{
    LED_STATE_OFF = 0,
    LED_STATE_RED = 1,
    LED_STATE_RED_BLINK = 2,
    LED_STATE_GREEN = 3,
    LED_STATE_GREEN_BLINK = 4,
    LED_STATE_ORANGE = 5,
    LED_STATE_ORANGE_BLINK = 6
};

// One tri-colour LED of the board: three single-colour LED-class devices with the
// same number ("/sys/class/leds/led-{green,red,orange}-N"). A pattern is always
// the six writes trigger then brightness for orange, red and green, in that
// order; blinking is the kernel's "timer" trigger with its default times.
//
// Threads: none of its own, no lock; used by one thread at a time (the main
// thread during start-up, the timer thread afterwards).
class Led
{
public:
    Led();
    virtual ~Led();
    Led(const Led&) = delete;
    Led& operator=(const Led&) = delete;

    // Binds to LED `number` and switches its three colours off.
    bool Initialize(std::string number, UtilitiesModule::Osal* osal);
    // Shows the pattern of `state`; true when all six writes succeeded. The first
    // failed write ends the sequence and keeps the previous state.
    bool Update(int state);

    int GetCurrentState() { return mCurrentState; }

private:
    // Trigger and brightness of orange, red and green, in that order.
    bool WriteAll(const char* const (&writes)[3][2]);

    std::string mNumber;
    std::string mGreenDirectory;
    std::string mRedDirectory;
    std::string mOrangeDirectory;
    int mCurrentState;
    UtilitiesModule::Osal* mpOsal;
};

} // namespace LedModule

#endif
