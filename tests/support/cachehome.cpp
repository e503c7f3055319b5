/*
 * Points the cache variable at a private folder, then restores its earlier value or unset state.
 */
#include "cachehome.h"

PrivateCacheHome::PrivateCacheHome()
    : wasSet(qEnvironmentVariableIsSet(kVariable)), previous(qgetenv(kVariable))
{
    qputenv(kVariable, dir.path().toLocal8Bit());
}

PrivateCacheHome::~PrivateCacheHome()
{
    if (wasSet)
        qputenv(kVariable, previous);
    else
        qunsetenv(kVariable);
}
