/*
 * Routes "IO" messages from the hub to the controller's on-board inputs and outputs, and keeps
 * each live object in its slot of mIoTable. Initialize fills the power-fail, relay and
 * analogue-output slots and subscribes ProcessNewMessage to the hub. After that, registration
 * messages call ActivateIo or DeactivateIo. ActivateIo looks up the input's sysfs directories and
 * report type in gscInputs and builds a TickCounter, BinaryState or LevelInput. Relay and
 * analogue-output requests go to the objects Initialize created. A slot is filled only after its
 * object has initialised, and it is emptied only through DeactivateIo or the destructor.
 */
#include "IoModule/IoManager.h"

#include "IoModule/AnalogOutput.h"
#include "IoModule/BinaryState.h"
#include "IoModule/LevelInput.h"
#include "IoModule/TickCounter.h"
#include "LoggingModule/LoggerManager.h"

#include <memory>
#include <stdexcept>
#include <typeinfo>

using CommunicationModule::eIpcActor;
using CommunicationModule::InterprocessMessage;
using LoggingModule::LoggerManager;

namespace IoModule
{

namespace
{
const LoggerManager::eLogModuleType gscModule = LoggerManager::LOG_IO_MODULE;
const char* const gscIoIdentifier = "IO";
// Marks a row of gscInputs whose physical input is shared with no other slot. It is compared with
// mPartner before mPartner is ever cast to a slot.
const int gscNoPartner = -1;

// What a message asks for. ProcessNewMessage switches on it, so a new kind needs both a case there
// and rows in gscIoMessageTypes.
enum eIoRequest
{
    IO_REQUEST_REGISTER,
    IO_REQUEST_UNREGISTER,
    IO_REQUEST_RELAY_ON,
    IO_REQUEST_RELAY_OFF,
    IO_REQUEST_ANALOG_OUTPUT
};

struct sIoMessageType
{
    const char* mType;
    eIoRequest mRequest;
    Io::eIoType mSlot;
};

// Maps each accepted IPC type string to its request and slot. ProcessNewMessage takes the first
// exact match, so each string must appear only once. The relay and analogue-output handlers ignore
// mSlot and address their fixed slot directly.
const sIoMessageType gscIoMessageTypes[] = {
    {"IOREGCI1", IO_REQUEST_REGISTER, Io::IO_TYPE_CI1},
    {"IOREGCI2", IO_REQUEST_REGISTER, Io::IO_TYPE_CI2},
    {"IOREGBI1", IO_REQUEST_REGISTER, Io::IO_TYPE_BI1},
    {"IOREGBI2", IO_REQUEST_REGISTER, Io::IO_TYPE_BI2},
    {"IOREGAIIN1", IO_REQUEST_REGISTER, Io::IO_TYPE_AIIN1},
    {"IOREGAIIN2", IO_REQUEST_REGISTER, Io::IO_TYPE_AIIN2},
    {"IOREGAIPT100", IO_REQUEST_REGISTER, Io::IO_TYPE_AIPT100},
    {"IOREGAITEMP", IO_REQUEST_REGISTER, Io::IO_TYPE_AITEMP},
    {"IOUNREGCI1", IO_REQUEST_UNREGISTER, Io::IO_TYPE_CI1},
    {"IOUNREGCI2", IO_REQUEST_UNREGISTER, Io::IO_TYPE_CI2},
    {"IOUNREGBI1", IO_REQUEST_UNREGISTER, Io::IO_TYPE_BI1},
    {"IOUNREGBI2", IO_REQUEST_UNREGISTER, Io::IO_TYPE_BI2},
    {"IOUNREGAIIN1", IO_REQUEST_UNREGISTER, Io::IO_TYPE_AIIN1},
    {"IOUNREGAIIN2", IO_REQUEST_UNREGISTER, Io::IO_TYPE_AIIN2},
    {"IOUNREGAIPT100", IO_REQUEST_UNREGISTER, Io::IO_TYPE_AIPT100},
    {"IOUNREGAITEMP", IO_REQUEST_UNREGISTER, Io::IO_TYPE_AITEMP},
    {"RELAY_ON", IO_REQUEST_RELAY_ON, Io::IO_TYPE_RELAY},
    {"RELAY_OFF", IO_REQUEST_RELAY_OFF, Io::IO_TYPE_RELAY},
    {"IO_ANALOG_OUTPUT", IO_REQUEST_ANALOG_OUTPUT, Io::IO_TYPE_ANALOG_OUTPUT1},
};

// What the backend's registrations activate: each input with its directories,
// the slot sharing its physical input and what it reports.
struct sInput
{
    Io::eIoType mType;
    // Slot that uses the same physical input, or gscNoPartner. ActivateIo refuses a type while its
    // partner is active: IOREGCI1 fails while BI1 is live. The BI1 row points back at CI1, so the
    // check holds in both directions.
    int mPartner;
    // These are references bound to namespace-scope strings, some defined further down in this
    // file and some in LevelInput. The table can therefore be built before those strings are
    // constructed, because they are read only when ActivateIo runs. Copies would read strings that
    // may not exist yet during static initialisation.
    const std::string& mDirectory;
    const std::string& mSecondDirectory;
    // The COM1 row leaves this null because ActivateIo sets up COM1 with its own SETUP, ON and OFF
    // types and never reads it.
    const char* mMessageType;
    const std::string& mEnding;        // converter channels only
    const std::string& mConfiguration; // converter channels only
};

// Shared placeholder for fields a row does not use. As a namespace-scope object, it outlives every
// reference to it in gscInputs.
const std::string gscNoText;

const sInput gscInputs[] = {
    {Io::IO_TYPE_CI1, Io::IO_TYPE_BI1, IoManager::mscCounterInput1SysfsPath, IoManager::mscSwitchInput1SysfsPath,
     "IOUPDCI1", gscNoText, gscNoText},
    {Io::IO_TYPE_CI2, Io::IO_TYPE_BI2, IoManager::mscCounterInput2SysfsPath, IoManager::mscSwitchInput2SysfsPath,
     "IOUPDCI2", gscNoText, gscNoText},
    {Io::IO_TYPE_BI1, Io::IO_TYPE_CI1, IoManager::mscSwitchInput1SysfsPath, IoManager::mscCounterInput1SysfsPath,
     "IOUPDBI1", gscNoText, gscNoText},
    {Io::IO_TYPE_BI2, Io::IO_TYPE_CI2, IoManager::mscSwitchInput2SysfsPath, IoManager::mscCounterInput2SysfsPath,
     "IOUPDBI2", gscNoText, gscNoText},
    {Io::IO_TYPE_COM1, gscNoPartner, IoManager::mscCom1SysfsPath, gscNoText, nullptr, gscNoText, gscNoText},
    {Io::IO_TYPE_AIIN1, gscNoPartner, IoManager::mscLevelInputSysfsPath, gscNoText, "IOUPDAIIN1",
     LevelInput::gscGpioModeSingle, LevelInput::gscGpioConfigAnalog1},
    {Io::IO_TYPE_AIIN2, gscNoPartner, IoManager::mscLevelInputSysfsPath, gscNoText, "IOUPDAIIN2",
     LevelInput::gscGpioModeSingle, LevelInput::gscGpioConfigAnalog2},
    {Io::IO_TYPE_AIPT100, gscNoPartner, IoManager::mscLevelInputSysfsPath, gscNoText, "IOUPDAIPT100",
     LevelInput::gscGpioModeDifferential, LevelInput::gscGpioConfigExternalTemp},
    {Io::IO_TYPE_AITEMP, gscNoPartner, IoManager::mscLevelInputSysfsPath, gscNoText, "IOUPDAITEMP",
     LevelInput::gscGpioModeSingle, LevelInput::gscGpioConfigInternalTemp},
};

// Linear search of gscInputs. Power fail, relay and analogue output have no row, so for them this
// returns null, which ActivateIo reports as an unknown type.
const sInput* FindInput(Io::eIoType type)
{
    for (const sInput& input : gscInputs)
    {
        if (input.mType == type)
        {
            return &input;
        }
    }
    return nullptr;
}

// Bounds check that must pass before mIoTable is indexed with a value that may not be a valid
// enumerator.
bool IsSlot(int type) { return type >= 0 && type < Io::mscIoTypeCount; }
} // namespace

const std::string IoManager::mscCounterInput1SysfsPath = "/sys/class/counter/input2/";
const std::string IoManager::mscCounterInput2SysfsPath = "/sys/class/counter/input1/";
const std::string IoManager::mscSwitchInput1SysfsPath = "/sys/class/gpio/gpio241/";
const std::string IoManager::mscSwitchInput2SysfsPath = "/sys/class/gpio/gpio240/";
const std::string IoManager::mscBinaryOutput1SysfsPath = "/sys/class/gpio/gpio244/";
const std::string IoManager::mscPowerFailSysfsPath = "/sys/class/gpio/gpio24/";
const std::string IoManager::mscCom1SysfsPath = "/sys/class/gpio/gpio234/";
const std::string IoManager::mscLevelInputSysfsPath = "/sys/devices/platform/imx-i2c.2/i2c-2/2-0014/device0/";
const std::string IoManager::mscAnalogOutput1SysfsPath = "/sys/bus/iio/devices/device1/";

// Value-initialising mIoTable makes every slot start null. The destructor and the "already active"
// checks rely on this.
IoManager::IoManager() : mpTimerNotifier(nullptr), mpOsal(nullptr), mpServer(nullptr), mIoTable() {}

IoManager::~IoManager()
{
    if (mpServer != nullptr)
    {
        // Leaves the hub before any slot is deleted. typeid(this) names the static type
        // IoManager*, so this name equals the one given to RegisterToMessage in Initialize.
        mpServer->UnregisterFromMessage(gscIoIdentifier, typeid(this).name());
    }
    for (Io*& io : mIoTable)
    {
        // Deleting an empty slot does nothing, so every slot is visited without a check.
        delete io;
        io = nullptr;
    }
}

bool IoManager::Initialize(UtilitiesModule::ITimerNotifier* notifier,
                           CommunicationModule::IInterprocessCommunicationServer* server, UtilitiesModule::Osal* osal,
                           std::function<void()> powerFailCallback)
{
    const std::string where = LoggingModule::LogLabel(this, "Initialize");
    LoggerManager::LogInformationMessage(gscModule, where, std::string());
    mpTimerNotifier = notifier;
    if (server == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "IoManager::Initialize: null IpcServer.");
    }
    else
    {
        mpServer = server;
        // The handler captures this, so the subscription must end, as the destructor does, before
        // the object goes away.
        mpServer->RegisterToMessage(
            gscIoIdentifier, typeid(this).name(),
            [this](eIpcActor sender, InterprocessMessage& message) { ProcessNewMessage(sender, message); });
    }
    if (osal == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "IOManager: null osal pointer.");
        return false;
    }
    mpOsal = osal;
    // A missing server was already logged above. Failing only after the osal check means both
    // problems are logged in a single call.
    if (server == nullptr)
    {
        return false;
    }

    // Each fixed slot must be empty, so a second Initialize returns false here instead of
    // replacing a live object.
    if (Slot(Io::IO_TYPE_POWER_FAIL) != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "IO PowerFail already active.");
        return false;
    }
    LoggerManager::LogDebugMessage(gscModule, where, "Initialize supervision of GPIO PowerFail");
    // Held in a unique_ptr until it is fully initialised, so a failure deletes it and leaves the
    // slot empty. release() then hands ownership to mIoTable.
    std::unique_ptr<BinaryState> powerFail(
        new BinaryState(Io::IO_TYPE_POWER_FAIL, mscPowerFailSysfsPath, std::string()));
    if (!powerFail->Initialize(false, true, mpTimerNotifier, mpOsal, "0") ||
        !powerFail->InitializeCallback(false, std::move(powerFailCallback)))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize IO PowerFail.");
        return false;
    }
    LoggerManager::LogDebugMessage(gscModule, where, "PowerFail monitoring initilazied with success");
    Slot(Io::IO_TYPE_POWER_FAIL) = powerFail.release();

    // Slots filled by earlier steps stay filled when a later step fails, so a false return can
    // leave power-fail monitoring already running.
    if (Slot(Io::IO_TYPE_RELAY) != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Relay IO already active.");
        return false;
    }
    LoggerManager::LogDebugMessage(gscModule, where, "Initialize of GPIO Relay");
    std::unique_ptr<BinaryState> relay(new BinaryState(Io::IO_TYPE_RELAY, mscBinaryOutput1SysfsPath, std::string()));
    // The relay gets no timer notifier, unlike the power-fail line. In this code it changes only
    // through UpdateValue.
    if (!relay->Initialize(false, false, nullptr, mpOsal, "0"))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize Relay IO.");
        return false;
    }
    // Drives the relay off before the slot is published, so it starts in a known state.
    relay->UpdateValue(false);
    LoggerManager::LogDebugMessage(gscModule, where, "relay io initilazied with success");
    Slot(Io::IO_TYPE_RELAY) = relay.release();

    if (Slot(Io::IO_TYPE_ANALOG_OUTPUT1) != nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Analog output already active.");
        return false;
    }
    LoggerManager::LogDebugMessage(gscModule, where, "Initialize of Analog output");
    std::unique_ptr<AnalogOutput> output(new AnalogOutput(Io::IO_TYPE_ANALOG_OUTPUT1, mscAnalogOutput1SysfsPath));
    if (!output->Initialize(mpOsal))
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Failed to initialize Analog output.");
        return false;
    }
    // Likewise starts the analogue output at 0.0 volts.
    output->UpdateValue(0.0);
    LoggerManager::LogDebugMessage(gscModule, where, "AnalogOutput initilazied with success");
    Slot(Io::IO_TYPE_ANALOG_OUTPUT1) = output.release();
    return true;
}

bool IoManager::ActivateIo(Io::eIoType type)
{
    const sInput* const input = FindInput(type);
    if (input == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ActivateIo"), "unknown module type.");
        return false;
    }
    // Refuses a type that is already live or whose partner holds the shared physical input. The
    // partner must be deactivated first, for example IOUNREGBI1 before IOREGCI1.
    if (Slot(type) != nullptr ||
        (input->mPartner != gscNoPartner && Slot(static_cast<Io::eIoType>(input->mPartner)) != nullptr))
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ActivateIo"),
                                       "IO " + std::to_string(static_cast<int>(type)) + " already active.");
        return false;
    }
    // Each case builds its object in its own unique_ptr. An early return on failure therefore
    // deletes the partly initialised object and leaves the slot empty.
    std::unique_ptr<Io> io;
    switch (type)
    {
    case Io::IO_TYPE_CI1:
    case Io::IO_TYPE_CI2:
    {
        // The counter works in the counter directory and is also given the switch directory. It
        // starts from the count "0".
        std::unique_ptr<TickCounter> counter(new TickCounter(type, input->mDirectory, input->mSecondDirectory));
        if (!counter->Initialize(mpOsal, mpTimerNotifier, "0"))
        {
            return false;
        }
        counter->InitializeIpcCommunication(mpServer, input->mMessageType);
        io = std::move(counter);
        break;
    }
    case Io::IO_TYPE_BI1:
    case Io::IO_TYPE_BI2:
    {
        std::unique_ptr<BinaryState> status(new BinaryState(type, input->mDirectory, input->mSecondDirectory));
        if (!status->Initialize(true, true, mpTimerNotifier, mpOsal, "1"))
        {
            return false;
        }
        status->InitializeIpcCommunication(mpServer, gscIoIdentifier, input->mMessageType, input->mMessageType,
                                           CommunicationModule::IPC_ACTOR_BACKEND);
        io = std::move(status);
        break;
    }
    case Io::IO_TYPE_COM1:
    {
        std::unique_ptr<BinaryState> line(new BinaryState(type, input->mDirectory, input->mSecondDirectory));
        // Unlike the other cases, COM1 logs its own failure here. Its IPC setup uses SETUP, ON and
        // OFF with the middle end as peer.
        if (!line->Initialize(false, true, mpTimerNotifier, mpOsal, "0") ||
            !line->InitializeIpcCommunication(mpServer, "SETUP", "ON", "OFF", CommunicationModule::IPC_ACTOR_MIDDLEEND))
        {
            LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "ActivateIo"),
                                           "Failed to initialize IO " + std::to_string(static_cast<int>(type)) + ".");
            return false;
        }
        line->SetStateOfNotificationOnChangeOnly(true);
        io = std::move(line);
        break;
    }
    default:
    {
        // Reached only by the four converter rows, because FindInput has already rejected every
        // other type. The row's ending and configuration words select the channel.
        std::unique_ptr<LevelInput> channel(new LevelInput(type, input->mDirectory));
        if (!channel->Initialize(input->mEnding, input->mConfiguration, mpOsal, mpServer, input->mMessageType,
                                 mpTimerNotifier))
        {
            return false;
        }
        io = std::move(channel);
        break;
    }
    }
    Slot(type) = io.release();
    return true;
}

bool IoManager::DeactivateIo(Io::eIoType type)
{
    // IsSlot guards the index. Deactivating an empty slot is logged and returns false, so a
    // repeated IOUNREG changes nothing.
    if (!IsSlot(type) || Slot(type) == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, LoggingModule::LogLabel(this, "DeactivateIo"),
                                       "IO " + std::to_string(static_cast<int>(type)) + " not active.");
        return false;
    }
    // The object's destructor runs before the slot is cleared.
    delete Slot(type);
    Slot(type) = nullptr;
    return true;
}

void IoManager::ProcessNewMessage(eIpcActor sender, InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    // The hub subscription is for the "IO" identifier; any other identifier is logged and dropped.
    if (message.GetIpcIdentifier() != gscIoIdentifier)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unexpected message ID.");
        return;
    }
    const std::string type = message.GetIpcType();
    const sIoMessageType* request = nullptr;
    for (const sIoMessageType& known : gscIoMessageTypes)
    {
        if (type == known.mType)
        {
            request = &known;
            break;
        }
    }
    // A type that matched no row in the table is dropped with no reply.
    if (request == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unknown IO message type.");
        return;
    }
    switch (request->mRequest)
    {
    case IO_REQUEST_REGISTER:
    case IO_REQUEST_UNREGISTER:
        // The inputs follow the backend's subscriptions: no other peer may switch
        // them on or off.
        if (sender != CommunicationModule::IPC_ACTOR_BACKEND)
        {
            LoggerManager::LogErrorMessage(gscModule, where,
                                           "IO message '" + type + "' from actor " +
                                               std::to_string(static_cast<int>(sender)) +
                                               " dropped: only the backend may register inputs");
            return;
        }
        if (request->mRequest == IO_REQUEST_REGISTER)
        {
            // The results are not used and no reply goes back to the sender.
            ActivateIo(request->mSlot);
        }
        else
        {
            DeactivateIo(request->mSlot);
        }
        return;
    case IO_REQUEST_RELAY_ON:
    case IO_REQUEST_RELAY_OFF:
    {
        // dynamic_cast yields null both for an empty slot and for an object of another type, and
        // both cases take the logged branch.
        BinaryState* const relay = dynamic_cast<BinaryState*>(Slot(Io::IO_TYPE_RELAY));
        if (relay == nullptr)
        {
            LoggerManager::LogErrorMessage(gscModule, where, "Unable to update relay because it is not registered");
            return;
        }
        // RELAY_ON writes true; RELAY_OFF writes false.
        relay->UpdateValue(request->mRequest == IO_REQUEST_RELAY_ON);
        return;
    }
    case IO_REQUEST_ANALOG_OUTPUT: UpdateAnalogOutput(message); return;
    }
}

void IoManager::UpdateAnalogOutput(InterprocessMessage& message)
{
    const std::string where = LoggingModule::LogLabel(this, "ProcessNewMessage");
    // As with the relay, an empty slot or a slot of another type gives null here.
    AnalogOutput* const output = dynamic_cast<AnalogOutput*>(Slot(Io::IO_TYPE_ANALOG_OUTPUT1));
    if (output == nullptr)
    {
        LoggerManager::LogErrorMessage(gscModule, where, "Unable to update analog output because it is not registered");
        return;
    }
    // Without a number the output keeps its value: nothing undefined is written.
    double volts = 0.0;
    bool found = false;
    std::string problem = "no \"value\"";
    try
    {
        // GetValueFor may throw std::runtime_error, and its quoted text then replaces the default
        // problem. Example: with no "value" field, found stays false, the log says (no "value"),
        // and the output keeps its value.
        found = message.GetValueFor("value", &volts);
    }
    catch (const std::runtime_error& error)
    {
        problem = LoggingModule::QuotedText(error.what());
    }
    if (!found)
    {
        LoggerManager::LogErrorMessage(
            gscModule, where, "Analog output request without a number in volts (" + problem + "): nothing written");
        return;
    }
    output->UpdateValue(volts);
}

} // namespace IoModule
