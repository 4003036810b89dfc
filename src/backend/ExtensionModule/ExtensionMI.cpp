/*
 * Connects the interprocess hub to the extension side: on construction it subscribes to four
 * message families and then routes each message by identifier to fieldbus catalog changes,
 * on-board input reports, direct register accesses, or Modbus statistics for the analyzer. The hub
 * server, fieldbus server and on-board input driver sit in static pointers shared with other
 * callers; the destructor clears them and unsubscribes. Exceptions from any handler are caught in
 * ProcessNewMessage, so a bad message is dropped and the hub goes on. Direct-access answers can
 * arrive later on a driver thread and reach this object only through a shared gate that the
 * destructor closes.
 */
#include "ExtensionModule/ExtensionMI.h"

#include "CommunicationModule/IInterprocessCommunicationServer.h"
#include "CommunicationModule/InterprocessMessage.h"
#include "CommunicationModule/PeerText.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IFieldbusDriver.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"

#include <exception>
#include <map>
#include <mutex>
#include <typeinfo>

using CommunicationModule::DescribePeerMessage;
using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using CommunicationModule::QuotedPeerText;
using LoggingModule::LoggerManager;

namespace ExtensionModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_EXTENSION_MODULE;

// Message identifiers routed by HandleMessage; the same strings name the subscriptions.
const char* const gscFieldbusCatalog = "FIELDBUSCATALOG";
const char* const gscIo = "IO";
const char* const gscDirectAccess = "DIRECTACCESS";
const char* const gscAnalyzer = "ANALYZER";
// Subscribed, and unsubscribed, in this order.
const char* const gscFamilies[] = {gscFieldbusCatalog, gscIo, gscDirectAccess, gscAnalyzer};

// Name under which the fieldbus server holds the driver the analyzer statistics are read from.
const char* const gscModbusDriverName = "SERIALBUS";

// Ties a direct-access request type to the driver operation and to the type its answer is sent
// under.
struct sDirectAccessType
{
    const char* mRequest;
    eDirectOperation mOperation;
    const char* mResponse;
};
const sDirectAccessType gscDirectAccessTypes[] = {
    {"DARD_MODBUS_REQUEST", DIRECT_READ_REGISTER, "DARD_MODBUS_RESPONSE"},
    {"DAWD_MODBUS_REQUEST", DIRECT_WRITE_REGISTER, "DAWD_MODBUS_RESPONSE"},
};

// Names the expected sender in the log of a refused message.
const char* PeerName(eIpcActor actor)
{
    switch (actor)
    {
    case CommunicationModule::IPC_ACTOR_CONTROLLER: return "the controller";
    case CommunicationModule::IPC_ACTOR_MIDDLEEND: return "the middle end";
    default: return "another peer";
    }
}
} // namespace

// A driver may answer a direct access after this object is gone: the answer then
// finds no owner.
struct ExtensionMI::sAnswerGate
{
    // Held while an answer is delivered and while the destructor clears mpOwner, so destruction
    // waits for a delivery in progress.
    std::mutex mMutex;
    // Null after destruction; answers arriving then are dropped.
    ExtensionMI* mpOwner;
};

// Shared by all instances: null until a constructor or SetTheOnboardIoDriver sets them, and nulled
// again by the destructor.
CommunicationModule::IInterprocessCommunicationServer* ExtensionMI::mspIpcServer = nullptr;
FieldbusServer* ExtensionMI::mspFieldbusServer = nullptr;
IOnboardIoDriver* ExtensionMI::mspOnboardIoDriver = nullptr;

ExtensionMI::ExtensionMI(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                         FieldbusServer* fieldbusServer)
    : mpSubscribedServer(ipcServer), mpAnswerGate(std::make_shared<sAnswerGate>())
{
    mpAnswerGate->mpOwner = this;
    // The fieldbus server is recorded even without a hub server; only the subscriptions depend on
    // one.
    mspFieldbusServer = fieldbusServer;
    if (ipcServer != nullptr)
    {
        mspIpcServer = ipcServer;
        // The same string is computed in the destructor to unsubscribe.
        const std::string client = typeid(this).name();
        for (const char* family : gscFamilies)
        {
            // The handler captures this, so the subscriptions have to be removed before the object
            // goes, as the destructor does.
            ipcServer->RegisterToMessage(family, client, [this](eIpcActor actor, InterprocessMessage& message) {
                ProcessNewMessage(actor, message);
            });
        }
    }
}

ExtensionMI::~ExtensionMI()
{
    {
        // Closing the gate first makes every later driver answer a no-op.
        std::lock_guard<std::mutex> lock(mpAnswerGate->mMutex);
        mpAnswerGate->mpOwner = nullptr;
    }
    mspFieldbusServer = nullptr;
    mspOnboardIoDriver = nullptr;
    // Unsubscribes from the server recorded at construction, family by family in gscFamilies
    // order.
    if (mpSubscribedServer != nullptr)
    {
        const std::string client = typeid(this).name();
        for (const char* family : gscFamilies)
        {
            mpSubscribedServer->UnregisterFromMessage(family, client);
        }
        mspIpcServer = nullptr;
    }
}

void ExtensionMI::SetTheOnboardIoDriver(IOnboardIoDriver* driver) { mspOnboardIoDriver = driver; }

FieldbusServer* ExtensionMI::GetTheFieldbusServer() { return mspFieldbusServer; }

void ExtensionMI::RegisterProductOnOnboardIo(eOnboardIoType type, bool subscribe)
{
    // An input type with no suffix cannot be named to the controller, so nothing is sent.
    const char* suffix = OnboardIoSuffix(type);
    if (mspIpcServer == nullptr || suffix == nullptr)
    {
        return;
    }
    // The type is IOREG or IOUNREG followed by the input's suffix, sent to the controller only.
    InterprocessMessage message(gscIo, std::string(subscribe ? "IOREG" : "IOUNREG") + suffix);
    mspIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_CONTROLLER, message);
}

void ExtensionMI::Send(eIpcActor actor, InterprocessMessage& message)
{
    // Without a hub server the message is dropped without a log.
    if (mspIpcServer != nullptr)
    {
        mspIpcServer->SendMessage(actor, message);
    }
}

bool ExtensionMI::IsAcceptedSender(eIpcActor actor, eIpcActor expected, InterprocessMessage& message)
{
    // On false the refusal is logged and the caller skips the message.
    if (actor == expected)
    {
        return true;
    }
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessNewMessage"),
                                   DescribePeerMessage(message, actor) + " dropped: accepted only from " +
                                       PeerName(expected));
    return false;
}

void ExtensionMI::ProcessNewMessage(eIpcActor actor, InterprocessMessage& message)
{
    try
    {
        HandleMessage(actor, message);
    }
    catch (const std::exception& error)
    {
        // A parameter of another JSON kind (or a driver failing on one): the
        // message is dropped, the hub goes on.
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessNewMessage"),
                                       DescribePeerMessage(message, actor) +
                                           " dropped: " + QuotedPeerText(error.what()));
    }
}

// Catalog messages are accepted from the middle end and IO messages from the controller; direct
// access is taken from any sender and answered to it; analyzer messages of any type but MODBUS are
// ignored without a log.
void ExtensionMI::HandleMessage(eIpcActor actor, InterprocessMessage& message)
{
    const std::string identifier = message.GetIpcIdentifier();
    if (identifier == gscFieldbusCatalog)
    {
        // The middle end owns the configuration database.
        if (IsAcceptedSender(actor, CommunicationModule::IPC_ACTOR_MIDDLEEND, message))
        {
            ProcessFieldbusCatalogMessage(actor, message);
        }
    }
    else if (identifier == gscIo)
    {
        // Only the controller reads the inputs.
        if (IsAcceptedSender(actor, CommunicationModule::IPC_ACTOR_CONTROLLER, message))
        {
            ProcessIoMessage(message);
        }
    }
    else if (identifier == gscDirectAccess)
    {
        ProcessDirectAccessMessage(actor, message);
    }
    else if (identifier == gscAnalyzer)
    {
        if (message.GetIpcType() == "MODBUS")
        {
            ProcessAnalyzerModbusMessage(actor, message);
        }
    }
    else
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessNewMessage"),
                                       "Unhandled message id (" + QuotedPeerText(identifier) + ")");
    }
}

void ExtensionMI::ProcessFieldbusCatalogMessage(eIpcActor actor, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    if (mspFieldbusServer == nullptr)
    {
        LoggerManager::LogWarnMessage(gscModule, where, "mspFieldbusServer == NULL!");
        return;
    }
    // Every type needs "id", DELETE included.
    int id = 0;
    if (!message.GetValueFor("id", &id))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Missing parameter 'id'");
        return;
    }
    const std::string type = message.GetIpcType();
    bool done = false;
    if (type == "ADD")
    {
        done = mspFieldbusServer->NewFieldbusHasBeenRecorded(id);
        if (!done)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Error occured during load fieldbus (" + std::to_string(id) + ") plugin");
        }
    }
    else if (type == "UPDATE")
    {
        done = mspFieldbusServer->UpdateFieldbus(id);
        if (!done)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Error occured during reload fieldbus (" + std::to_string(id) + ") plugin");
        }
    }
    else if (type == "DELETE")
    {
        // DELETE gets no answer, whatever its outcome.
        mspFieldbusServer->DeleteFieldbus(id);
        return;
    }
    else
    {
        LoggerManager::LogWarnMessage(gscModule, where, "Unhandled message type (" + QuotedPeerText(type) + ")");
        return;
    }
    // The request itself goes back, "id" and all.
    message.SetIpcType(done ? "ACCEPTED" : "REJECTED");
    Send(actor, message);
}

void ExtensionMI::ProcessIoMessage(InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    if (mspOnboardIoDriver == nullptr)
    {
        LoggerManager::LogWarnMessage(gscModule, where, "mspOnboardIoDriver == NULL!");
        return;
    }
    if (!message.CheckKey("value"))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Missing parameter 'value'!");
        return;
    }
    const std::string type = message.GetIpcType();
    // The message type names the input; an unknown type maps to ONBOARDIO_NONE and is only logged.
    const eOnboardIoType input = OnboardIoTypeOfReport(type);
    if (input == ONBOARDIO_NONE)
    {
        LoggerManager::LogWarnMessage(gscModule, where, "Unhandled message type (" + QuotedPeerText(type) + ")");
        return;
    }
    // Status inputs carry a boolean value, the others a string; CheckKey above has already shown
    // the key is present.
    if (IsOnboardIoStatus(input))
    {
        bool value = false;
        message.GetValueFor("value", &value);
        mspOnboardIoDriver->UpdateLocalInput(input, value);
    }
    else
    {
        std::string value;
        message.GetValueFor("value", &value);
        mspOnboardIoDriver->UpdateLocalInput(input, value);
    }
}

void ExtensionMI::ProcessDirectAccessMessage(eIpcActor actor, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessDirectAccessMessage");
    const std::string identifier = message.GetIpcIdentifier();
    const std::string type = message.GetIpcType();
    // Each early failure is logged and answered under the request's own type, not the response
    // type, with success "false" and the error text.
    const auto fail = [&](const std::string& error) {
        LoggerManager::LogErrorMessage(gscModule, where, error);
        DirectAccessCallback(actor, identifier, type, {{"success", "false"}, {"errorMessage", error}});
    };
    if (mspFieldbusServer == nullptr)
    {
        fail("No fieldbus server available to process request");
        return;
    }
    std::string name;
    if (!message.GetValueFor("fieldbusName", &name))
    {
        fail("No fieldbus name provided to treat direct access request");
        return;
    }
    // lock() yields empty when no driver of that name is registered or it is already gone.
    const std::shared_ptr<IFieldbusDriver> driver = mspFieldbusServer->GetFieldbusDriver(name).lock();
    if (!driver)
    {
        fail("Fieldbus not yet registered");
        return;
    }
    // An unknown request type is only logged and, unlike the failures above, gets no answer.
    for (const sDirectAccessType& known : gscDirectAccessTypes)
    {
        if (type != known.mRequest)
        {
            continue;
        }
        // The driver answers once, maybe later and on its own thread, when the
        // access was sent; an access it refuses is only logged.
        const std::shared_ptr<sAnswerGate> gate = mpAnswerGate;
        const std::string response = known.mResponse;
        driver->ProcessDirectAccess(known.mOperation, message,
                                    [gate, actor, identifier, response](ConfigurationModule::DictionnaryType& answer) {
                                        std::lock_guard<std::mutex> lock(gate->mMutex);
                                        if (gate->mpOwner != nullptr)
                                        {
                                            gate->mpOwner->DirectAccessCallback(actor, identifier, response, answer);
                                        }
                                    });
        return;
    }
    LoggerManager::LogWarnMessage(gscModule, where, "Unhandled message type (" + QuotedPeerText(type) + ")");
}

void ExtensionMI::DirectAccessCallback(eIpcActor actor, const std::string& identifier, const std::string& type,
                                       const ConfigurationModule::DictionnaryType& answer)
{
    // A fresh message, so the answer carries only the dictionary entries, not the request's
    // parameters.
    InterprocessMessage message(identifier, type);
    ConvertMapToIpcMsg(answer, message);
    Send(actor, message);
}

void ExtensionMI::ConvertMapToIpcMsg(const ConfigurationModule::DictionnaryType& map, InterprocessMessage& message)
{
    for (const auto& entry : map)
    {
        // One message parameter per dictionary entry, under the same name.
        message.SetIpcParameters(entry.first, entry.second);
    }
}

void ExtensionMI::ProcessAnalyzerModbusMessage(eIpcActor actor, InterprocessMessage& request)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessAnalyzerModbusMessage");
    // A fresh message with the request's identifier and type; a failure sends it with only success
    // false.
    InterprocessMessage answer(request.GetIpcIdentifier(), request.GetIpcType());
    const auto fail = [&](const char* error) {
        LoggerManager::LogErrorMessage(gscModule, where, error);
        answer.SetIpcParameters("success", false);
        Send(actor, answer);
    };
    if (mspFieldbusServer == nullptr)
    {
        fail("No fieldbus server available to process request");
        return;
    }
    int id = 0;
    if (!request.GetValueFor("id", &id))
    {
        fail("Missing ID in the parameters");
        return;
    }
    const std::shared_ptr<IFieldbusDriver> driver = mspFieldbusServer->GetFieldbusDriver(gscModbusDriverName).lock();
    if (!driver)
    {
        fail("No modbus driver");
        return;
    }
    // Product 0: every slave the driver knows.
    std::map<int, std::map<eStatisticIdentifier, unsigned int>> statistics;
    // The result is keyed by slave number, then by statistic identifier.
    driver->GetStatisticRecord(statistics, 0, STATS_ALL_VALUES);
    CommunicationModule::JsonObject data;
    for (const auto& slave : statistics)
    {
        CommunicationModule::JsonObject counters;
        for (const auto& counter : slave.second)
        {
            // Keys become text: slave 3 with statistic 0 at 12 gives data["3"]["0"] = 12.
            answer.AddValueToObject(counters, std::to_string(static_cast<int>(counter.first)), counter.second);
        }
        answer.AddValueToObject(data, std::to_string(slave.first), counters);
    }
    answer.SetIpcParameters("success", true);
    // The request's id is echoed back with the data.
    answer.SetIpcParameters("id", id);
    answer.SetIpcParameters("data", data);
    Send(actor, answer);
}

} // namespace ExtensionModule
