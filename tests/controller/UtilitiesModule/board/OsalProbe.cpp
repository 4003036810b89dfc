// Runs the controller's real OS services once and prints what they gave, as one
// JSON object: for the board stand-in only (it runs init scripts and "sync").

#include "UtilitiesModule/Osal.h"

#include <cstdio>
#include <string>

namespace
{

// A failed reading becomes JSON null; anything else is printed with 17 significant digits, so the
// double round-trips exactly (12.5 prints as "12.5").
std::string Reading(bool ok, double value)
{
    if (!ok)
    {
        return "null";
    }
    // Forty bytes hold any %.17g double: 17 digits, a sign, a point and an exponent such as
    // "e-308".
    char text[40];
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

const char* Flag(bool value) { return value ? "true" : "false"; }

} // namespace

int main()
{
    UtilitiesModule::Osal osal;
    const bool started = osal.StartService("mongodb");
    const bool restarted = osal.RunService("middleend", "restart no-bd-no-sd");
    // A name carrying ';' is passed in, and its outcome is printed under "refused".
    const bool refused = osal.RunService("middleend;reboot", "start");
    const bool synced = osal.RunCommand("sync");
    double load = 0.0;
    double ram = 0.0;
    double root = 0.0;
    double temperature = 0.0;
    double hot = 0.0;
    double critical = 0.0;
    const bool loadOk = osal.GetCpuLoadPercent(load);
    const bool ramOk = osal.GetRamFreePercent(ram);
    const bool rootOk = osal.GetFreeSpacePercent("/root", root);
    const bool temperatureOk = osal.GetCpuTemperature(temperature);
    // One call fills both limits, so "hot" and "critical" share rangeOk and are both null when it
    // fails.
    const bool rangeOk = osal.GetCpuTemperatureRange(&hot, &critical);
    // The database and SD-card checks run inside the argument list, in an order the language
    // leaves unspecified.
    std::printf("{\"started\":%s,\"restarted\":%s,\"refused\":%s,\"synced\":%s,\"load\":%s,\"ram\":%s,\"root\":%s,"
                "\"temperature\":%s,\"hot\":%s,\"critical\":%s,\"database\":%s,\"sd\":%s}\n",
                Flag(started), Flag(restarted), Flag(refused), Flag(synced), Reading(loadOk, load).c_str(),
                Reading(ramOk, ram).c_str(), Reading(rootOk, root).c_str(), Reading(temperatureOk, temperature).c_str(),
                Reading(rangeOk, hot).c_str(), Reading(rangeOk, critical).c_str(),
                Flag(osal.TestDBConnection("127.0.0.1", 27017)),
                Flag(osal.CheckDirectoryIsWritable("/media/sd-mmcblk1p1")));
    // The exit code is always 0, so each success or failure shows only in the JSON.
    return 0;
}
