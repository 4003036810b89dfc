/*
 * Checks the static unit conversions of SystemUnitManagement against a table of factors.
 * Converting to the system unit multiplies by the unit's factor, and converting back divides by
 * it. Codes not in the table leave the value unchanged, and converting between two units goes
 * through the ratio of their factors. Most comparisons are bit-exact, so they also pin the order
 * of the floating-point operations.
 */
#include "SystemReferentialModule/SystemUnitManagement.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using SystemReferentialModule::SystemUnitManagement;

// Bit-for-bit equality, not just close.
void ExpectSameBits(double actual, double expected, const std::string& what)
{
    // memcmp compares the stored bytes, so a one-ulp rounding difference, or 0.0 against -0.0,
    // fails here although EXPECT_DOUBLE_EQ would accept it.
    EXPECT_EQ(0, std::memcmp(&actual, &expected, sizeof(double))) << what << ": " << actual << " vs " << expected;
}

TEST(SystemUnitManagement, WholeTableToSystemUnit)
{
    const struct
    {
        double a;
        std::vector<int> units;
    } rows[] = {
        {1e-9, {140}},
        {1e-6, {30, 40, 50, 60, 70, 80}},
        {0.001, {10, 20, 31, 41, 51, 61, 71, 81, 90, 100}},
        {1000.0, {12, 22, 43, 63, 83, 92, 102}},
        {1e6, {44, 64, 84, 103}},
        {1e9, {104, 142}},
    };
    int count = 0;
    for (const auto& row : rows)
    {
        for (int unit : row.units)
        {
            const double x = 12.345;
            // The expectation is built as value times factor plus a zero offset, so only that
            // order of operations gives identical bits.
            ExpectSameBits(SystemUnitManagement::ConvertToSystemUnit(unit, x), x * row.a + 0.0,
                           "to " + std::to_string(unit));
            ExpectSameBits(SystemUnitManagement::ConvertFromSystemUnit(unit, x), (x - 0.0) / row.a,
                           "from " + std::to_string(unit));
            ++count;
        }
    }
    // 1 + 6 + 10 + 7 + 4 + 2 = 30 codes, so a row that loses or gains a code is caught.
    EXPECT_EQ(count, 30);
    for (int absent : {1, 0, 11, 13, 32, 141, 143, -1, 9999})
    {
        EXPECT_EQ(SystemUnitManagement::ConvertToSystemUnit(absent, 7.0), 7.0) << absent;
        EXPECT_EQ(SystemUnitManagement::ConvertFromSystemUnit(absent, 4.0), 4.0) << absent;
    }
}

TEST(SystemUnitManagement, KnownValues)
{
    EXPECT_EQ(SystemUnitManagement::ConvertToSystemUnit(12, 2.5), 2500.0);
    EXPECT_EQ(SystemUnitManagement::ConvertToSystemUnit(30, 1.0), 1e-06);
    EXPECT_EQ(SystemUnitManagement::ConvertFromSystemUnit(63, 2500.0), 2.5);
    EXPECT_EQ(SystemUnitManagement::ConvertUnit(12, 10, 1.0), 1e6);
    // Code 7 is not in the table and acts as factor 1, so 1.0 × 1000 / 1 = 1000; the line before
    // gives 1000 / 0.001 = 1e6.
    EXPECT_EQ(SystemUnitManagement::ConvertUnit(12, 7, 1.0), 1000.0);
    EXPECT_EQ(SystemUnitManagement::ConvertUnit(7, 12, 1000.0), 1.0);
    // 12.5 + 1.5 in unit 31 (milli) is 0.014 in the system unit.
    ExpectSameBits(SystemUnitManagement::ConvertToSystemUnit(31, 12.5 + 1.5), 0.014, "31");
}

TEST(SystemUnitManagement, ConvertUnitUsesTheRatioThenAddsTheOffsetTerm)
{
    const struct
    {
        int from, to;
        double x;
    } cases[] = {{31, 12, 0.3}, {140, 142, 7.7}, {10, 30, 0.1}, {44, 1, 3.3}, {1, 140, 1.1}, {63, 43, 2.2}};
    // A unit's factor is read back by converting 1.0, so an unknown code such as 1 probes as 1.
    auto ratio = [](int unit) {
        const double probe = SystemUnitManagement::ConvertToSystemUnit(unit, 1.0);
        return probe;
    };
    for (const auto& c : cases)
    {
        const double q = ratio(c.from) / ratio(c.to);
        const double r = (0.0 - 0.0) / ratio(c.to);
        const double product = c.x * q;
        // Expected as offset term r plus x × q: for 31→12 with 0.3, q = 0.001 / 1000 = 1e-6, the
        // product is 3e-7 and r = 0.
        ExpectSameBits(SystemUnitManagement::ConvertUnit(c.from, c.to, c.x), r + product,
                       std::to_string(c.from) + "->" + std::to_string(c.to));
    }
}

} // namespace
