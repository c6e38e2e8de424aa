#include "basepackageinstaller.h"

#include <QTimer>

// Placeholder until the installer is written: reports failure, never success.
BasePackageInstaller::BasePackageInstaller(QNetworkAccessManager *manager, const UpdaterSettings &settings,
                                           QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_settings(settings)
{
}

void BasePackageInstaller::start(const QString &, const QString &)
{
    QTimer::singleShot(0, this, [this] { emit finished(false); });
}
