#pragma once

#include "updatersettings.h"

#include <QObject>
#include <QString>

class QNetworkAccessManager;

// One verifyFiles run: manifest, backup sweep, checks, parallel repairs.
class VerificationRun final : public QObject
{
    Q_OBJECT
public:
    VerificationRun(QNetworkAccessManager *manager, const UpdaterSettings &settings, const QString &gameDir,
                    const QString &manifestUrl, QObject *parent = nullptr);

    // Returns at once; the run goes on in the event loop.
    void start();

signals:
    void fileChecked(int current, int total, QString fileName);
    void verificationFinished(bool ok);

private:
    QNetworkAccessManager *m_manager;
    UpdaterSettings m_settings;
    QString m_gameDir;
    QString m_manifestUrl;
};
