/*
 * Takes a launcher update from the manifest to the start of the replacement script, and reports
 * how far it got as a SelfUpdateResult. runSelfUpdate() first settles the previous handover, and
 * only if that did not fail builds a LauncherUpdate, whose run() fetches the manifest, checks the
 * signature, downloads the executable and hands over. The steps share one clock, started at
 * construction, against which both the check budget and the whole update's budget are measured.
 * The signature's bytes pass through all of it: compared with the installed note, verified, used
 * to check the download's digest and finally noted as pending.
 */
#include "selfupdate/launcherupdate.h"

#include "net/temporaryname.h"
#include "net/transferengine.h"
#include "platform/builtinvalues.h"
#include "platform/createprobe.h"
#include "platform/handover.h"
#include "selfupdate/installedupdate.h"
#include "selfupdate/updatemanifest.h"
#include "selfupdate/versioncompare.h"
#include "trust/minisignverifier.h"
#include "trust/trustedkeys.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

namespace {

using Outcome = SelfUpdateResult::Outcome;

// These two texts are for the player; the technical reason travels separately in
// SelfUpdateResult::detail.
const QString CreateFailedText = QStringLiteral("No se pudo crear el archivo de actualización.");
const QString DownloadFailedText = QStringLiteral("Error al descargar la actualización.");

// One attempt at an update, meant for a single run(): the clock, the manifest and the open state
// are not reset. It holds references to the settings and the view, so both must outlive it.
class LauncherUpdate final {
public:
    LauncherUpdate(const SelfUpdateSettings& settings, UpdateProgressView& view)
        : m_settings(settings)
        , m_view(view)
        , m_newFile(newExecutablePath(settings.appDir))
        , m_verifier(settings.trustedKeys)
        , m_installed(settings.stateDir)
    {
        m_clock.start();
    }

    SelfUpdateResult run();

private:
    // A small document within what is left of the check's time.
    // mirrors false: from the update server alone.
    DocumentResult fetchWithinBudget(const QString& url, qint64 maxBytes, bool mirrors = true);
    void open();
    void removeStaleDownload() const;
    bool canCreateNewFile(QString* error) const;
    QString download(const QString& url, const QByteArray& signature);
    SelfUpdateResult handOver(const QByteArray& signature);
    // Shows text for the failure pause, closes the view, removes what was written.
    SelfUpdateResult fail(Outcome outcome, const QString& text, const QString& detail);
    // The version is empty until run() has stored a parsed manifest, so results from before that
    // carry none.
    SelfUpdateResult result(Outcome outcome, const QString& detail = QString()) const
    {
        return { outcome, m_manifest.version, detail };
    }

    const SelfUpdateSettings& m_settings;
    UpdateProgressView& m_view;
    const QString m_newFile;
    const MinisignVerifier m_verifier;
    InstalledUpdate m_installed;
    QElapsedTimer m_clock;
    TransferEngine m_engine;
    UpdateManifest m_manifest;
    // Empty until handOver() sets it, which tells fail() whether there is a script to remove.
    QString m_scriptFile;
    bool m_open = false;
};

// The order matters: the cheap checks come first, the view opens only after they pass, and the
// executable is fetched last. Returns before open() use result() and show nothing; failures after
// it go through fail() so that the player sees a text.
SelfUpdateResult LauncherUpdate::run()
{
    // Unsigned: it names the release notes the new launcher shows, so no mirror may answer for it.
    const DocumentResult answer = fetchWithinBudget(m_settings.manifestUrl, MaxUpdateManifestBytes, false);
    if (!answer.ok())
        return result(Outcome::NoUpdate, QStringLiteral("manifest: ") + answer.errorText);
    const std::optional<UpdateManifest> manifest = parseUpdateManifest(answer.body);
    if (!manifest)
        return result(Outcome::NoUpdate, QStringLiteral("manifest: not a JSON object"));
    m_manifest = *manifest;
    if (!isNewerVersion(m_manifest.version, m_settings.currentVersion)) {
        removeStaleDownload();
        return result(
            Outcome::NoUpdate, QStringLiteral("the manifest's version \"%1\" is not newer").arg(m_manifest.version));
    }

    // The signature comes first: it is small, it tells a release already
    // installed from a new one, and it refuses a wrong release before its
    // megabytes are fetched. Every refusal here is decided before the dialog
    // opens, so a refused release never flashes it at each start.
    const QString url = m_manifest.url;
    if (url.isEmpty())
        return result(Outcome::DownloadFailed, QStringLiteral("the manifest names no executable"));
    // Mirrors may answer for this one, since the signature is verified below against the trusted
    // keys before anything relies on it.
    const DocumentResult signature = fetchWithinBudget(url + QStringLiteral(".minisig"), MaxUpdateSignatureBytes);
    if (!signature.ok())
        return result(Outcome::DownloadFailed, QStringLiteral("signature: ") + signature.errorText);
    // A plain comparison of bytes, so the same executable signed anew counts as a different
    // release and goes on to the checks below.
    if (m_installed.isInstalled(signature.body)) {
        removeStaleDownload();
        return result(Outcome::AlreadyInstalled, QStringLiteral("its signature is the one installed last"));
    }
    const SignatureCheck comment = m_verifier.verifyTrustedComment(signature.body);
    if (!comment.ok)
        return result(Outcome::DownloadFailed, QStringLiteral("signature: ") + comment.error);
    // Only the prehashed form can be checked against the bytes as they arrive.
    if (!comment.prehashed) {
        return result(Outcome::DownloadFailed,
            QStringLiteral("signature: legacy signature: sign with minisign's default (prehashed) form"));
    }
    // An older signed launcher must not pass for the version the manifest names.
    if (!trustedCommentNamesVersion(comment.trustedComment, m_manifest.version)) {
        return result(Outcome::DownloadFailed,
            QStringLiteral("signature: %1.minisig is signed for another version: its trusted comment \"%2\" does "
                           "not name %3; sign the release again with its version in the comment "
                           "(minisign -S -s KEY -m FILE -t \"Vendramoria %3\") and publish the new signature")
                .arg(url, comment.trustedComment, m_manifest.version));
    }

    // From here on the view is open, and each way out of this method has to close it: fail() and
    // handOver() both do.
    open();
    QString error;
    if (!canCreateNewFile(&error))
        return fail(Outcome::FileFailed, CreateFailedText, error);
    error = download(url, signature.body);
    if (!error.isEmpty())
        return fail(Outcome::DownloadFailed, DownloadFailedText, QStringLiteral("executable: ") + error);
    return handOver(signature.body);
}

// Called only where run() ends without wanting a download: no newer version, or a release already
// installed. Other failures leave the partial files, so that a later run can resume them.
void LauncherUpdate::removeStaleDownload() const
{
    // A download killed half way waits under its temporary name for the same
    // release; with no newer release published it never serves again.
    QFile::remove(TemporaryName::partialInfoPath(m_newFile));
    QFile::remove(TemporaryName::partialPath(m_newFile));
}

DocumentResult LauncherUpdate::fetchWithinBudget(const QString& url, qint64 maxBytes, bool mirrors)
{
    // The manifest and the signature draw on the same budget: with 15000 ms in all and 4000 gone,
    // the next request gets 11000. Once nothing is left, no request is sent and the result only
    // carries the reason.
    const qint64 left = m_settings.checkBudgetMs - m_clock.elapsed();
    if (left <= 0) {
        DocumentResult late;
        late.errorText = QStringLiteral("no time left of the update check's %1 ms").arg(m_settings.checkBudgetMs);
        return late;
    }
    DocumentRequest request;
    request.url = QUrl(url, QUrl::TolerantMode);
    request.maxBytes = maxBytes;
    request.mirrors = mirrors;
    request.limits.totalTimeoutMs = int(left);
    return m_engine.fetchAndWait(request);
}

// The view is painted here explicitly because the steps that follow can block this thread.
void LauncherUpdate::open()
{
    m_open = true;
    m_view.open();
    m_view.setStatus(QStringLiteral("Actualizando a versión %1...").arg(m_manifest.version));
    m_view.setProgress(0);
    m_view.repaint();
}

bool LauncherUpdate::canCreateNewFile(QString* error) const
{
    // Before any byte is fetched: a folder the launcher cannot write to costs no download.
    QString reason;
    if (canCreateFile(m_newFile, &reason))
        return true;
    *error = QStringLiteral("\"%1\": %2").arg(m_newFile, reason);
    return false;
}

// Returns an empty string on success and the reason otherwise. The engine hashes the bytes as they
// arrive and hands the digest to checkDigest, so the file need not be read again to verify it.
QString LauncherUpdate::download(const QString& url, const QByteArray& signature)
{
    DownloadRequest request;
    request.url = QUrl(url, QUrl::TolerantMode);
    request.targetPath = m_newFile;
    request.maxBytes = m_settings.maxExecutableBytes;
    request.resume = true;
    request.blake2b512 = true;
    request.limits = m_settings.downloadLimits;
    // What is left of the whole update's time, at least 1 ms so that the limit never becomes 0 or
    // negative. With 300000 ms in all and 20000 gone, left is 280000: a configured limit of 60000
    // stays, while one of 0 or of 400000 becomes 280000.
    const int left = int(qMax<qint64>(1, m_settings.roadBudgetMs - m_clock.elapsed()));
    if (request.limits.totalTimeoutMs <= 0 || request.limits.totalTimeoutMs > left)
        request.limits.totalTimeoutMs = left;
    // Checked before the file takes its name: a file that fails never
    // appears as "Vendramoria_new.exe".
    request.checkDigest = [verifier = m_verifier, signature](const QByteArray& blake2b512) {
        const SignatureCheck check = verifier.verifyDigest(blake2b512, signature);
        return check.ok ? QString() : QStringLiteral("signature: ") + check.error;
    };
    const DownloadResult done = m_engine.downloadAndWait(request, [this](qint64 received, qint64 total) {
        // With no announced total the bar stays where it is, which also avoids a division by zero.
        // 5 MB of 20 MB shows 25; the bound keeps the value within 0 to 100 if received passes
        // total.
        if (total > 0)
            m_view.setProgress(int(qBound<qint64>(0, received * 100 / total, 100)));
    });
    return done.ok() ? QString() : done.errorText;
}

// Expects a downloaded file whose digest has been checked. The order is fixed: write and close the
// script, note the signature as pending, then start the script. After a successful start the new
// file and the script must stay, because the script still needs them.
SelfUpdateResult LauncherUpdate::handOver(const QByteArray& signature)
{
    m_view.setProgress(100);
    m_view.setStatus(QStringLiteral("Instalando actualización..."));
    m_view.repaint();
    // This blocks the thread, so the status has to be painted before it.
    QThread::msleep(static_cast<unsigned long>(m_settings.installPauseMs));

    HandoverRequest request;
    request.appFile = m_settings.appFile;
    request.newFile = m_newFile;
    request.appDir = m_settings.appDir;
    request.changelog = m_manifest.changelog;
    request.date = m_manifest.date;
    request.processId = m_settings.processId;
    m_scriptFile = m_settings.appDir + QLatin1Char('/') + m_settings.handover->scriptFileName();
    QFile script(m_scriptFile);
    const QByteArray text = m_settings.handover->scriptText(request).toUtf8();
    // flush() belongs to the test because write() may only fill a buffer; a full disk can show up
    // only when the bytes go out. A short write counts as a failure too.
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate) || script.write(text) != text.size()
        || !script.flush()) {
        // Taken before close(), which clears the error text.
        const QString error = script.errorString();
        script.close();
        return fail(Outcome::ScriptFailed, CreateFailedText, QStringLiteral("script: ") + error);
    }
    script.close();

    // Noted before the script runs; the next start confirms it once the
    // launcher's file is this release, whatever version the new launcher
    // says it is, or forgets it when the swap failed.
    QString error;
    // Failing to write the note does not stop the update. The next start then finds nothing
    // pending, so it neither confirms the swap nor remembers this release as installed.
    if (!m_installed.notePending(signature, &error)) {
        qWarning().noquote() << QStringLiteral("[WARN] cannot note the update handed over in \"%1\": %2")
                                    .arg(m_installed.pendingPath(), error);
    }

    if (!m_settings.handover->start(m_scriptFile, request)) {
        // Nothing will replace the launcher: better to go on with this one.
        m_installed.dropPending();
        m_view.close();
        QFile::remove(m_scriptFile);
        QFile::remove(m_newFile);
        return result(Outcome::StartFailed, QStringLiteral("the script did not start"));
    }
    // The caller must now end the process: goOn() is false for HandedOver.
    m_view.close();
    return result(Outcome::HandedOver);
}

// Blocks for failurePauseMs with the text on view, then closes the view before removing files.
// Only the finished file's name and the script are removed here; the partial download's own files
// are left alone.
SelfUpdateResult LauncherUpdate::fail(Outcome outcome, const QString& text, const QString& detail)
{
    if (!m_open)
        open();
    m_view.setStatus(text);
    m_view.repaint();
    QThread::msleep(static_cast<unsigned long>(m_settings.failurePauseMs));
    m_view.close();
    QFile::remove(m_newFile);
    if (!m_scriptFile.isEmpty())
        QFile::remove(m_scriptFile);
    return result(outcome, detail);
}

} // namespace

// Needs an existing QCoreApplication, which supplies the paths. Budgets, pauses and limits are not
// set here and keep the defaults of the struct.
SelfUpdateSettings SelfUpdateSettings::forRunningLauncher()
{
    SelfUpdateSettings settings;
    settings.manifestUrl = UpdateServerBaseUrl() + QStringLiteral("/updates/manifest.json");
    settings.currentVersion = LauncherVersion();
    settings.appFile = QCoreApplication::applicationFilePath();
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.stateDir = ApplicationDataDir();
    settings.processId = QCoreApplication::applicationPid();
    settings.trustedKeys = TrustedSigningKeys();
    settings.handover = systemHandover();
    return settings;
}

// Both values go into one arg() call, which replaces the markers in a single pass: a "%1" inside a
// detail, perhaps from a file name or a server's text, stays as it is.
QString SelfUpdateResult::logLine(const QString& currentVersion) const
{
    switch (outcome) {
    case Outcome::NoUpdate:
        return QStringLiteral("[UPDATER] no update (launcher %1): %2").arg(currentVersion, detail);
    case Outcome::AlreadyInstalled:
        // The operator published a launcher whose built-in version is older
        // than the manifest says: without this it would be installed at every start.
        return QStringLiteral("[WARN] update %1 was installed already, and the launcher it installed reports "
                              "version %2: not installing it again (%3)")
            .arg(version, currentVersion, detail);
    case Outcome::SwapFailed:
        return QStringLiteral("[UPDATER] no update check in this run (launcher %1): the last update was not "
                              "swapped in; the next start tries again")
            .arg(currentVersion);
    case Outcome::HandedOver:
        return QStringLiteral("[UPDATER] update %1 downloaded (launcher %2): the replacement script swaps it in")
            .arg(version, currentVersion);
    // These four share the "refused" line after the switch. There is no default label, so a
    // compiler can warn when a new outcome is not handled.
    case Outcome::FileFailed:
    case Outcome::DownloadFailed:
    case Outcome::ScriptFailed:
    case Outcome::StartFailed:
        break;
    }
    return QStringLiteral("[UPDATER] update %1 refused: %2").arg(version, detail);
}

QString newExecutablePath(const QString& appDir)
{
    return appDir + QStringLiteral("/Vendramoria_new.exe");
}

// Whole words are compared, not parts: a comment "launcher 1.2.3" names "1.2.3" but not "1.2". An
// empty version matches nothing, and so does one with a space in it, because the comment is split
// at whitespace.
bool trustedCommentNamesVersion(const QString& comment, const QString& version)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return !version.isEmpty() && comment.split(whitespace, Qt::SkipEmptyParts).contains(version);
}

InstalledUpdate::Settled settleLauncherUpdate(const SelfUpdateSettings& settings)
{
    InstalledUpdate installed(settings.stateDir);
    const InstalledUpdate::Settled settled = installed.settle(settings.appFile, MinisignVerifier(settings.trustedKeys));
    // Used only in the log lines: the trusted comment when it could be verified, otherwise a
    // general phrase.
    const QString release = settled.release.isEmpty() ? QStringLiteral("handed over last") : settled.release;
    switch (settled.swap) {
    case InstalledUpdate::Settled::Swap::None:
        break;
    case InstalledUpdate::Settled::Swap::Installed:
        // For an installed release, a detail means that the swap worked but could not be
        // remembered, hence the warning.
        if (settled.detail.isEmpty())
            qDebug().noquote() << QStringLiteral("[UPDATER] update swapped in: %1").arg(release);
        else
            qWarning().noquote() << QStringLiteral("[WARN] update swapped in: %1, but %2").arg(release, settled.detail);
        break;
    case InstalledUpdate::Settled::Swap::NotSwapped:
        qWarning().noquote() << QStringLiteral("[WARN] update not swapped in: %1; the launcher's file is not that "
                                               "release (%2); the next start tries again")
                                    .arg(release, settled.detail);
        break;
    }
    return settled;
}

// Settling comes before the check so that a release confirmed just now is already in the installed
// note when run() compares signatures.
SelfUpdateResult runSelfUpdate(const SelfUpdateSettings& settings, UpdateProgressView& view)
{
    const InstalledUpdate::Settled settled = settleLauncherUpdate(settings);
    SelfUpdateResult result;
    // No LauncherUpdate is built in this case, so no server is asked, the view stays closed and
    // the result's version stays empty. settle() has dropped the pending note, so the next start
    // checks again.
    if (settled.swap == InstalledUpdate::Settled::Swap::NotSwapped) {
        result.outcome = Outcome::SwapFailed;
        result.detail = settled.detail;
    } else {
        result = LauncherUpdate(settings, view).run();
    }
    // Set after run(), whose result replaces the whole struct and would overwrite an earlier
    // value.
    result.previousSwap = settled.swap;
    const QString line = result.logLine(settings.currentVersion);
    // Finding no update and handing one over are the expected endings; the others are logged as
    // warnings.
    if (result.outcome == Outcome::NoUpdate || result.outcome == Outcome::HandedOver)
        qDebug().noquote() << line;
    else
        qWarning().noquote() << line;
    return result;
}
