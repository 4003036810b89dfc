// The backend's message layer run as in the program, for black-box tests with
// peers in other processes: the hub on four endpoints under a folder, the
// controller link, and a thread standing for the fieldbus server.
//
//   ipc_hub_harness FOLDER
//
// Log lines go to stderr. "READY" on stdout once the hub thread runs; the
// process stops in order (hub stopped, links closed) when the fieldbus thread
// ends, i.e. after the controller's "POWER_FAIL", and exits with 0.
// Test handlers: "ECHO" is sent back to its sender; "KIND" reads the int
// parameter "value" (a peer sending another kind makes the handler throw) and
// answers "KIND"/"VALUE"; "RELAY" is passed on to the actor in its int "to".

#include "CommunicationModule/InterprocessCommunicationManager.h"
#include "CommunicationModule/Supervisor.h"
#include "LoggingModule/Logger.h"
#include "UtilitiesModule/Thread.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace
{

class FieldbusStandIn : public UtilitiesModule::Thread
{
public:
    ~FieldbusStandIn() override { Stop(); }
    void Run() override
    {
        while (!IsStopRequested())
        {
            Sleep(0.2);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: " << argv[0] << " FOLDER" << std::endl;
        return 2;
    }
    const std::string folder = argv[1];
    std::mutex outputMutex;
    LoggingModule::Logger::SetLineSink([&outputMutex](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });

    FieldbusStandIn fieldbus;
    {
        CommunicationModule::InterprocessCommunicationManager hub;
        CommunicationModule::Supervisor supervisor(&hub, &fieldbus);
        CommunicationModule::IInterprocessCommunicationServer* server = &hub;
        hub.RegisterToMessage(
            "ECHO", "Echo",
            [server](CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) {
                server->SendMessage(actor, message);
            });
        hub.RegisterToMessage(
            "KIND", "Kind",
            [server](CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message) {
                int value = 0;
                message.GetValueFor("value", &value);
                CommunicationModule::InterprocessMessage answer("KIND", "VALUE");
                answer.SetIpcParameters("value", value);
                server->SendMessage(actor, answer);
            });
        hub.RegisterToMessage(
            "RELAY", "Relay",
            [server](CommunicationModule::eIpcActor, CommunicationModule::InterprocessMessage& message) {
                int to = 0;
                message.GetValueFor("to", &to);
                server->SendMessage(static_cast<CommunicationModule::eIpcActor>(to), message);
            });
        if (!hub.Initialize(false, "ipc://" + folder + "/me-be.ipc", "ipc://" + folder + "/ct-be.ipc",
                            "ipc://" + folder + "/be-ms.ipc", "ipc://" + folder + "/hi-be.ipc", -1))
        {
            std::cerr << "Initialization of IPC communication failed" << std::endl;
            return 255;
        }
        fieldbus.Start();
        hub.Start();
        supervisor.NotifyStart();
        std::cout << "READY" << std::endl;
        fieldbus.WaitEndOfEmbedeedThread();
        std::cout << "STOPPING" << std::endl;
        fieldbus.Stop();
        hub.Stop();
    }
    LoggingModule::Logger::SetLineSink(LoggingModule::Logger::LineSink());
    std::cout << "STOPPED" << std::endl;
    return 0;
}
