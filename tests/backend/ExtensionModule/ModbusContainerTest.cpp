/*
 * Exercises the Modbus request container: a request type given at construction, typed request
 * parameters, a request identifier, an error, result bytes, and a callback that hands the
 * container to its owner. Adding a parameter keeps the first value, and setting one never adds it.
 * SetResults reads the little-endian parameter at the moment it is called, so the stored byte
 * order follows the parameter's state at that call. The last test pins enumeration numbers, two of
 * them to the configuration module's request types.
 */
#include "ExtensionModule/Common/ModbusContainer.h"

#include <gtest/gtest.h>

#include <functional>

#include <set>
#include <string>
#include <vector>

using namespace ExtensionModule;

namespace
{

typedef std::vector<unsigned char> Bytes;

// The callback is empty by default; the orphan case below relies on this to show that
// ResultCallback then does nothing.
ModbusContainer MakeContainer(ModbusContainer::ResultProcessingCallback callback = {})
{
    return ModbusContainer(MODBUS_REQ_DATA_CYCLIC_READ, callback);
}

TEST(ModbusContainer, NewContainerIsEmpty)
{
    ModbusContainer container = MakeContainer();
    EXPECT_EQ(container.GetFieldbusRequestId(), 0u);
    EXPECT_EQ(container.GetRequestError(), NO_ERROR);
    EXPECT_TRUE(container.GetResults().empty());
    EXPECT_TRUE(container.GetRequestParameterList().empty());
    EXPECT_EQ(container.GetContainerRequestType(), MODBUS_REQ_DATA_CYCLIC_READ);
}

// Slave address 12 is kept against the add of 13, data length cannot be set before it is added,
// and a failed lookup leaves the output text alone; only a set on a present key replaces the
// value, here 12 with 14.
TEST(ModbusContainer, ParameterRulesKeepFirstValueAndNeverAddOnSet)
{
    ModbusContainer container = MakeContainer();
    EXPECT_TRUE(container.AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, "12"));
    EXPECT_FALSE(container.AddRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, "13"));
    EXPECT_FALSE(container.SetRequestParameter(MODBUS_REQ_PARAM_DATA_LENGTH, "2"));
    EXPECT_FALSE(container.IsRequestParameterSet(MODBUS_REQ_PARAM_DATA_LENGTH));

    std::string value = "untouched";
    EXPECT_FALSE(container.GetRequestParameterValue(MODBUS_REQ_PARAM_DATA_LENGTH, value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(container.GetRequestParameterValue(MODBUS_REQ_PARAM_SLAVE_ADDRESS, value));
    EXPECT_EQ(value, "12");

    EXPECT_TRUE(container.SetRequestParameter(MODBUS_REQ_PARAM_SLAVE_ADDRESS, "14"));
    EXPECT_TRUE(container.AddRequestParameter(MODBUS_REQ_PARAM_MASK, "255"));
    EXPECT_TRUE(container.AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, "100"));
    // The list is a std::set, so it is ordered by enumeration value and compares equal whatever
    // order the parameters were added in.
    EXPECT_EQ(container.GetRequestParameterList(),
              (std::set<eModbusRequestParameterType>{MODBUS_REQ_PARAM_SLAVE_ADDRESS, MODBUS_REQ_PARAM_DATA_ADDRESS,
                                                     MODBUS_REQ_PARAM_MASK}));
    EXPECT_TRUE(container.GetRequestParameterValue(MODBUS_REQ_PARAM_SLAVE_ADDRESS, value));
    EXPECT_EQ(value, "14");

    EXPECT_TRUE(container.RemoveRequestParameter(MODBUS_REQ_PARAM_MASK));
    EXPECT_FALSE(container.RemoveRequestParameter(MODBUS_REQ_PARAM_MASK));
    EXPECT_EQ(container.GetRequestParameterList().size(), 2u);
}

// FlushMe and ClearRequestParameters both drop only the parameters; identifier 42, the time-out
// error, the result bytes and the changed request type all survive either call.
TEST(ModbusContainer, FlushAndClearKeepTypeIdentifierErrorAndAnswer)
{
    for (bool flush : {true, false})
    {
        ModbusContainer container = MakeContainer();
        container.AddRequestParameter(MODBUS_REQ_PARAM_DATA_ADDRESS, "7");
        container.SetFieldbusRequestId(42);
        container.SetRequestError(TIMEOUT_ERROR);
        container.SetResults(Bytes{1, 2});
        container.SetContainerRequestType(MODBUS_REQ_REMOVE);
        if (flush)
        {
            container.FlushMe();
        }
        else
        {
            container.ClearRequestParameters();
        }
        EXPECT_TRUE(container.GetRequestParameterList().empty());
        EXPECT_EQ(container.GetFieldbusRequestId(), 42u);
        EXPECT_EQ(container.GetRequestError(), TIMEOUT_ERROR);
        EXPECT_EQ(container.GetResults(), (Bytes{1, 2}));
        EXPECT_EQ(container.GetContainerRequestType(), MODBUS_REQ_REMOVE);
    }
}

TEST(ModbusContainer, SetResultsReversesRegistersOnlyForLittleEndianOne)
{
    struct Case
    {
        const char* littleEndian; // nullptr: parameter absent
        Bytes input;
        Bytes stored;
    };
    // Only the exact text 1 reverses the order. The bytes are taken as 16-bit registers whose
    // order is reversed, each keeping its own two bytes. With an odd count the first byte is
    // dropped before pairing, so {1,2,3,4,5} gives registers 2 3 and 4 5, stored as {4,5,2,3}, and
    // a single byte leaves nothing. The texts 0, 01, true, the empty text, or no parameter at all
    // keep the input as it is.
    const Case cases[] = {
        {"1", {1, 2, 3, 4}, {3, 4, 1, 2}},
        {"1", {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
        {"1", {0x0A, 1, 2}, {1, 2}},
        {"1", {1, 2, 3, 4, 5}, {4, 5, 2, 3}},
        {"1", {}, {}},
        {"1", {9}, {}},
        {"0", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"01", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"true", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {nullptr, {1, 2, 3, 4}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases)
    {
        ModbusContainer container = MakeContainer();
        if (c.littleEndian != nullptr)
        {
            container.AddRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, c.littleEndian);
        }
        container.SetResults(c.input);
        EXPECT_EQ(container.GetResults(), c.stored)
            << "little endian '" << (c.littleEndian ? c.littleEndian : "(absent)") << "', " << c.input.size()
            << " bytes";
        // The raw data holds the same bytes as GetResults, so the reversal happens when the bytes
        // are stored, not when they are read.
        EXPECT_EQ(container.GetTheContainerRawData().GetRawBytes(), c.stored);
    }

    // The byte order follows the parameter through every change of it.
    const Bytes input = {1, 2, 3, 4};
    // Each step changes the parameter, then stores the same four bytes again, so the stored order
    // shows the parameter's state after that change.
    const Bytes reversed = {3, 4, 1, 2};
    struct Change
    {
        const char* what;
        std::function<void(ModbusContainer&)> change;
        Bytes stored;
    };
    // Starting from 0: set to 1 reverses, and the second add is refused so 1 stays. Remove, clear
    // and flush each drop the parameter, and a set while it is absent adds nothing, so each of
    // these, like set to 0, leaves the input order.
    const Change changes[] = {
        {"set to 1", [](ModbusContainer& c) { c.SetRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"); },
         reversed},
        {"added again (kept)",
         [](ModbusContainer& c) { c.AddRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "0"); }, reversed},
        {"set to 0", [](ModbusContainer& c) { c.SetRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "0"); }, input},
        {"set back to 1", [](ModbusContainer& c) { c.SetRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"); },
         reversed},
        {"removed", [](ModbusContainer& c) { c.RemoveRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN); }, input},
        {"set while absent (not added)",
         [](ModbusContainer& c) { c.SetRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"); }, input},
        {"added as 1", [](ModbusContainer& c) { c.AddRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"); },
         reversed},
        {"cleared", [](ModbusContainer& c) { c.ClearRequestParameters(); }, input},
        {"added as 1 again", [](ModbusContainer& c) { c.AddRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "1"); },
         reversed},
        {"flushed", [](ModbusContainer& c) { c.FlushMe(); }, input},
    };
    ModbusContainer container = MakeContainer();
    // It is added as 0 first so that the first change, a set, finds the parameter present.
    container.AddRequestParameter(MODBUS_REQ_PARAM_DATA_LITTLEENDIAN, "0");
    for (const Change& c : changes)
    {
        c.change(container);
        container.SetResults(input);
        EXPECT_EQ(container.GetResults(), c.stored) << c.what;
    }
}

TEST(ModbusContainer, ResultCallbackHandsTheContainerToItsOwner)
{
    ModbusContainer* seen = nullptr;
    int calls = 0;
    // The lambda records the pointer it receives and counts the calls, showing that the callback
    // gets this same container exactly once.
    ModbusContainer container = MakeContainer([&](ModbusContainer* answered) {
        seen = answered;
        ++calls;
    });
    // The call goes through the IContainer interface, as a holder of the base type would make it.
    IContainer& asInterface = container;
    asInterface.ResultCallback();
    EXPECT_EQ(seen, &container);
    EXPECT_EQ(calls, 1);

    // Without a callback there is nobody to tell; nothing happens.
    ModbusContainer orphan = MakeContainer();
    orphan.ResultCallback();
}

TEST(ModbusContainer, EnumValuesAreThePluginAbi)
{
    // Two Modbus request types must equal the configuration module's request types, compared as
    // int; the other values are fixed numbers.
    EXPECT_EQ(MODBUS_REQ_DATA_CYCLIC_READ, static_cast<int>(ConfigurationModule::REQUEST_TYPE_READ_DATA_CYCLIC_ADD));
    EXPECT_EQ(MODBUS_REQ_TIME_WRITE, static_cast<int>(ConfigurationModule::REQUEST_TYPE_WRITE_TIME));
    EXPECT_EQ(MODBUS_REQ_REMOVE_BROADCAST_TIME_SYNC, 12);
    EXPECT_EQ(MODBUS_REQ_PARAM_MASK, 14);
    EXPECT_EQ(NOT_SUPPORTED, 13);
    EXPECT_EQ(STATS_ALL_VALUES, 17);
}

} // namespace
