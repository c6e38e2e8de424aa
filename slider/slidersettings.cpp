/*
 * Builds the launcher's own banner settings: three image addresses below the update server's base,
 * in display order, and the platform's cache folder, with the struct's default times.
 */
#include "slider/slidersettings.h"

#include "platform/builtinvalues.h"

#include <QStandardPaths>

SliderSettings SliderSettings::builtIn()
{
    SliderSettings settings;
    const QString base = UpdateServerBaseUrl();
    settings.images = QStringList { base + QStringLiteral("/2.png"), base + QStringLiteral("/sa-mp-0000000.png"),
        base + QStringLiteral("/sa-mp-000.png") };
    settings.cacheDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return settings;
}
