#include "launcherupdate.h"

#include "builtinvalues.h"
#include "handover.h"
#include "minisignverifier.h"
#include "updatemanifest.h"
#include "versioncompare.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QThread>

namespace {

using Outcome = SelfUpdateResult::Outcome;

const QString CreateFailedText = QStringLiteral("No se pudo crear el archivo de actualización.");
const QString DownloadFailedText = QStringLiteral("Error al descargar la actualización.");

class LauncherUpdate final {
public:
    LauncherUpdate(const SelfUpdateSettings& settings, UpdateProgressView& view)
        : m_settings(settings)
        , m_view(view)
        , m_newFile(newExecutablePath(settings.appDir))
    {
    }

    SelfUpdateResult run();

private:
    FetchResult fetch(const QString& url, qint64 maxBytes, FetchOptions options = {})
    {
        options.maxBytes = maxBytes;
        options.inactivityTimeoutMs = m_settings.inactivityTimeoutMs;
        return blockingFetch(m_manager, QUrl(url, QUrl::TolerantMode), options);
    }
    QString download(const UpdateManifest& manifest, bool* created);
    // Shows text for the failure pause, closes the view, removes what was written.
    SelfUpdateResult fail(Outcome outcome, const QString& text, const QString& detail);

    const SelfUpdateSettings& m_settings;
    UpdateProgressView& m_view;
    const QString m_newFile;
    QString m_scriptFile;
    QNetworkAccessManager m_manager;
};

SelfUpdateResult LauncherUpdate::run()
{
    const FetchResult answer = fetch(m_settings.manifestUrl, MaxUpdateManifestBytes);
    if (!answer.ok())
        return { Outcome::NoUpdate, QStringLiteral("manifest: ") + answer.errorText };
    const std::optional<UpdateManifest> manifest = parseUpdateManifest(answer.body);
    if (!manifest)
        return { Outcome::NoUpdate, QStringLiteral("manifest: not a JSON object") };
    if (!isNewerVersion(manifest->version, m_settings.currentVersion))
        return { Outcome::NoUpdate, QStringLiteral("no newer version") };

    m_view.open();
    m_view.setStatus(QStringLiteral("Actualizando a versión %1...").arg(manifest->version));
    m_view.setProgress(0);
    m_view.repaint();

    bool created = false;
    const QString downloadError = download(*manifest, &created);
    if (!created)
        return fail(Outcome::FileFailed, CreateFailedText, downloadError);
    if (!downloadError.isEmpty())
        return fail(Outcome::DownloadFailed, DownloadFailedText, downloadError);

    m_view.setProgress(100);
    m_view.setStatus(QStringLiteral("Instalando actualización..."));
    m_view.repaint();
    QThread::msleep(static_cast<unsigned long>(m_settings.installPauseMs));

    HandoverRequest request;
    request.appFile = m_settings.appFile;
    request.newFile = m_newFile;
    request.appDir = m_settings.appDir;
    request.changelog = manifest->changelog;
    request.date = manifest->date;
    request.processId = m_settings.processId;
    m_scriptFile = m_settings.appDir + QLatin1Char('/') + m_settings.handover->scriptFileName();
    QFile script(m_scriptFile);
    const QByteArray text = m_settings.handover->scriptText(request).toUtf8();
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate) || script.write(text) != text.size()
        || !script.flush()) {
        const QString error = script.errorString();
        script.close();
        return fail(Outcome::ScriptFailed, CreateFailedText, QStringLiteral("script: ") + error);
    }
    script.close();

    if (!m_settings.handover->start(m_scriptFile)) {
        // Nothing will replace the launcher: better to go on with this one.
        m_view.close();
        QFile::remove(m_scriptFile);
        QFile::remove(m_newFile);
        return { Outcome::StartFailed, QStringLiteral("the script did not start") };
    }
    m_view.close();
    return { Outcome::HandedOver, QString() };
}

QString LauncherUpdate::download(const UpdateManifest& manifest, bool* created)
{
    QFile file(m_newFile);
    *created = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    if (!*created)
        return file.errorString();

    FetchOptions options;
    options.sink = &file;
    options.progress = [this](qint64 received, qint64 total) {
        if (total > 0)
            m_view.setProgress(int(qBound<qint64>(0, received * 100 / total, 100)));
    };
    const FetchResult executable = fetch(manifest.url, MaxUpdateExecutableBytes, options);
    file.close();
    if (!executable.ok())
        return QStringLiteral("executable: ") + executable.errorText;

    // The signature is checked before anything else happens to the file.
    const FetchResult signature = fetch(manifest.url + QStringLiteral(".minisig"), MaxUpdateSignatureBytes);
    if (!signature.ok())
        return QStringLiteral("signature: ") + signature.errorText;
    const SignatureCheck check = MinisignVerifier(m_settings.trustedKeys).verifyFile(m_newFile, signature.body);
    if (!check.ok)
        return QStringLiteral("signature: ") + check.error;
    // An older signed launcher must not pass for the version the manifest names.
    if (!trustedCommentNamesVersion(check.trustedComment, manifest.version))
        return QStringLiteral("signature: signed for another version: ") + check.trustedComment;
    return QString();
}

SelfUpdateResult LauncherUpdate::fail(Outcome outcome, const QString& text, const QString& detail)
{
    m_view.setStatus(text);
    m_view.repaint();
    QThread::msleep(static_cast<unsigned long>(m_settings.failurePauseMs));
    m_view.close();
    QFile::remove(m_newFile);
    if (!m_scriptFile.isEmpty())
        QFile::remove(m_scriptFile);
    return { outcome, detail };
}

} // namespace

SelfUpdateSettings SelfUpdateSettings::forRunningLauncher()
{
    SelfUpdateSettings settings;
    settings.manifestUrl = UpdateServerBaseUrl() + QStringLiteral("/updates/manifest.json");
    settings.currentVersion = LauncherVersion();
    settings.appFile = QCoreApplication::applicationFilePath();
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.processId = QCoreApplication::applicationPid();
    settings.trustedKeys = TrustedSigningKeys();
    settings.handover = systemHandover();
    return settings;
}

QString newExecutablePath(const QString& appDir)
{
    return appDir + QStringLiteral("/Vendramoria_new.exe");
}

bool trustedCommentNamesVersion(const QString& comment, const QString& version)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return !version.isEmpty() && comment.split(whitespace, Qt::SkipEmptyParts).contains(version);
}

SelfUpdateResult runSelfUpdate(const SelfUpdateSettings& settings, UpdateProgressView& view)
{
    return LauncherUpdate(settings, view).run();
}
