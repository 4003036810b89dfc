// What a threshold alarm adds to each change of the measurement it watches: many
// measurements updated in turn, as the fieldbus server thread does, each heard by a
// listener standing in for the change watcher, once without and once with one
// high-threshold alarm per measurement (levels never reached, so nothing is sent:
// the evaluation alone). Prints the time per changed update of both and the
// difference, the median of several rounds.
//
//   alarm_bench [--measurements N] [--updates U] [--rounds R]

#include "CoreModule/SystemData.h"
#include "CoreModule/SystemDataListener.h"
#include "EventModule/AlarmHighThreshold.h"
#include "EventModule/EventNotifier.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Reads what the change watcher reads when it hears of a change.
class WatcherStandIn : public CoreModule::SystemDataListener
{
public:
    void SystemDataUpdated(CoreModule::SystemData* data) override { mSum += data->GetSnapshot().mValue; }
    void SystemDataWaitInitalValue(CoreModule::SystemData*) override {}
    double mSum = 0.0;
};

// Nanoseconds per changed update over `updates` updates spread over the measurements.
double Round(std::size_t measurements, std::size_t updates, bool alarms)
{
    WatcherStandIn watcher;
    EventModule::EventNotifier notifier(nullptr);
    std::vector<std::unique_ptr<CoreModule::SystemData>> data;
    std::vector<std::unique_ptr<EventModule::AlarmHighThreshold>> bound;
    for (std::size_t i = 0; i < measurements; ++i)
    {
        data.emplace_back(new CoreModule::SystemData(static_cast<int>(i / 50 + 1), 1, static_cast<uint16_t>(i % 50 + 1),
                                                     ConfigurationModule::VALUE_FORMAT_U32));
        data.back()->RegisterListener(&watcher);
        if (alarms)
        {
            bound.emplace_back(new EventModule::AlarmHighThreshold(&notifier, static_cast<int>(i), 1, 2));
            bound.back()->SetAlarmConfiguration(4.2e9, 4.1e9, 4.0e9, 60);
            bound.back()->SetSystemData(data.back().get(), [](CoreModule::SystemData*) {});
        }
    }
    const UtilitiesModule::Timestamp now;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t u = 0; u < updates; ++u)
    {
        data[u % measurements]->SetActiveValue(1, static_cast<double>(u), now);
    }
    const auto end = std::chrono::steady_clock::now();
    bound.clear(); // unbound before their measurements go
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(updates);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    std::size_t measurements = 1600;
    std::size_t updates = 2000000;
    int rounds = 7;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--measurements") == 0 && value > 0)
        {
            measurements = static_cast<std::size_t>(value);
        }
        else if (std::strcmp(argv[i], "--updates") == 0 && value > 0)
        {
            updates = static_cast<std::size_t>(value);
        }
        else if (std::strcmp(argv[i], "--rounds") == 0 && value > 0)
        {
            rounds = static_cast<int>(value);
        }
        else
        {
            std::fprintf(stderr, "usage: alarm_bench [--measurements N] [--updates U] [--rounds R]\n");
            return 2;
        }
    }
    std::vector<double> without;
    std::vector<double> with;
    for (int round = 0; round < rounds; ++round)
    {
        without.push_back(Round(measurements, updates, false));
        with.push_back(Round(measurements, updates, true));
    }
    const double bare = Median(without);
    const double alarmed = Median(with);
    std::printf("alarm benchmark: %zu measurements updated in turn, %zu changed updates per round, median of %d "
                "rounds\n",
                measurements, updates, rounds);
    std::printf("per changed update: %.1f ns without alarms, %.1f ns with one threshold alarm per measurement\n", bare,
                alarmed);
    std::printf("evaluating the alarm adds %.1f ns per measurement change\n", alarmed - bare);
    return 0;
}
