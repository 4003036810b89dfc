/*
 * Derives the Modbus LED state each pass from three bus-wide counters and sends it to the
 * controller only when it differs from the last state sent. Processing reads the counters, then
 * sets the state, then compares it. Initialize sends the first state (off), and Exit sends off
 * once more.
 */
#include "NetworkMgtModule/ModbusLed.h"

#include "CommunicationModule/InterprocessMessage.h"
#include "ExtensionModule/FieldbusServer.h"
#include "ExtensionModule/IStatisticRecord.h"
#include "NetworkMgtModule/ModbusStatistics.h"

#include <map>
#include <memory>

namespace NetworkMgtModule
{

namespace
{
// Above these the LED turns red, or red blinking.
const unsigned int gscConsecutiveTimeoutLimit = 127;
const unsigned int gscErrorRatioLimit = 5;
} // namespace

ModbusLed::ModbusLed()
    : mpIpcServer(nullptr), mpFieldbusServer(nullptr), mLedState(MODBUS_LED_OFF), mLastSentLedState(MODBUS_LED_OFF),
      mActiveFrameCount(0), mConsecutiveTimeoutCount(0), mErrorRatio(0)
{
}

ModbusLed::~ModbusLed() {}

bool ModbusLed::Initialize(CommunicationModule::IInterprocessCommunicationServer* ipcServer,
                           ExtensionModule::FieldbusServer* fieldbusServer)
{
    if (ipcServer == nullptr || fieldbusServer == nullptr)
    {
        return false;
    }
    mpIpcServer = ipcServer;
    mpFieldbusServer = fieldbusServer;
    // Both the state and the last sent state are off here, so the first Processing sends nothing
    // unless the state has changed.
    SendLedState(mLedState);
    return true;
}

void ModbusLed::Processing()
{
    if (mpIpcServer == nullptr || mpFieldbusServer == nullptr)
    {
        return;
    }
    StatisticsGet();
    LedStatusSet();
    if (mLedState != mLastSentLedState)
    {
        mLastSentLedState = mLedState;
        SendLedState(mLedState);
    }
}

void ModbusLed::StatisticsGet()
{
    StatisticsType statistics;
    // Without a driver the counters keep their earlier values, but LedStatusSet then finds no
    // driver and turns the LED off.
    if (!ReadModbusStatistics(mpFieldbusServer, gscBusRecord, ExtensionModule::STATS_ALL_VALUES, statistics))
    {
        return;
    }
    mActiveFrameCount = ReadCounter(statistics, gscBusRecord, ExtensionModule::STATS_PRODUCT_NB_OF_ACTIVE_FRAMES_X1);
    mConsecutiveTimeoutCount =
        ReadCounter(statistics, gscBusRecord, ExtensionModule::STATS_PRODUCT_NUMBER_OF_CONSECUTIVE_TIMEOUT_FRAMES_X1);
    // The division truncates: 5999 gives 5, which is not above the limit of 5, while 6000 gives 6
    // and turns the LED red blinking.
    mErrorRatio =
        ReadCounter(statistics, gscBusRecord, ExtensionModule::STATS_PRODUCT_ERROR_BY_ACTIVE_FRAME_RATIO_X1000) / 1000;
}

void ModbusLed::LedStatusSet()
{
    // The order sets priority. With 128 consecutive time-outs the LED is red even when the ratio
    // is 9, and it blinks red only below that time-out limit.
    if (!FindModbusDriver(mpFieldbusServer) || mActiveFrameCount == 0)
    {
        mLedState = MODBUS_LED_OFF;
    }
    else if (mConsecutiveTimeoutCount > gscConsecutiveTimeoutLimit)
    {
        mLedState = MODBUS_LED_RED;
    }
    else if (mErrorRatio > gscErrorRatioLimit)
    {
        mLedState = MODBUS_LED_RED_BLINKING;
    }
    else
    {
        mLedState = MODBUS_LED_GREEN_BLINKING;
    }
}

void ModbusLed::SendLedState(int state)
{
    // Before Initialize nothing is sent, so an Exit without an Initialize sends nothing.
    if (mpIpcServer == nullptr)
    {
        return;
    }
    CommunicationModule::InterprocessMessage message("IHM", "MODBUSLED");
    message.SetIpcParameters("ModbusLedState", state);
    mpIpcServer->SendMessage(CommunicationModule::IPC_ACTOR_CONTROLLER, message);
}

// Neither mLedState nor mLastSentLedState changes here.
void ModbusLed::Exit() { SendLedState(MODBUS_LED_OFF); }

} // namespace NetworkMgtModule
