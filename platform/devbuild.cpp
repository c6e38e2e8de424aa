/*
 * Fixes the answer at compile time: nothing at run time changes it.
 */
#include "platform/devbuild.h"

bool isDevelopmentBuild()
{
#ifdef VENDRAMORIA_DEV_OVERRIDES
    return true;
#else
    return false;
#endif
}
