#include "ExtensionModule/ExtensionMI.h"

namespace ExtensionModule
{

CommunicationModule::IInterprocessCommunicationServer* ExtensionMI::mspIpcServer = nullptr;
FieldbusServer* ExtensionMI::mspFieldbusServer = nullptr;
IOnboardIoDriver* ExtensionMI::mspOnboardIoDriver = nullptr;

ExtensionMI::ExtensionMI(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                         FieldbusServer* fieldbusServer)
{
    mspFieldbusServer = fieldbusServer;
    if (ipcServer != nullptr)
    {
        mspIpcServer = ipcServer;
    }
}

ExtensionMI::~ExtensionMI()
{
    mspFieldbusServer = nullptr;
    mspOnboardIoDriver = nullptr;
    mspIpcServer = nullptr;
}

void ExtensionMI::SetTheOnboardIoDriver(IOnboardIoDriver* driver) { mspOnboardIoDriver = driver; }

FieldbusServer* ExtensionMI::GetTheFieldbusServer() { return mspFieldbusServer; }

} // namespace ExtensionModule
