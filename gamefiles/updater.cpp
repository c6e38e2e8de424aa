#include "gamefiles/updater.h"

#include "gamefiles/basepackageinstaller.h"
#include "gamefiles/verificationrun.h"
#include "platform/builtinvalues.h"
#include "trust/trustedkeys.h"

UpdaterSettings UpdaterSettings::builtIn()
{
    UpdaterSettings settings;
    settings.updateServerBaseUrl = UpdateServerBaseUrl();
    settings.trustedKeys = TrustedSigningKeys();
    return settings;
}

Updater::Updater(QObject* parent)
    : Updater(UpdaterSettings::builtIn(), parent)
{
}

Updater::Updater(const UpdaterSettings& settings, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
{
}

void Updater::verifyFiles(const QString& gameDir, const QString& manifestUrl)
{
    auto* run = new VerificationRun(m_settings, gameDir, manifestUrl, this);
    connect(run, &VerificationRun::fileChecked, this, &Updater::fileChecked);
    connect(run, &VerificationRun::waitingForFolder, this, &Updater::waitingForFolder);
    connect(run, &VerificationRun::verificationFinished, this, [this, run](bool ok) {
        run->deleteLater();
        m_lastVerification = run->result();
        emit verificationFinished(ok);
    });
    run->start();
}

void Updater::installBasePackage(const QString& gameDir, const QString& packageUrl)
{
    auto* installer = new BasePackageInstaller(m_settings, this);
    connect(installer, &BasePackageInstaller::progress, this, &Updater::progress);
    connect(installer, &BasePackageInstaller::waitingForFolder, this, &Updater::waitingForFolder);
    connect(installer, &BasePackageInstaller::finished, this, [this, installer](bool success) {
        installer->deleteLater();
        emit finished(success);
    });
    installer->start(gameDir, packageUrl);
}
