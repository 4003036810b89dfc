#ifndef EXTENSIONMODULE_EXTENSIONMI_H
#define EXTENSIONMODULE_EXTENSIONMI_H

// The fieldbus side of the message hub: "FIELDBUSCATALOG" (from the middle end),
// "IO" reports (from the controller), "DIRECTACCESS" and "ANALYZER" (from any
// peer); and the static entry through which the loader finds the fieldbus server
// and the on-board input driver reaches the controller.
//
// Threads: constructed and destroyed on the main thread; the handlers run on the
// hub thread; a direct-access answer is sent from the thread the driver answers
// on (the fieldbus server thread for the Modbus driver); RegisterProductOnOnboardIo
// runs on the threads that subscribe products (main at start-up, then the hub).
// The static members are written at construction, at destruction and when the
// on-board driver registers (main at start-up, or the hub thread), never while a
// handler of another thread reads them. mpAnswerGate->mMutex lets a late answer
// of a driver find this object gone instead of freed.

#include "CommunicationModule/IpcActor.h"
#include "ConfigurationModule/ConfigurationTypes.h"
#include "ExtensionModule/IOnboardIoDriver.h"

#include <memory>
#include <string>

namespace CommunicationModule
{
class IInterprocessCommunicationServer;
class InterprocessMessage;
} // namespace CommunicationModule

namespace ExtensionModule
{

class FieldbusServer;

class ExtensionMI
{
public:
    ExtensionMI(CommunicationModule::IInterprocessCommunicationServer* ipcServer, FieldbusServer* fieldbusServer);
    virtual ~ExtensionMI();

    ExtensionMI(const ExtensionMI&) = delete;
    ExtensionMI& operator=(const ExtensionMI&) = delete;

    void ProcessNewMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message);
    void ProcessDirectAccessMessage(CommunicationModule::eIpcActor actor,
                                    CommunicationModule::InterprocessMessage& message);
    void ProcessAnalyzerModbusMessage(CommunicationModule::eIpcActor actor,
                                      CommunicationModule::InterprocessMessage& message);
    void DirectAccessCallback(CommunicationModule::eIpcActor actor, const std::string& identifier,
                              const std::string& type, const ConfigurationModule::DictionnaryType& answer);
    void ConvertMapToIpcMsg(const ConfigurationModule::DictionnaryType& map,
                            CommunicationModule::InterprocessMessage& message);

    static void SetTheOnboardIoDriver(IOnboardIoDriver* driver);
    // Null before construction and after destruction.
    static FieldbusServer* GetTheFieldbusServer();
    // Asks the controller to report an input ("IOREG" + suffix) or to stop
    // ("IOUNREG" + suffix); nothing for a type that names no input, or without hub.
    static void RegisterProductOnOnboardIo(eOnboardIoType type, bool subscribe);

private:
    struct sAnswerGate;

    void HandleMessage(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message);
    void ProcessFieldbusCatalogMessage(CommunicationModule::eIpcActor actor,
                                       CommunicationModule::InterprocessMessage& message);
    void ProcessIoMessage(CommunicationModule::InterprocessMessage& message);
    // False (with a log line) when the message may not come from that peer.
    bool IsAcceptedSender(CommunicationModule::eIpcActor actor, CommunicationModule::eIpcActor expected,
                          CommunicationModule::InterprocessMessage& message);
    void Send(CommunicationModule::eIpcActor actor, CommunicationModule::InterprocessMessage& message);

    CommunicationModule::IInterprocessCommunicationServer* mpSubscribedServer;
    std::shared_ptr<sAnswerGate> mpAnswerGate;

    static CommunicationModule::IInterprocessCommunicationServer* mspIpcServer;
    static FieldbusServer* mspFieldbusServer;
    static IOnboardIoDriver* mspOnboardIoDriver;
};

} // namespace ExtensionModule

#endif
