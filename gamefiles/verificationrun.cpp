#include "verificationrun.h"

#include <QTimer>

// Placeholder until verification is written: reports failure, never success.
VerificationRun::VerificationRun(QNetworkAccessManager *manager, const UpdaterSettings &settings,
                                 const QString &gameDir, const QString &manifestUrl, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_settings(settings)
    , m_gameDir(gameDir)
    , m_manifestUrl(manifestUrl)
{
}

void VerificationRun::start()
{
    QTimer::singleShot(0, this, [this] { emit verificationFinished(false); });
}
