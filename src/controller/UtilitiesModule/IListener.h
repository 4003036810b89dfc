/*
 * Polymorphic base for listeners; the virtual destructor enables dynamic_cast.
 */
#ifndef UTILITIESMODULE_ILISTENER_H
#define UTILITIESMODULE_ILISTENER_H

namespace UtilitiesModule
{

class IListener
{
public:
    virtual ~IListener() {}
};

} // namespace UtilitiesModule

#endif
