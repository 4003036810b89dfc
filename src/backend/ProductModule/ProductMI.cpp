/*
 * Connects the backend's product objects to the interprocess message hub. Initialize creates the
 * data watcher and registers three message handlers. It then builds the ProductCatalog and
 * VirtualProductManager from the configuration service and starts the watcher timer; the
 * destructor undoes this with the products going first. PRODUCTCATALOG messages add, reload or
 * delete catalogue products and rebuild the virtual products made from them. VIRTUALPRODUCT
 * messages create, update or delete virtual products, pass on settings and commands, and seed
 * initial values, while an AUTHORIZATION RESET reloads the watcher cache. The two message wrappers
 * catch exceptions thrown while reading parameters, so a malformed message is logged and dropped.
 */
#include "ProductModule/ProductMI.h"

#include "CommunicationModule/PeerText.h"
#include "CoreModule/SystemDataFactory.h"
#include "CoreModule/SystemDataWatcher.h"
#include "ExtensionModule/PrintableText.h"
#include "LoggingModule/LoggerManager.h"
#include "ProductModule/ProductCatalog.h"
#include "ProductModule/VirtualProduct.h"
#include "ProductModule/VirtualProductManager.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <typeinfo>

using CommunicationModule::DescribePeerMessage;
using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using CommunicationModule::JsonArray;
using CommunicationModule::JsonObject;
using CommunicationModule::JsonValue;
using CommunicationModule::QuotedPeerText;
using ExtensionModule::PrintableText;
using LoggingModule::LoggerManager;

namespace ProductModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_PRODUCT_MODULE;

const char* const gscProductCatalog = "PRODUCTCATALOG";
const char* const gscVirtualProduct = "VIRTUALPRODUCT";
const char* const gscAuthorization = "AUTHORIZATION";

// Used only for log text in IsAcceptedSender; any actor not listed is reported as the backend.
const char* PeerName(eIpcActor actor)
{
    switch (actor)
    {
    case CommunicationModule::IPC_ACTOR_MIDDLEEND: return "the middle end";
    case CommunicationModule::IPC_ACTOR_HISTORIAN: return "the historian";
    case CommunicationModule::IPC_ACTOR_CONTROLLER: return "the controller";
    case CommunicationModule::IPC_ACTOR_MAINTENANCESHELL: return "the maintenance shell";
    default: return "the backend";
    }
}

// The value of an initial-value element: a number, or the texts the message
// layer writes for a value that is not a number.
bool ReadInitialValue(InterprocessMessage& message, const JsonObject& element, double& value)
{
    // Only the exact texts "nan" and "inf" are mapped here; any other text, or a missing key, is
    // left to GetValueFromObject, whose result decides.
    const JsonObject::const_iterator found = element.find("value");
    if (found != element.end() && found->second.is_string())
    {
        const std::string& text = found->second.get_ref<const std::string&>();
        if (text == "nan")
        {
            value = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (text == "inf")
        {
            value = std::numeric_limits<double>::infinity();
            return true;
        }
    }
    return message.GetValueFromObject(element, "value", &value);
}
} // namespace

// Namespace-scope definition of the static constexpr member, which gives it storage when it is
// bound to a reference before C++17.
constexpr double ProductMI::mscWatcherPeriodSeconds;

// Every pointer is null until Initialize; the timer gets its period here but is not started.
ProductMI::ProductMI()
    : mpServer(nullptr), wspConfiguration(), mpProductCatalog(nullptr), mpVirtualProductManager(nullptr),
      mpSystemDataWatcher(nullptr), mTimer(mscWatcherPeriodSeconds)
{
}

ProductMI::~ProductMI()
{
    // The timer holds the watcher as its listener, so it is stopped before the watcher is deleted
    // below.
    mTimer.Stop();
    if (mpServer != nullptr)
    {
        // The client key is the name of the pointer type, the same string that Initialize
        // registered under, so each unregister matches its registration.
        const std::string client = typeid(this).name();
        mpServer->UnregisterFromMessage(gscProductCatalog, client);
        mpServer->UnregisterFromMessage(gscVirtualProduct, client);
        mpServer->UnregisterFromMessage(gscAuthorization, client);
    }
    // The products go first: their measurements leave the watcher as they go.
    delete mpVirtualProductManager;
    mpVirtualProductManager = nullptr;
    // The manager keeps a raw pointer to the catalogue, so the catalogue is deleted only after the
    // manager.
    delete mpProductCatalog;
    mpProductCatalog = nullptr;
    // The global notifier is cleared only when it still points at this watcher, so a notifier set
    // elsewhere is left in place.
    if (CoreModule::SystemDataFactory::mspDataNotifier == mpSystemDataWatcher)
    {
        CoreModule::SystemDataFactory::SetDataNotifier(nullptr);
    }
    delete mpSystemDataWatcher;
    mpSystemDataWatcher = nullptr;
}

bool ProductMI::Initialize(CommunicationModule::IInterprocessCommunicationServer* server,
                           std::weak_ptr<ConfigurationModule::IConfigurationService> configuration,
                           ExtensionModule::ExtensionManager* extensionMgr,
                           ExtensionModule::FieldbusServer* fieldbusServer)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    // A non-null watcher marks an Initialize that has already run, so a second call is refused.
    if (mpSystemDataWatcher != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Already initialized");
        return false;
    }
    mpSystemDataWatcher = new CoreModule::SystemDataWatcher(server);
    // Each timer tick reaches the watcher through its ITimerListener interface.
    mTimer.RegisterListener(static_cast<UtilitiesModule::ITimerListener*>(mpSystemDataWatcher));
    CoreModule::SystemDataFactory::SetDataNotifier(mpSystemDataWatcher);

    // With a null server no handler is registered and Send does nothing, but the watcher and
    // products are still built.
    if (server != nullptr)
    {
        mpServer = server;
        const std::string client = typeid(this).name();
        mpServer->RegisterToMessage(gscProductCatalog, client, [this](eIpcActor sender, InterprocessMessage& message) {
            ProcessProductCatalogMessage(sender, message);
        });
        mpServer->RegisterToMessage(gscVirtualProduct, client, [this](eIpcActor sender, InterprocessMessage& message) {
            ProcessVirtualProductMessage(sender, message);
        });
        mpServer->RegisterToMessage(gscAuthorization, client, [this](eIpcActor sender, InterprocessMessage& message) {
            ProcessOtherMessage(sender, message);
        });
    }

    wspConfiguration = configuration;
    // The catalogue is built before the manager, which takes a pointer to it.
    mpProductCatalog = new ProductCatalog(extensionMgr, configuration);
    mpVirtualProductManager = new VirtualProductManager(mpProductCatalog, fieldbusServer);
    mpVirtualProductManager->Initialize();

    // On any failure below, the objects already created stay in place for the destructor and the
    // timer is not started.
    if (!mpProductCatalog->Initialize())
    {
        return false;
    }
    std::list<ConfigurationModule::sVirtualProductConfigurationType> records;
    if (!GetVirtualProductsListFromConfiguration(records))
    {
        return false;
    }
    if (!mpVirtualProductManager->InitializeProducts(records))
    {
        return false;
    }
    // The timer starts only once every catalogue product and virtual product has been initialised.
    StartTimer();
    return true;
}

CoreModule::SystemData* ProductMI::GetVirtualProductSystemData(int productId, int channelId, unsigned short serviceId)
{
    if (mpVirtualProductManager == nullptr)
    {
        return nullptr;
    }
    // A missing manager or an unknown product id both give null.
    VirtualProduct* product = mpVirtualProductManager->GiveMeVirtualProduct(productId);
    if (product == nullptr)
    {
        return nullptr;
    }
    return product->GetSystemDataOfType(channelId, serviceId);
}

bool ProductMI::RegisterNewProduct(std::shared_ptr<ProductModule::VirtualProduct> prototype, int catalogueId)
{
    if (mpProductCatalog == nullptr)
    {
        return false;
    }
    // Before Initialize there is no catalogue to take the prototype, so registration fails.
    return mpProductCatalog->RegisterNewProduct(prototype, catalogueId);
}

unsigned char ProductMI::GetDeviceCommStatus(const std::string& fieldbusName, unsigned char address)
{
    if (mpVirtualProductManager == nullptr)
    {
        // Before Initialize the status is 0 for every fieldbus and address.
        return 0;
    }
    return mpVirtualProductManager->GetDeviceCommStatus(fieldbusName, address);
}

void ProductMI::StartTimer()
{
    // Several paths call this after each success, so it only starts a stopped timer.
    if (!mTimer.IsRunning())
    {
        mTimer.Start();
    }
}

bool ProductMI::GetVirtualProductFromConfiguration(int id,
                                                   ConfigurationModule::sVirtualProductConfigurationType& record)
{
    // The configuration service is held weakly; once it is gone, both readers report failure.
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        return false;
    }
    return configuration->GetVirtualProduct(id, record);
}

bool ProductMI::GetVirtualProductsListFromConfiguration(
    std::list<ConfigurationModule::sVirtualProductConfigurationType>& records)
{
    std::shared_ptr<ConfigurationModule::IConfigurationService> configuration = wspConfiguration.lock();
    if (!configuration)
    {
        return false;
    }
    return configuration->GetVirtualProducts(records);
}

bool ProductMI::IsAcceptedSender(eIpcActor sender, eIpcActor expected, InterprocessMessage& message, const char* method)
{
    if (sender == expected)
    {
        return true;
    }
    // A refused sender gets no reply; the message is only logged.
    LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, method),
                                   DescribePeerMessage(message, sender) + " dropped: accepted only from " +
                                       PeerName(expected));
    return false;
}

void ProductMI::Send(eIpcActor actor, InterprocessMessage& message)
{
    if (mpServer != nullptr)
    {
        mpServer->SendMessage(actor, message);
    }
}

// --- "PRODUCTCATALOG" -------------------------------------------------------------

void ProductMI::ProcessProductCatalogMessage(eIpcActor sender, InterprocessMessage& message)
{
    try
    {
        // The handling is split into its own method so that every return path inside it is covered
        // by this catch.
        HandleProductCatalogMessage(sender, message);
    }
    catch (const std::exception& error)
    {
        // A parameter of another JSON kind: the message is dropped, the hub goes on.
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessProductCatalogMessage"),
                                       DescribePeerMessage(message, sender) +
                                           " dropped: " + QuotedPeerText(error.what()));
    }
}

void ProductMI::HandleProductCatalogMessage(eIpcActor sender, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessProductCatalogMessage");
    const std::string identifier = message.GetIpcIdentifier();
    if (identifier != gscProductCatalog)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Message with id '" + QuotedPeerText(identifier) + "' not handled here!");
        return;
    }
    if (!IsAcceptedSender(sender, CommunicationModule::IPC_ACTOR_MIDDLEEND, message, "ProcessProductCatalogMessage"))
    {
        return;
    }
    // The id is required for every type, DELETE included, and is read before the objects are
    // checked.
    int id = 0;
    if (!message.GetValueFor("id", &id))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Missing parameter 'id'");
        return;
    }
    // The log text names the catalogue, but either pointer being null stops the message.
    if (mpProductCatalog == nullptr || mpVirtualProductManager == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "mpProductCatalog == NULL");
        return;
    }

    const std::string type = message.GetIpcType();
    if (type == "ADD" || type == "UPDATE")
    {
        bool loaded = false;
        bool released = false;
        if (type == "ADD")
        {
            // ADD has nothing in place to release: the catalogue loads the newly recorded product
            // directly.
            loaded = mpProductCatalog->NewProductHasBeenRecorded(id);
        }
        else
        {
            // A record that cannot be read or is refused changes nothing: the product
            // and its virtual products keep running.
            ConfigurationModule::sProductConfigurationType record;
            if (mpProductCatalog->ReadProductRecord(id, record))
            {
                // Products made from the old plug-in go before it is unloaded; the reload
                // below builds them again from the new one.
                mpVirtualProductManager->DeleteVirtualProductsOfType(id);
                released = true;
                loaded = mpProductCatalog->UpdateProduct(record);
            }
        }
        // The UPDATE paths that reach here: a record that could not be read leaves released false,
        // so only the rejection is sent; a refused UPDATE has released its products, and they are
        // rebuilt below.
        if (!loaded)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           std::string(type == "ADD" ? "Error occured during load product ("
                                                                     : "Error occured during reload product (") +
                                               std::to_string(id) + ") plugin");
            // The incoming message is reused as the reply, keeping its identifier and parameters
            // with only the type changed.
            message.SetIpcType("REJECTED");
            Send(sender, message);
            // Refused after its products went: the catalogue kept the product as it was,
            // its products come back.
            if (released && !mpProductCatalog->GetProductName(id).empty())
            {
                ReloadVirtualProductsOfType(id);
            }
            return;
        }
        // The reply is sent before the rebuild, and a failed rebuild does not change it.
        message.SetIpcType("ACCEPTED");
        Send(sender, message);
        ReloadVirtualProductsOfType(id);
    }
    else if (type == "DELETE")
    {
        // Nothing keeps running on the code of a removed catalogue product.
        mpVirtualProductManager->DeleteVirtualProductsOfType(id);
        // DELETE sends no reply to the sender.
        mpProductCatalog->DeleteProduct(id);
    }
    else
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Ipc type (" + QuotedPeerText(type) + ") not yet handled");
    }
}

void ProductMI::ReloadVirtualProductsOfType(int catalogueId)
{
    std::list<ConfigurationModule::sVirtualProductConfigurationType> records;
    // The records are read again from the configuration; the timer is started only when the
    // manager reports a successful reload.
    if (GetVirtualProductsListFromConfiguration(records) &&
        mpVirtualProductManager->ReloadVirtualProductsOfType(catalogueId, records))
    {
        StartTimer();
    }
}

// --- "VIRTUALPRODUCT" -------------------------------------------------------------

void ProductMI::ProcessVirtualProductMessage(eIpcActor sender, InterprocessMessage& message)
{
    try
    {
        HandleVirtualProductMessage(sender, message);
    }
    catch (const std::exception& error)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ProcessVirtualProductMessage"),
                                       DescribePeerMessage(message, sender) +
                                           " dropped: " + QuotedPeerText(error.what()));
    }
}

void ProductMI::HandleVirtualProductMessage(eIpcActor sender, InterprocessMessage& message)
{
    const char* const method = "ProcessVirtualProductMessage";
    const std::string where = LoggingModule::LogLabel(this, method);
    const std::string identifier = message.GetIpcIdentifier();
    if (identifier != gscVirtualProduct)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Message with id '" + QuotedPeerText(identifier) + "' not handled here!");
        return;
    }
    const std::string type = message.GetIpcType();
    // These three types require the middle end as sender and an id; SETTINGS_UPDATE and
    // COMMAND_PRODUCT are taken from any sender, and DATA_INIT only from the historian.
    if (type == "ADD" || type == "DELETE" || type == "UPDATE")
    {
        if (!IsAcceptedSender(sender, CommunicationModule::IPC_ACTOR_MIDDLEEND, message, method))
        {
            return;
        }
        int id = 0;
        if (!message.GetValueFor("id", &id))
        {
            LoggerManager::LogErrorMessage(gscModule, where, "Missing parameter 'id'!");
            return;
        }
        if (mpVirtualProductManager == nullptr)
        {
            // Without a manager the message is dropped without a log entry.
            return;
        }
        const std::string product = "(" + std::to_string(id) + ")";
        if (type == "DELETE")
        {
            // DELETE needs no configuration record, so it is handled before the record is read.
            mpVirtualProductManager->DeleteVirtualProduct(id);
            return;
        }
        ConfigurationModule::sVirtualProductConfigurationType record;
        if (!GetVirtualProductFromConfiguration(id, record))
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "Unable to retrieve virtual product " + product + " configuration.");
            return;
        }
        if (type == "ADD")
        {
            // An ADD of a deactivated record is only logged at debug level; nothing is created.
            if (!record.mActivated)
            {
                LoggerManager::LogDebugMessage(gscModule, where,
                                               "Product " + product + " is not activated, then not instanciated");
            }
            else if (mpVirtualProductManager->CreateVirtualProduct(record))
            {
                StartTimer();
            }
            else
            {
                LoggerManager::LogErrorMessage(gscModule, where, "Unable to create virtual product " + product + ".");
            }
            return;
        }
        // An UPDATE that deactivates a product removes it instead of updating it.
        if (!record.mActivated)
        {
            LoggerManager::LogDebugMessage(gscModule, where, "Product " + product + " is deactivated, then deleted");
            mpVirtualProductManager->DeleteVirtualProduct(id);
        }
        else if (mpVirtualProductManager->UpdateVirtualProduct(record))
        {
            StartTimer();
        }
        else
        {
            LoggerManager::LogErrorMessage(gscModule, where, "Unable to update virtual product " + product + ".");
        }
    }
    else if (type == "SETTINGS_UPDATE")
    {
        ProcessSettingsUpdateMessage(message);
    }
    else if (type == "COMMAND_PRODUCT")
    {
        ProcessCommandMessage(sender, message);
    }
    else if (type == "DATA_INIT")
    {
        if (IsAcceptedSender(sender, CommunicationModule::IPC_ACTOR_HISTORIAN, message, method))
        {
            InitialiseProductData(message);
        }
    }
    else
    {
        LoggerManager::LogErrorMessage(gscModule, where, " Message type (" + QuotedPeerText(type) + ") not handled");
    }
}

void ProductMI::ProcessSettingsUpdateMessage(InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessVirtualProductMessage");
    int productId = 0;
    int channelId = 0;
    int settingId = 0;
    std::string value;
    bool complete = false;
    try
    {
        // The && chain stops at the first missing parameter; value is read as a string whatever
        // the setting's type.
        complete = message.GetValueFor("productId", &productId) && message.GetValueFor("channelId", &channelId) &&
                   message.GetValueFor("settingId", &settingId) && message.GetValueFor("value", &value);
    }
    catch (const std::exception&)
    {
        // Of another kind: as good as missing.
        complete = false;
    }
    if (!complete)
    {
        LoggerManager::LogErrorMessage(gscModule, where,
                                       "Missing parameters 'productId' or 'channelId' or 'settingId' or 'value'");
        return;
    }
    if (mpVirtualProductManager != nullptr)
    {
        mpVirtualProductManager->UpdateVirtualProductSettings(productId, channelId, settingId, value);
    }
}

void ProductMI::ProcessCommandMessage(eIpcActor sender, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessVirtualProductMessage");
    const std::string messageId = message.GetIpcIdentifier();
    const std::string messageType = message.GetIpcType();
    // The answer starts as a failure and is reused for every refusal below.
    InterprocessMessage answer(messageId, messageType);
    answer.SetIpcParameters("success", false);

    int productId = 0;
    int requestId = 0;
    std::string commandId;
    std::string value;
    bool complete = false;
    try
    {
        complete = message.GetValueFor("productId", &productId) && message.GetValueFor("id", &requestId) &&
                   message.GetValueFor("commandId", &commandId);
        // value is optional: when it is absent, an empty string is passed to the command.
        if (complete && !message.GetValueFor("value", &value))
        {
            value.clear();
        }
    }
    catch (const std::exception& error)
    {
        // The peer still waits for an answer: a malformed request is refused like
        // an incomplete one.
        LoggerManager::LogErrorMessage(
            gscModule, where, DescribePeerMessage(message, sender) + " refused: " + QuotedPeerText(error.what()));
        complete = false;
    }
    if (!complete)
    {
        answer.SetIpcParameters("message", "Missing parameters 'productId' or 'id' or 'commandId'");
        Send(sender, answer);
        return;
    }

    // started is false both without a manager and when the manager refuses to start the command;
    // in either case the failure reply is sent at once. Otherwise the callback sends the reply.
    const bool started = mpVirtualProductManager != nullptr &&
                         mpVirtualProductManager->ProcessVirtualProductCommand(
                             productId, commandId, value,
                             [this, sender, messageId, messageType,
                              requestId](bool success, std::map<std::string, std::string>& results) {
                                 // Any "id" the command put in its results is overwritten with the
                                 // request id, so the peer can match the answer to its request.
                                 results["id"] = std::to_string(requestId);
                                 CommandCallback(sender, messageId, messageType, success, results);
                             });
    if (!started)
    {
        answer.SetIpcParameters("message",
                                "Unable to start command " + commandId + " on product " + std::to_string(productId));
        Send(sender, answer);
    }
}

void ProductMI::CommandCallback(eIpcActor sender, const std::string& messageId, const std::string& messageType,
                                bool success, std::map<std::string, std::string>& results)
{
    InterprocessMessage answer(messageId, messageType);
    // Each result becomes a string parameter of the answer before success is set.
    ConvertMapToIpcMsg(results, answer);
    answer.SetIpcParameters("success", success);
    Send(sender, answer);
}

bool ProductMI::ConvertMapToIpcMsg(const std::map<std::string, std::string>& results, InterprocessMessage& message)
{
    for (const auto& entry : results)
    {
        message.SetIpcParameters(entry.first, entry.second);
    }
    // Every entry is copied, so the result is true in every case.
    return true;
}

void ProductMI::InitialiseProductData(InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "InitialiseProductData");
    JsonArray products;
    if (!message.GetValueFor("products", &products))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Missing parameter 'products'");
        return;
    }
    // size_t: an answer may hold more elements than a 16-bit index reaches.
    for (std::size_t index = 0; index < products.size(); ++index)
    {
        const JsonValue& element = products[index];
        // Elements that are not objects are skipped without a log entry.
        if (!element.is_object())
        {
            continue;
        }
        const JsonObject& object = element.get_ref<const JsonObject&>();
        int productId = 0;
        int channelId = 0;
        int serviceId = 0;
        double value = 0.0;
        int status = 0;
        bool complete = false;
        try
        {
            // Any element that fails is logged and skipped, while the rest of the array is still
            // applied.
            complete = message.GetValueFromObject(object, "productId", &productId) &&
                       message.GetValueFromObject(object, "channelId", &channelId) &&
                       message.GetValueFromObject(object, "serviceId", &serviceId) &&
                       ReadInitialValue(message, object, value) &&
                       message.GetValueFromObject(object, "status", &status);
        }
        catch (const std::exception&)
        {
            // Of another kind: as good as missing; the other elements still count.
            complete = false;
        }
        if (!complete)
        {
            LoggerManager::LogErrorMessage(
                gscModule, where,
                "Missing product parameters 'productId' or 'channelId' or 'serviceId' or 'value' or 'status'");
            continue;
        }
        if (mpVirtualProductManager != nullptr)
        {
            // Only a status of exactly 1 counts as true; 0, 2 or any other value gives false.
            mpVirtualProductManager->UpdateVirtualProductInitialValue(productId, channelId, serviceId, value,
                                                                      status == 1);
        }
    }
}

// --- "AUTHORIZATION" --------------------------------------------------------------

void ProductMI::ProcessOtherMessage(eIpcActor sender, InterprocessMessage& message)
{
    // Any other sender, identifier or type, or a missing watcher, is ignored without a log entry.
    if (sender == CommunicationModule::IPC_ACTOR_MIDDLEEND && message.GetIpcIdentifier() == gscAuthorization &&
        message.GetIpcType() == "RESET" && mpSystemDataWatcher != nullptr)
    {
        LoggerManager::LogInformationMessage(gscModule, LoggingModule::LogLabel(this, "ProcessOtherMessage"),
                                             "Reload cache!");
        mpSystemDataWatcher->ReloadCache();
    }
}

} // namespace ProductModule
