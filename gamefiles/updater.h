#pragma once

#include "gamefiles/updatersettings.h"
#include "gamefiles/verificationresult.h"

#include <QObject>
#include <QString>

#include <memory>

class TransferEngine;

// Brings the game folder into the state the file manifest describes
// (verifyFiles) and installs the base package (installBasePackage). The work
// itself is done by VerificationRun and BasePackageInstaller; this object
// carries the signals its callers connect to.
class Updater final : public QObject {
    Q_OBJECT
public:
    explicit Updater(QObject* parent = nullptr);
    explicit Updater(const UpdaterSettings& settings, QObject* parent = nullptr);
    // Verifications fetch through `engine`, which the caller may share with
    // other jobs (the play command does); without one the Updater makes its own.
    Updater(const UpdaterSettings& settings, std::shared_ptr<TransferEngine> engine, QObject* parent = nullptr);

    // Returns at once; fileChecked per entry, then one verificationFinished.
    void verifyFiles(const QString& gameDir, const QString& manifestUrl);
    // Returns at once (the work runs on a pool thread); then one finished.
    void installBasePackage(const QString& gameDir, const QString& packageUrl);

    const UpdaterSettings& settings() const { return m_settings; }
    // The last verification's figures; set before verificationFinished.
    const VerificationResult& lastVerification() const { return m_lastVerification; }
    // Why the last installation failed on this computer's side, if it did; set before finished.
    LocalFault lastInstallFault() const { return m_lastInstallFault; }

signals:
    void progress(qlonglong bytesReceived, qlonglong bytesTotal);
    void finished(bool success);
    void verificationFinished(bool ok);
    void fileChecked(int current, int total, QString fileName);
    // Another verification or installation works on the game folder: this
    // one waits for it to end, then goes on.
    void waitingForFolder();
    // It did not end within GameFolderLock's limit: this one gives up, and
    // its verificationFinished(false) or finished(false) follows.
    void folderBusy();

private:
    std::shared_ptr<TransferEngine> engine();

    UpdaterSettings m_settings;
    std::shared_ptr<TransferEngine> m_engine; // made on first use when none was given
    VerificationResult m_lastVerification;
    LocalFault m_lastInstallFault = LocalFault::None;
};
