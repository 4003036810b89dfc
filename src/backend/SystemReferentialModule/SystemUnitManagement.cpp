/*
 * Converts values between unit codes through a static table that gives, for each code, a factor a
 * and an offset b towards the system unit, where y = a x + b. Codes absent from the table convert
 * unchanged.
 */
#include "SystemReferentialModule/SystemUnitManagement.h"

namespace SystemReferentialModule
{

namespace
{
std::map<eSystemUnit, tSystemUnitRatioAxPlusB> BuildConversionMap()
{
    std::map<eSystemUnit, tSystemUnitRatioAxPlusB> table;
    const struct
    {
        double a;
        std::initializer_list<int> units;
    } rows[] = {
        {1e-9, {140}},
        {1e-6, {30, 40, 50, 60, 70, 80}},
        {0.001, {10, 20, 31, 41, 51, 61, 71, 81, 90, 100}},
        {1000.0, {12, 22, 43, 63, 83, 92, 102}},
        {1e6, {44, 64, 84, 103}},
        {1e9, {104, 142}},
    };
    for (const auto& row : rows)
    {
        for (int unit : row.units)
        {
            // Each code appears in one row only, so no entry is overwritten, and b is 0 for every
            // entry.
            table[unit] = tSystemUnitRatioAxPlusB{row.a, 0.0};
        }
    }
    return table;
}

// An absent unit converts unchanged.
tSystemUnitRatioAxPlusB RatioOf(const std::map<eSystemUnit, tSystemUnitRatioAxPlusB>& table, int unit)
{
    auto it = table.find(unit);
    return it == table.end() ? tSystemUnitRatioAxPlusB{1.0, 0.0} : it->second;
}
} // namespace

const std::map<eSystemUnit, tSystemUnitRatioAxPlusB> SystemUnitManagement::mSystemConversionMap = BuildConversionMap();

double SystemUnitManagement::ConvertToSystemUnit(int unit, double value)
{
    auto it = mSystemConversionMap.find(unit);
    if (it == mSystemConversionMap.end())
    {
        return value;
    }
    // Example: code 30 has a = 1e-6, so a value of 5 becomes 5e-6.
    double scaled = value * it->second.a;
    return scaled + it->second.b;
}

double SystemUnitManagement::ConvertFromSystemUnit(int unit, double value)
{
    auto it = mSystemConversionMap.find(unit);
    if (it == mSystemConversionMap.end())
    {
        return value;
    }
    double shifted = value - it->second.b;
    // Inverse of ConvertToSystemUnit; every factor in the table is nonzero, so the division is
    // defined.
    return shifted / it->second.a;
}

double SystemUnitManagement::ConvertUnit(int fromUnit, int toUnit, double value)
{
    tSystemUnitRatioAxPlusB from = RatioOf(mSystemConversionMap, fromUnit);
    tSystemUnitRatioAxPlusB to = RatioOf(mSystemConversionMap, toUnit);
    // Combines the two conversions. For 5 from code 30 to code 10, q = 1e-6 / 0.001 = 0.001 and r
    // = 0, giving 0.005.
    double q = from.a / to.a;
    double r = (from.b - to.b) / to.a;
    double product = value * q;
    return r + product;
}

} // namespace SystemReferentialModule
