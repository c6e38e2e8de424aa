/*
 * Finds the file manifest for one run through a chain of callbacks: signature, manifest, result.
 * The signature's trusted comment is verified first and gives the size; the manifest is then asked
 * of that same server, and its signature, syntax and age are checked in that order. A server whose
 * copy is refused goes on a list and the chain starts again without it, while other download
 * failures fall back to the remembered manifest. One transfer is under way at a time, its id held
 * in m_transfer, and the outcome leaves through finish().
 */
#include "gamefiles/manifestfetch.h"

#include "gamefiles/rememberedmanifest.h"
#include "net/downloadlimits.h"
#include "net/serverchoice.h"
#include "net/transferengine.h"
#include "trust/fileclaim.h"
#include "trust/minisignverifier.h"

#include <QDebug>
#include <QUrl>

#include <utility>

ManifestFetch::ManifestFetch(const UpdaterSettings& settings, std::shared_ptr<TransferEngine> engine,
    const QString& manifestUrl, std::shared_ptr<ServerChoice> servers, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_engine(std::move(engine))
    , m_manifestUrl(manifestUrl)
    , m_servers(std::move(servers))
{
    Q_ASSERT(m_engine);
}

ManifestFetch::~ManifestFetch()
{
    // The transfer's callback captures this object, so one still under way must be cancelled
    // before the object goes.
    if (m_transfer != 0)
        m_engine->cancel(m_transfer);
}

void ManifestFetch::start(Done done)
{
    m_done = std::move(done);
    qDebug() << "[Updater] Descargando manifest desde:" << m_manifestUrl;
    m_clock.start();
    fetchSignature();
}

void ManifestFetch::fetchSignature()
{
    DocumentRequest signature;
    signature.url = QUrl(m_manifestUrl + QStringLiteral(".minisig"));
    signature.maxBytes = DownloadLimits::SignatureBytes;
    signature.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    signature.limits.totalTimeoutMs = m_settings.manifestTimeoutMs;
    signature.servers.passOver = m_refusedServers;
    signature.serverRun = m_servers;
    m_transfer = m_engine->fetch(signature, this, [this](const DocumentResult& result) { onSignatureFetched(result); });
}

void ManifestFetch::onSignatureFetched(const DocumentResult& result)
{
    m_transfer = 0;
    const QString signatureUrl = m_manifestUrl + QStringLiteral(".minisig");
    if (!result.ok()) {
        // With no server left after a refusal, the refusal is what went wrong.
        failed(m_refusedServers.isEmpty() ? downloadProblem(signatureUrl, result) : m_lastRefusal);
        return;
    }
    const QString name = QUrl(m_manifestUrl).fileName();
    // The manifest's bytes are not here yet, so only the signed comment can be checked now; the
    // signature over the content follows in onManifestFetched().
    const SignatureCheck comment = MinisignVerifier(m_settings.trustedKeys).verifyTrustedComment(result.body);
    if (!comment.ok) {
        refuseServer(result.server, ServerProblem::ofSignature(m_manifestUrl, comment));
        return;
    }
    QString error;
    const qint64 size = FileClaim::sizeOf(comment.trustedComment, name, &error);
    // A negative size already comes with a text from sizeOf(). A size that was read but is too
    // large needs its own text, for the refusal below.
    if (size > FileManifest::MaxBytes)
        error = QStringLiteral("the signature names %1 bytes, more than a manifest may have").arg(size);
    if (size < 0 || size > FileManifest::MaxBytes) {
        refuseServer(result.server, ServerProblem::ofClaim(m_manifestUrl, error));
        return;
    }
    m_signature = result.body;
    m_manifestServer = result.server;
    DocumentRequest manifest;
    manifest.url = QUrl(m_manifestUrl);
    manifest.maxBytes = size;
    // The signed size serves as both the ceiling and the expected length; it lies between 0 and
    // FileManifest::MaxBytes by now.
    manifest.expectedSize = size;
    manifest.limits.stallTimeoutMs = m_settings.stallTimeoutMs;
    manifest.limits.totalTimeoutMs = m_settings.manifestTimeoutMs;
    manifest.servers.only = result.server;
    manifest.serverRun = m_servers;
    m_transfer = m_engine->fetch(manifest, this, [this](const DocumentResult& result) { onManifestFetched(result); });
}

void ManifestFetch::onManifestFetched(const DocumentResult& result)
{
    m_transfer = 0;
    if (!result.ok()) {
        const ServerProblem problem = downloadProblem(m_manifestUrl, result);
        // Only a failure held against the server moves on to the next one. Any other ends the
        // search and lets the remembered manifest stand in.
        if (result.againstServer)
            refuseServer(m_manifestServer, problem);
        else
            failed(problem);
        return;
    }
    // Nothing unsigned is even parsed: the manifest's digests are what every
    // repaired file is trusted by.
    const QByteArray body = result.body;
    const QByteArray signatureText = std::exchange(m_signature, QByteArray());
    const SignatureCheck signature = RememberedManifest::checkSignature(m_settings.trustedKeys, body, signatureText);
    if (!signature.ok) {
        // Another version than its signature: half published, or not the server's own.
        refuseServer(m_manifestServer, ServerProblem::ofSignature(m_manifestUrl, signature));
        return;
    }
    ManifestFetchResult fetched;
    fetched.source = ManifestFetchResult::Source::Server;
    fetched.manifest = FileManifest::parse(body);
    // A correctly signed manifest that cannot be parsed ends the run with Source::None and the
    // parse error: it goes straight to finish(), so neither another server nor the remembered
    // manifest is tried.
    if (!fetched.manifest.ok) {
        fetched.source = ManifestFetchResult::Source::None;
        fetched.problem = ServerProblem { ServerProblem::Kind::Unreadable, m_manifestUrl, fetched.manifest.error };
        fetched.problemPrefix = "Error parseando manifest:";
        finish(std::move(fetched));
        return;
    }
    // Without a server choice, or when the result names no server, the manifest counts as the
    // update server's own, so a passed expiry brings a warning instead of a refusal.
    const bool fromMirror = m_servers && !m_manifestServer.isEmpty() && m_manifestServer != m_servers->mainBaseUrl();
    const ManifestJudgement judgement = RememberedManifest(m_settings.rememberedManifestDir, m_settings.trustedKeys)
                                            .admit(fetched.manifest, body, signatureText, signature.keyId, fromMirror);
    if (!judgement.accepted()) {
        refuseServer(m_manifestServer, { ServerProblem::Kind::Outdated, m_manifestUrl, judgement.reason });
        return;
    }
    if (judgement.verdict == ManifestJudgement::Verdict::AcceptedExpired)
        qWarning() << "[AVISO] Manifest vencido, se usa igual (viene del servidor de actualizaciones):"
                   << judgement.reason;
    // Only a signed list is ever used or remembered.
    if (m_servers)
        m_servers->acceptSignedMirrors(QUrl(m_manifestUrl), fetched.manifest.mirrors);
    finish(std::move(fetched));
}

void ManifestFetch::refuseServer(const QString& server, const ServerProblem& problem)
{
    // These tests keep the rounds finite: a server without a name cannot be passed over, one
    // already listed would only be refused again, and the list is capped. After 32 refused
    // servers, a refusal of the 33rd goes to failed().
    if (server.isEmpty() || m_refusedServers.contains(server) || m_refusedServers.size() >= MaxRefusedServers) {
        failed(problem);
        return;
    }
    qWarning() << "[ERROR] Manifest rechazado:" << server << problem.detail;
    m_refusedServers.append(server);
    m_lastRefusal = problem;
    // What it serves besides is not asked for either in this run.
    if (m_servers)
        m_servers->markFailed(QUrl(server));
    fetchSignature();
}

ServerProblem ManifestFetch::downloadProblem(const QString& url, const DocumentResult& result) const
{
    // The clock runs from start(), so the time includes the rounds spent on servers refused
    // earlier; 12340 ms is shown as 12.3 s.
    return ServerProblem::ofDownload(url, result.httpStatus, QString(),
        QStringLiteral("%1 (after %2 s)").arg(result.errorText).arg(m_clock.elapsed() / 1000.0, 0, 'f', 1));
}

void ManifestFetch::failed(const ServerProblem& problem, const char* prefix)
{
    ManifestFetchResult result;
    result.problem = problem;
    result.problemPrefix = prefix;
    // A player whose files are all in place still plays, by the newest
    // manifest known, whatever its age.
    const RememberedManifest::Loaded kept
        = RememberedManifest(m_settings.rememberedManifestDir, m_settings.trustedKeys).newest();
    // The problem stays set beside a remembered manifest, so the receiver can still tell why no
    // server's was taken. With nothing remembered, the source stays None.
    if (kept.ok) {
        result.source = ManifestFetchResult::Source::Remembered;
        result.manifest = kept.manifest;
    }
    finish(std::move(result));
}

// The callback is moved into a local first, so the function being run outlives this object if the
// receiver deletes it.
void ManifestFetch::finish(ManifestFetchResult result)
{
    // Called last: the receiver may delete this object.
    const Done done = std::move(m_done);
    if (done)
        done(result);
}
