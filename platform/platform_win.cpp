// The Windows side of the platform layer.
#include "platform/builtinvalues.h"
#include "platform/sampsettings.h"
#include "platform/tasklistprocesstable.h"

QString defaultGameBaseDir()
{
    // One fixed folder for the whole machine, not one per user.
    return QStringLiteral("C:/ProgramData/Vendramoria/GameBase");
}

std::unique_ptr<ProcessTable> ProcessTable::system()
{
    return std::make_unique<TasklistProcessTable>();
}

QString defaultSampSettingsLocation()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\SAMP");
}

std::unique_ptr<QSettings> openSampSettings(const QString& location)
{
    // NativeFormat makes QSettings read location as a registry path, so it must begin with a hive
    // name such as HKEY_CURRENT_USER.
    return std::make_unique<QSettings>(location, QSettings::NativeFormat);
}
