#pragma once

// Registers the images compiled into resources.qrc. They sit in a static
// library, so nothing would pull them into the executable without this call.
void initLauncherResources();
