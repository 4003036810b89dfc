#ifndef EXTENSIONMODULE_EXTENSIONMI_H
#define EXTENSIONMODULE_EXTENSIONMI_H

namespace CommunicationModule
{
class IInterprocessCommunicationServer;
}

namespace ExtensionModule
{

class FieldbusServer;
class IOnboardIoDriver;

// Fieldbus side of the message hub, and the static entry through which plug-ins
// and the loader reach the fieldbus server. So far it only keeps the static
// references; the message handlers subscribe to the hub when they are added.
class ExtensionMI
{
public:
    ExtensionMI(CommunicationModule::IInterprocessCommunicationServer* ipcServer, FieldbusServer* fieldbusServer);
    virtual ~ExtensionMI();

    static void SetTheOnboardIoDriver(IOnboardIoDriver* driver);
    // Null before construction and after destruction.
    static FieldbusServer* GetTheFieldbusServer();

private:
    static CommunicationModule::IInterprocessCommunicationServer* mspIpcServer;
    static FieldbusServer* mspFieldbusServer;
    static IOnboardIoDriver* mspOnboardIoDriver;
};

} // namespace ExtensionModule

#endif
