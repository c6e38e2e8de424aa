// The Windows side of the platform layer.
#include "builtinvalues.h"
#include "sampsettings.h"
#include "tasklistprocesstable.h"

QString defaultGameBaseDir()
{
    return QStringLiteral("C:/ProgramData/Vendramoria/GameBase");
}

std::unique_ptr<ProcessTable> ProcessTable::system()
{
    return std::make_unique<TasklistProcessTable>();
}

std::unique_ptr<QSettings> openSampSettings()
{
    return std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\Software\\SAMP"), QSettings::NativeFormat);
}
