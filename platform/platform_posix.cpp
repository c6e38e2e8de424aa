// The POSIX side of the platform layer.
#include "platform/builtinvalues.h"
#include "platform/procfsprocesstable.h"
#include "platform/sampsettings.h"

#include <QDir>
#include <QStandardPaths>

QString defaultGameBaseDir()
{
    // The generic location carries no application name, so the path does not depend on how the
    // application is named.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Vendramoria/GameBase");
}

std::unique_ptr<ProcessTable> ProcessTable::system()
{
    return std::make_unique<ProcFsProcessTable>();
}

QString defaultSampSettingsLocation()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/SAMP/samp.ini");
}

std::unique_ptr<QSettings> openSampSettings(const QString& location)
{
    // With an explicit format QSettings takes location as a file path; the two-string constructor
    // would read an organization name.
    return std::make_unique<QSettings>(location, QSettings::IniFormat);
}
