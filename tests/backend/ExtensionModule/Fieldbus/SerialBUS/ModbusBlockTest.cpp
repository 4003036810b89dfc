/*
 * Checks how ModbusBlockRequest turns a ModbusContainer's request type and text parameters into a
 * block, or refuses it. A block holds the slave address, register address, request type, function
 * code, data bytes and long-time period. Each table case builds a fresh container through
 * Container and a fresh block, with a LogCapture scoped to the case so warnings are counted per
 * case. Further tests cover identification and time-synchronisation blocks, ordering by next due
 * time and rearming, the register and byte views of ModbusDataParameters and ModbusDataResponse,
 * and how SplitFromSeparator parses register value texts.
 */
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockRequest.h"
#include "ExtensionModule/Fieldbus/SerialBUS/ModbusBlockResponse.h"
#include "SerialBusTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{

using namespace ExtensionModule;
using Parameters = std::map<eModbusRequestParameterType, std::string>;

// Builds a container of the given type whose callback does nothing, adding each map entry as a
// request parameter in key order.
ModbusContainer Container(eModbusContainerRequestType type, const Parameters& parameters)
{
    ModbusContainer container(type, [](ModbusContainer*) {});
    for (const auto& parameter : parameters)
    {
        container.AddRequestParameter(parameter.first, parameter.second);
    }
    return container;
}

struct BuildCase
{
    const char* mName;
    eModbusContainerRequestType mType;
    Parameters mParameters;
    eModbusRequestType mRequestType;
    eModbusFunctionCode mFunction;
    std::vector<uint8_t> mData;
    // Expected long-time period in milliseconds; 0 where the type has none.
    uint32_t mPeriodMs;
    const char* mWarning; // nullptr: none expected
};

TEST(ModbusBlockRequest, BuildsBlocksFromContainers)
{
    const Parameters base = {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "5"},
                             {MODBUS_REQ_PARAM_DATA_ADDRESS, "100"},
                             {MODBUS_REQ_PARAM_DATA_LENGTH, "2"}};
    // Copies base and lets the extra entries override it, so a case differs from base only in the
    // keys it names.
    auto with = [&](Parameters extra) {
        Parameters all = base;
        for (const auto& p : extra)
        {
            all[p.first] = p.second;
        }
        return all;
    };
    // Cyclic priority 1 gives HIGH, 3 gives LOW, and none gives NORMAL with a warning. A period of
    // 0.5 s gives 500 ms; with none, the period is 60000 ms with a warning. A write of 513 =
    // 0x0201 to one register gives 02 01 as a single-register write. With a count of 2, "1 2," and
    // "1, 300" give two registers high byte first (300 = 0x012C) as a multiple-register write,
    // with a comma after a number accepted.
    const std::vector<BuildCase> cases = {
        {"cyclic without priority",
         MODBUS_REQ_DATA_CYCLIC_READ,
         base,
         REQUEST_TYPE_CYCLIC_NORMAL,
         TYPE_REGISTER_READ,
         {},
         0,
         "Cyclic priority param not defined !"},
        {"cyclic high",
         MODBUS_REQ_DATA_CYCLIC_READ,
         with({{MODBUS_REQ_PARAM_DATA_PRIORITY, "1"}}),
         REQUEST_TYPE_CYCLIC_HIGH,
         TYPE_REGISTER_READ,
         {},
         0,
         nullptr},
        {"cyclic low",
         MODBUS_REQ_DATA_CYCLIC_READ,
         with({{MODBUS_REQ_PARAM_DATA_PRIORITY, "3"}}),
         REQUEST_TYPE_CYCLIC_LOW,
         TYPE_REGISTER_READ,
         {},
         0,
         nullptr},
        {"long time 0.5 s",
         MODBUS_REQ_DATA_LONG_TIME_READ,
         with({{MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, "0.5"}}),
         REQUEST_TYPE_LONG_TIME,
         TYPE_REGISTER_READ,
         {},
         500,
         nullptr},
        {"long time default",
         MODBUS_REQ_DATA_LONG_TIME_READ,
         base,
         REQUEST_TYPE_LONG_TIME,
         TYPE_REGISTER_READ,
         {},
         60000,
         "Cyclic period param not defined !"},
        {"one-shot read",
         MODBUS_REQ_DATA_INSTANTANEOUS_READ,
         base,
         REQUEST_TYPE_INSTANTANEOUS,
         TYPE_REGISTER_READ,
         {},
         0,
         nullptr},
        {"write one register",
         MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
         Parameters{{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "5"},
                    {MODBUS_REQ_PARAM_DATA_ADDRESS, "100"},
                    {MODBUS_REQ_PARAM_DATA_LENGTH, "1"},
                    {MODBUS_REQ_PARAM_DATA_VALUE, "513"}},
         REQUEST_TYPE_INSTANTANEOUS,
         TYPE_SINGLE_REGISTER_WRITE,
         {0x02, 0x01},
         0,
         nullptr},
        {"write two registers",
         MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
         with({{MODBUS_REQ_PARAM_DATA_VALUE, "1 2,"}}),
         REQUEST_TYPE_INSTANTANEOUS,
         TYPE_MULTIPLE_REGISTER_WRITE,
         {0x00, 0x01, 0x00, 0x02},
         0,
         nullptr},
        {"answer text written back",
         MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
         with({{MODBUS_REQ_PARAM_DATA_VALUE, "1, 300"}}),
         REQUEST_TYPE_INSTANTANEOUS,
         TYPE_MULTIPLE_REGISTER_WRITE,
         {0x00, 0x01, 0x01, 0x2C},
         0,
         nullptr},
        {"time write", MODBUS_REQ_TIME_WRITE, base, REQUEST_TYPE_INSTANTANEOUS, TYPE_TIME_WRITE, {}, 0, nullptr},
    };
    for (const BuildCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TestSupport::LogCapture log;
        ModbusContainer container = Container(c.mType, c.mParameters);
        ModbusBlockRequest block;
        // Main identifier 42 is passed through unchanged.
        ASSERT_TRUE(block.SetReadWriteFromContainer(42, container));
        EXPECT_EQ(block.GetMainIdentifier(), 42u);
        EXPECT_EQ(block.GetModbusIdentifier(), 5);
        EXPECT_EQ(block.GetAddrSubFctObjType(), 100);
        EXPECT_EQ(block.GetRequestType(), c.mRequestType);
        EXPECT_EQ(block.GetModbusFunctionCode(), c.mFunction);
        EXPECT_EQ(block.GetData(), c.mData);
        EXPECT_EQ(block.GetLongTimePeriod(), c.mPeriodMs);
        // A new block is due at once.
        EXPECT_LE(block.GetNextTimePoint(), boost::chrono::steady_clock::now()) << "due at once";
        if (c.mWarning != nullptr)
        {
            // The expected warning must appear exactly once.
            EXPECT_EQ(log.Count(std::string("[warning] [extension] ") + typeid(ModbusBlockRequest*).name() +
                                "::SetReadWriteFromContainer, " + c.mWarning),
                      1);
        }
        else
        {
            // Without an expected warning, nothing at all may be logged.
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

struct RefusalCase
{
    const char* mName;
    eModbusContainerRequestType mType;
    Parameters mParameters;
    const char* mWarning; // nullptr: refused silently
};

TEST(ModbusBlockRequest, RefusesContainersThatDescribeNoValidBlock)
{
    // A null argument leaves that parameter out, for the cases where one is missing.
    auto parameters = [](const char* slave, const char* address, const char* count) {
        Parameters p;
        if (slave)
            p[MODBUS_REQ_PARAM_SLAVE_ADDRESS] = slave;
        if (address)
            p[MODBUS_REQ_PARAM_DATA_ADDRESS] = address;
        if (count)
            p[MODBUS_REQ_PARAM_DATA_LENGTH] = count;
        return p;
    };
    auto plus = [](Parameters p, eModbusRequestParameterType key, const char* value) {
        p[key] = value;
        return p;
    };
    const Parameters good = parameters("5", "100", "2");
    // The slave address is checked on the number as given, so 261 is refused instead of becoming 5
    // in 8 bits. Addresses and counts must fit 0..65535, and priorities 1..3. Write values must
    // match the register count, and "7  8" has an empty piece between its two spaces. A time write
    // needs at least 2 registers. Diagnostic and remove types are refused without a log line.
    const std::vector<RefusalCase> cases = {
        {"no slave", MODBUS_REQ_DATA_CYCLIC_READ, parameters(nullptr, "100", "2"),
         "No enought data to create modbus block"},
        {"no address", MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("5", nullptr, "2"),
         "No enought data to create modbus block"},
        {"no count", MODBUS_REQ_DATA_LONG_TIME_READ, parameters("5", "100", nullptr),
         "No enought data to create modbus block"},
        {"broadcast address", MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("0", "100", "2"),
         "Slave address out of range 1-247: 0"},
        {"slave 248", MODBUS_REQ_DATA_INSTANTANEOUS_READ, parameters("248", "100", "2"),
         "Slave address out of range 1-247: 248"},
        {"slave 261 would wrap to 5", MODBUS_REQ_DATA_CYCLIC_READ, parameters("261", "100", "2"),
         "Slave address out of range 1-247: 261"},
        {"slave not a number", MODBUS_REQ_DATA_CYCLIC_READ, parameters("five", "100", "2"),
         "Slave address out of range 1-247: five"},
        {"address beyond 16 bits", MODBUS_REQ_DATA_CYCLIC_READ, parameters("5", "65536", "2"),
         "Register address or count is not a number 0-65535"},
        {"priority 0", MODBUS_REQ_DATA_CYCLIC_READ, plus(good, MODBUS_REQ_PARAM_DATA_PRIORITY, "0"),
         "Cyclic priority out of range 1-3: 0"},
        {"priority 10 (the long-time list)", MODBUS_REQ_DATA_CYCLIC_READ,
         plus(good, MODBUS_REQ_PARAM_DATA_PRIORITY, "10"), "Cyclic priority out of range 1-3: 10"},
        {"negative period", MODBUS_REQ_DATA_LONG_TIME_READ, plus(good, MODBUS_REQ_PARAM_DATA_CYCLIC_TIME_SECS, "-1"),
         "Cyclic period is not a number of seconds: -1"},
        {"write without value", MODBUS_REQ_DATA_INSTANTANEOUS_WRITE, good, nullptr},
        {"write with fewer values than registers", MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
         plus(good, MODBUS_REQ_PARAM_DATA_VALUE, "7"), "Register values do not match the register count 2"},
        {"write with more values than registers", MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
         plus(good, MODBUS_REQ_PARAM_DATA_VALUE, "7 8 9"), "Register values do not match the register count 2"},
        {"write with an empty piece", MODBUS_REQ_DATA_INSTANTANEOUS_WRITE,
         plus(good, MODBUS_REQ_PARAM_DATA_VALUE, "7  8"), "Register values do not match the register count 2"},
        {"time write of one register", MODBUS_REQ_TIME_WRITE, parameters("5", "100", "1"),
         "A time write needs 2 registers or more, not 1"},
        {"time write of no register", MODBUS_REQ_TIME_WRITE, parameters("5", "100", "0"),
         "A time write needs 2 registers or more, not 0"},
        {"diagnostic type", MODBUS_REQ_DIAG_READ, good, nullptr},
        {"remove type", MODBUS_REQ_REMOVE, good, nullptr},
    };
    for (const RefusalCase& c : cases)
    {
        SCOPED_TRACE(c.mName);
        TestSupport::LogCapture log;
        ModbusContainer container = Container(c.mType, c.mParameters);
        ModbusBlockRequest block;
        EXPECT_FALSE(block.SetReadWriteFromContainer(1, container));
        if (c.mWarning != nullptr)
        {
            // The log must hold exactly this one warning line.
            EXPECT_EQ(log.Texts(), std::vector<std::string>{std::string("[warning] [extension] ") +
                                                            typeid(ModbusBlockRequest*).name() +
                                                            "::SetReadWriteFromContainer, " + c.mWarning})
                << "values to write never reach the log";
        }
        else
        {
            EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Texts());
        }
    }
}

TEST(ModbusBlockRequest, IdentificationAndTimeSynchronisationBlocks)
{
    ModbusContainer diag = Container(MODBUS_REQ_DIAG_READ, {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "5"},
                                                            {MODBUS_REQ_PARAM_IDENT_OBJ_TYPE, "1"},
                                                            {MODBUS_REQ_PARAM_IDENT_OBJ_ID, "0"}});
    ModbusBlockRequest block;
    // A DIAG_READ container is refused here. The same block later accepts a complete
    // identification request, so a refusal does not block a later fill.
    EXPECT_FALSE(block.SetDiagFromContainer(1, diag));

    ModbusContainer ident = Container(MODBUS_REQ_IDENT_READ,
                                      {{MODBUS_REQ_PARAM_SLAVE_ADDRESS, "5"}, {MODBUS_REQ_PARAM_IDENT_OBJ_TYPE, "1"}});
    EXPECT_FALSE(block.SetDiagFromContainer(1, ident)) << "object identifier missing";
    ident.AddRequestParameter(MODBUS_REQ_PARAM_IDENT_OBJ_ID, "3");
    ASSERT_TRUE(block.SetDiagFromContainer(9, ident));
    EXPECT_EQ(block.GetModbusFunctionCode(), TYPE_IDENTIFICATION);
    EXPECT_EQ(block.GetRequestType(), REQUEST_TYPE_INSTANTANEOUS);
    EXPECT_EQ(block.GetModbusIdentifier(), 5);
    // The object type goes in the address field and the object identifier in the length field.
    EXPECT_EQ(block.GetAddrSubFctObjType(), 1);
    EXPECT_EQ(block.GetLenObjId(), 3);
    EXPECT_EQ(block.GetMainIdentifier(), 9u);

    // No parameters are needed: a time sync goes to broadcast slave 0 as a long-time request every
    // 600000 ms, due at once.
    ModbusContainer subscription = Container(MODBUS_REQ_BROADCAST_TIME_SYNC, {});
    ModbusBlockRequest sync;
    ASSERT_TRUE(sync.SetTimeSynchroFromContainer(7, subscription));
    EXPECT_EQ(sync.GetModbusFunctionCode(), TYPE_TIME_SYNC);
    EXPECT_EQ(sync.GetModbusIdentifier(), 0);
    EXPECT_EQ(sync.GetRequestType(), REQUEST_TYPE_LONG_TIME);
    EXPECT_EQ(sync.GetLongTimePeriod(), 600000u);
    EXPECT_EQ(sync.GetMainIdentifier(), 7u);
    EXPECT_LE(sync.GetNextTimePoint(), boost::chrono::steady_clock::now());
}

TEST(ModbusBlockRequest, OrderCopiesAndRearming)
{
    ModbusBlockRequest first;
    first.SetLongTimePeriod(60000);
    ModbusBlockRequest copy = first;
    // A copy has the same next time point, so neither orders before the other.
    EXPECT_FALSE(first < copy);
    EXPECT_FALSE(copy < first);
    ModbusBlockRequest later;
    // later, built after first, must never order before it.
    EXPECT_TRUE(first < later || !(later < first));
    // Rearming moves copy's time point at least one period (60000 ms) past first's, so first then
    // orders before copy.
    copy.NextTimePointCompute();
    EXPECT_TRUE(first < copy);
    EXPECT_GE(copy.GetNextTimePoint() - first.GetNextTimePoint(), boost::chrono::milliseconds(60000));
}

TEST(ModbusDataRecords, RegisterViewsOfBytes)
{
    ModbusDataParameters parameters;
    // The bytes are read as big-endian registers: 12 34 gives 0x1234 and 56 78 gives 0x5678.
    parameters.SetParameters(7, 2, {0x12, 0x34, 0x56, 0x78});
    uint16_t registers[2] = {0, 0};
    parameters.GetData(registers);
    EXPECT_EQ(registers[0], 0x1234);
    EXPECT_EQ(registers[1], 0x5678);
    // Bytes alone zero the address and length; 3 bytes is an odd count, so GetData writes nothing
    // into the array.
    parameters.SetParameters(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(parameters.GetAddrSubFctObjType(), 0);
    EXPECT_EQ(parameters.GetLenObjId(), 0);
    uint16_t untouched[2] = {0xAAAA, 0xAAAA};
    parameters.GetData(untouched);
    EXPECT_EQ(untouched[0], 0xAAAA) << "odd byte count writes nothing";
    // An address and count alone leave no data.
    parameters.SetParameters(9, 4);
    EXPECT_EQ(parameters.GetDataSize(), 0) << "address and count alone clear the data";

    ModbusDataResponse response;
    const uint16_t words[2] = {0x0102, 0xA0B0};
    // The words are appended high byte first: the first call gives 01 02 A0 B0, and the second
    // adds 01 02.
    response.SetResponseData(words, 2);
    response.SetResponseData(words, 1);
    EXPECT_EQ(response.GetResponseData(), (std::vector<uint8_t>{0x01, 0x02, 0xA0, 0xB0, 0x01, 0x02}))
        << "registers are appended high byte first";
    const uint8_t bytes[3] = {9, 8, 7};
    // The byte overload replaces the stored data instead of appending to it.
    response.SetResponseData(bytes, 3);
    EXPECT_EQ(response.GetResponseData(), (std::vector<uint8_t>{9, 8, 7}));
}

TEST(ModbusBlockRequest, SplitsRegisterValueTexts)
{
    struct Case
    {
        const char* mText;
        bool mResult;
        std::vector<uint8_t> mBytes;
    };
    // A value keeps only its low 16 bits: 65537 gives 00 01 and -1 gives FF FF. An empty text, a
    // double space and a non-number fail and leave data empty.
    const std::vector<Case> cases = {
        {"513", true, {0x02, 0x01}},
        {"1, 300", true, {0x00, 0x01, 0x01, 0x2C}},
        {"0, 42, 1, 0", true, {0, 0, 0, 42, 0, 1, 0, 0}},
        {"65537", true, {0x00, 0x01}},
        {"-1", true, {0xFF, 0xFF}},
        {"", false, {}},
        {"1  2", false, {}},
        {"x", false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mText);
        std::vector<uint8_t> data;
        // The separator is ' ', and a comma after a number is still accepted, as "1, 300" shows.
        EXPECT_EQ(ModbusBlockRequest::SplitFromSeparator(c.mText, ' ', data), c.mResult);
        EXPECT_EQ(data, c.mBytes);
    }
}

} // namespace
