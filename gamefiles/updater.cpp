#include "updater.h"

#include <QNetworkAccessManager>
#include <QTimer>

// Placeholder until verification and installation are written: both report
// failure from the event loop, never success.
Updater::Updater(QObject *parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
{
}

void Updater::verifyFiles(const QString &, const QString &)
{
    QTimer::singleShot(0, this, [this] { emit verificationFinished(false); });
}

void Updater::installBasePackage(const QString &, const QString &)
{
    QTimer::singleShot(0, this, [this] { emit finished(false); });
}
