#ifndef NETPOWERMODULE_ETHERNETWATCHER_H
#define NETPOWERMODULE_ETHERNETWATCHER_H

#include "NetPowerModule/Files.h"
#include "NetPowerModule/Leds.h"
#include "NetPowerModule/System.h"

#include <string>

namespace NetPowerModule
{

// One Ethernet port: the interface whose carrier is watched and its two LEDs
// (indices of Leds::led_paths).
struct sPort
{
    const char* mpInterface;
    unsigned mRedLed;
    unsigned mGreenLed;
};

extern const sPort gscEth1Port; // "--eth1": eth1, LED 3
extern const sPort gscEth2Port; // "--eth2": eth0, LED 4

// Watches the carrier and the address of one Ethernet port and shows its state
// on the port's LEDs. Single-threaded; two watchers (one per port) may run as
// separate processes and both rewrite "/tmp/FBIP".
class EthernetWatcher
{
public:
    // Address states, the result of check_address_state.
    enum eAddressState
    {
        ADDRESS_STATE_NONE = 0,      // no IPv4 address
        ADDRESS_STATE_DEFAULT = 1,   // the board's default address, nobody else answers for it
        ADDRESS_STATE_CONFLICT = 2,  // another host answers for the address
        ADDRESS_STATE_OTHER = 3,     // another address, nobody else answers for it
        ADDRESS_STATE_NO_CARRIER = 4 // only remembered: no carrier, and the starting value
    };

    static const char* const mscCarrierPath; // with the interface name
    static const char* const mscBridgeCarrierPath;
    static const char* const mscActionScriptPath;
    static const char* const mscDefaultAddressPath;
    static const char* const mscBridge;

    EthernetWatcher(const sPort& arPort, const Files& arFiles, Leds& arLeds, INetworkInterfaces& arInterfaces,
                    ICommandRunner& arRunner, ISleeper& arSleeper);

    // Polls once a second for ever.
    void Run();
    // One poll: carrier, address state, LEDs.
    void Poll();

    // The carrier file's first character as a number; 0 when it cannot be read.
    int read_carrier(const std::string& arInterface);
    // True when br0's carrier file can be opened (its content is not read).
    bool bridge_present();
    int check_address_state(const std::string& arInterface);

private:
    // The default address from the DHCP client's action script ("" when there is
    // none); its lines are also written to "/tmp/FBIP" for others.
    std::string ReadDefaultAddress();
    // arping's wait status; not 0 also when an argument is refused.
    int Arping(const std::string& arInterface, const std::string& arAddress);
    void ShowState(int aState);

    const sPort mPort;
    const Files& mrFiles;
    Leds& mrLeds;
    INetworkInterfaces& mrInterfaces;
    ICommandRunner& mrRunner;
    ISleeper& mrSleeper;
    int mPreviousState;
};

} // namespace NetPowerModule

#endif
