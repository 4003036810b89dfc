/*
 * Declares the unit-code conversion entry and a stateless class whose static methods share one
 * table built during static initialization.
 */
#ifndef SYSTEMREFERENTIALMODULE_SYSTEMUNITMANAGEMENT_H
#define SYSTEMREFERENTIALMODULE_SYSTEMUNITMANAGEMENT_H

#include <map>

namespace SystemReferentialModule
{

// Unit codes are plain ints, so any int is accepted, and unknown codes pass through unchanged.
typedef int eSystemUnit;

// y = a x + b towards the system unit, by unit code.
struct tSystemUnitRatioAxPlusB
{
    double a;
    double b;
};

class SystemUnitManagement
{
public:
    SystemUnitManagement() {}
    ~SystemUnitManagement() {}

    static double ConvertToSystemUnit(int unit, double value);
    static double ConvertFromSystemUnit(int unit, double value);
    static double ConvertUnit(int fromUnit, int toUnit, double value);

private:
    static const std::map<eSystemUnit, tSystemUnitRatioAxPlusB> mSystemConversionMap;
};

} // namespace SystemReferentialModule

#endif
