/*
 * Polls a port once a second and shows on its red and green LEDs whether it has a carrier and
 * which address state its interface (or the bridge, when one exists) is in. Each poll reads the
 * carrier and then derives the state from the interface's IPv4 address, the default address in the
 * DHCP action script, and an arping duplicate-address probe. mPreviousState keeps the LEDs
 * untouched while the state stays the same. With no carrier both LEDs go off and the state is
 * reset, so the state found once the carrier returns is always shown.
 */
#include "NetPowerModule/EthernetWatcher.h"

#include "NetPowerModule/Addresses.h"

#include <cstdlib>

namespace NetPowerModule
{

namespace
{

// 1 << 20 is 1048576 bytes read from the action script at most.
const std::size_t gscMaxActionScriptSize = 1 << 20;
const char* const gscNoAddress = "0.0.0.0";

// The LED that shows each address state, and how; the port's other LED is off.
struct sStateLeds
{
    bool mRed;
    bool mBlink;
};
// ShowState indexes this table directly by state, so its entries follow the order of the states
// from NONE to OTHER.
const sStateLeds gscStateLeds[] = {
    {true, true},   // no address: red blinks
    {false, true},  // default address: green blinks
    {true, false},  // conflict: red on
    {false, false}, // another address: green on
};

} // namespace

const sPort gscEth1Port = {"eth1", 2, 7};
const sPort gscEth2Port = {"eth0", 3, 8};

const char* const EthernetWatcher::mscCarrierPath = "/sys/class/net/%s/carrier";
const char* const EthernetWatcher::mscBridgeCarrierPath = "/sys/class/net/br0/carrier";
const char* const EthernetWatcher::mscActionScriptPath = "/etc/udhcpc/udhcpc.action";
const char* const EthernetWatcher::mscDefaultAddressPath = "/tmp/FBIP";
const char* const EthernetWatcher::mscBridge = "br0";

EthernetWatcher::EthernetWatcher(const sPort& arPort, const Files& arFiles, Leds& arLeds,
                                 INetworkInterfaces& arInterfaces, ICommandRunner& arRunner, ISleeper& arSleeper)
    : mPort(arPort), mrFiles(arFiles), mrLeds(arLeds), mrInterfaces(arInterfaces), mrRunner(arRunner),
      mrSleeper(arSleeper), mPreviousState(ADDRESS_STATE_NO_CARRIER)
{
}

void EthernetWatcher::Run()
{
    for (;;)
    {
        Poll();
        mrSleeper.Sleep(1);
    }
}

void EthernetWatcher::Poll()
{
    // An unreadable or empty carrier file also counts as no carrier.
    if (read_carrier(mPort.mpInterface) == 0)
    {
        mrLeds.led_off(mPort.mRedLed);
        mrLeds.led_off(mPort.mGreenLed);
        mPreviousState = ADDRESS_STATE_NO_CARRIER;
        return;
    }
    // When br0 exists, the address is looked up on the bridge, not on the port.
    int wState = check_address_state(bridge_present() ? mscBridge : mPort.mpInterface);
    if (wState != mPreviousState)
    {
        mPreviousState = wState;
        ShowState(wState);
    }
}

int EthernetWatcher::read_carrier(const std::string& arInterface)
{
    std::string wPath = mscCarrierPath;
    // For "eth1" the path becomes /sys/class/net/eth1/carrier.
    wPath.replace(wPath.find("%s"), 2, arInterface);
    std::string wText;
    if (!mrFiles.Read(wPath, 1, wText) || wText.empty())
    {
        return 0;
    }
    return std::atoi(wText.c_str());
}

bool EthernetWatcher::bridge_present() { return mrFiles.CanOpen(mscBridgeCarrierPath); }

int EthernetWatcher::check_address_state(const std::string& arInterface)
{
    std::string wAddress = mrInterfaces.Ipv4Address(arInterface);
    // Read before the no-address check, so the default address file is rewritten on every poll
    // that has a carrier.
    std::string wDefaultAddress = ReadDefaultAddress();
    if (wAddress == gscNoAddress)
    {
        return ADDRESS_STATE_NONE;
    }
    // Both are dotted quads, whose text form is unique: equal texts, equal addresses.
    int wState =
        (!wDefaultAddress.empty() && wAddress == wDefaultAddress) ? ADDRESS_STATE_DEFAULT : ADDRESS_STATE_OTHER;
    // A nonzero result, including -1 from a refused name or address, is shown as a conflict even
    // when the address is the default one.
    return Arping(arInterface, wAddress) != 0 ? ADDRESS_STATE_CONFLICT : wState;
}

std::string EthernetWatcher::ReadDefaultAddress()
{
    std::string wScript;
    mrFiles.Read(mscActionScriptPath, gscMaxActionScriptSize, wScript);
    std::string wLines = DefaultAddressLines(wScript);
    // The extracted lines are written to the default address file read-only (0444), whatever
    // DefaultAddressOf makes of them.
    mrFiles.Replace(mscDefaultAddressPath, wLines, 0444);
    return DefaultAddressOf(wLines);
}

int EthernetWatcher::Arping(const std::string& arInterface, const std::string& arAddress)
{
    if (!IsInterfaceName(arInterface) || !IsDottedQuad(arAddress))
    {
        return -1;
    }
    // Sends two duplicate-address probes on that interface.
    return mrRunner.Run({"arping", "-D", "-I", arInterface, "-c", "2", arAddress});
}

void EthernetWatcher::ShowState(int aState)
{
    // Rejects states with no table entry, such as ADDRESS_STATE_NO_CARRIER.
    if (aState < ADDRESS_STATE_NONE || aState > ADDRESS_STATE_OTHER)
    {
        return;
    }
    // The other LED goes off first.
    const sStateLeds& wLeds = gscStateLeds[aState];
    mrLeds.led_off(wLeds.mRed ? mPort.mGreenLed : mPort.mRedLed);
    unsigned wShown = wLeds.mRed ? mPort.mRedLed : mPort.mGreenLed;
    if (wLeds.mBlink)
    {
        mrLeds.led_blink(wShown);
    }
    else
    {
        mrLeds.led_on(wShown);
    }
}

} // namespace NetPowerModule
