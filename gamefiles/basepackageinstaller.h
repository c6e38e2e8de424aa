#pragma once

#include "updatersettings.h"

#include <QObject>
#include <QString>

class QNetworkAccessManager;

// One installBasePackage run: extractor, archive, extraction, install log.
class BasePackageInstaller final : public QObject
{
    Q_OBJECT
public:
    BasePackageInstaller(QNetworkAccessManager *manager, const UpdaterSettings &settings,
                         QObject *parent = nullptr);

    // Returns once the archive download is under way; then exactly one finished.
    void start(const QString &gameDir, const QString &packageUrl);

signals:
    void progress(qlonglong bytesReceived, qlonglong bytesTotal);
    void finished(bool success);

private:
    QNetworkAccessManager *m_manager;
    UpdaterSettings m_settings;
};
