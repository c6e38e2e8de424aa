#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;

// Brings the game folder into the state the file manifest describes, and
// installs the base package.
class Updater final : public QObject
{
    Q_OBJECT
public:
    explicit Updater(QObject *parent = nullptr);

    void verifyFiles(const QString &gameDir, const QString &manifestUrl);
    void installBasePackage(const QString &gameDir, const QString &packageUrl);

signals:
    void progress(qlonglong bytesReceived, qlonglong bytesTotal);
    void finished(bool success);
    void verificationFinished(bool ok);
    void fileChecked(int current, int total, QString fileName);

private:
    QNetworkAccessManager *networkManager;
};
