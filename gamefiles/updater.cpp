/*
 * Starts verifications and installations, each in an object of its own that serves one run.
 * Signals are wired before the start and passed on; at the end the run's outcome is copied into
 * this object before the final signal goes out, so a listener can read it there. Verifications
 * share one transfer engine, while the installer is given only the settings.
 */
#include "gamefiles/updater.h"

#include "gamefiles/basepackageinstaller.h"
#include "gamefiles/verificationrun.h"
#include "net/transferengine.h"
#include "platform/builtinvalues.h"
#include "trust/trustedkeys.h"

UpdaterSettings UpdaterSettings::builtIn()
{
    // Fields not set here keep their defaults, such as the stall timeout of 30000 ms.
    UpdaterSettings settings;
    settings.updateServerBaseUrl = UpdateServerBaseUrl();
    settings.trustedKeys = TrustedSigningKeys();
    settings.rememberedManifestDir = ApplicationDataDir();
    return settings;
}

Updater::Updater(QObject* parent)
    : Updater(UpdaterSettings::builtIn(), parent)
{
}

Updater::Updater(const UpdaterSettings& settings, QObject* parent)
    : Updater(settings, nullptr, parent)
{
}

Updater::Updater(const UpdaterSettings& settings, std::shared_ptr<TransferEngine> engine, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_engine(std::move(engine))
{
}

std::shared_ptr<TransferEngine> Updater::engine()
{
    // Made once and kept, so later verifications reuse it. An engine passed to the constructor
    // keeps its own limits.
    if (!m_engine) {
        TransferEngine::Settings settings = TransferEngine::Settings::defaults();
        settings.maxParallel = VerificationRun::MaxParallelRepairs;
        m_engine = std::make_shared<TransferEngine>(settings);
    }
    return m_engine;
}

void Updater::verifyFiles(const QString& gameDir, const QString& manifestUrl)
{
    auto* run = new VerificationRun(m_settings, engine(), gameDir, manifestUrl, this);
    connect(run, &VerificationRun::fileChecked, this, &Updater::fileChecked);
    connect(run, &VerificationRun::waitingForFolder, this, &Updater::waitingForFolder);
    connect(run, &VerificationRun::folderBusy, this, &Updater::folderBusy);
    // deleteLater() because this runs inside the run's own signal; result() can still be read, as
    // the object lives until control is back in the event loop.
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
    connect(installer, &BasePackageInstaller::folderBusy, this, &Updater::folderBusy);
    // Stored before the signal here too, since a slot may ask lastInstallFault() at once.
    connect(installer, &BasePackageInstaller::finished, this, [this, installer](bool success) {
        installer->deleteLater();
        m_lastInstallFault = installer->localFault();
        emit finished(success);
    });
    installer->start(gameDir, packageUrl);
}
