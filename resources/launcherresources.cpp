#include "resources/launcherresources.h"

#include <QtGlobal>

void initLauncherResources()
{
    // Registering twice is harmless: Qt keeps one copy of each resource tree.
    Q_INIT_RESOURCE(resources);
}
