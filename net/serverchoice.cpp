/*
 * Maps a URL under the main server to the same path on its mirrors and remembers which servers
 * failed. Base URLs are normalized on the way in, so that plain text comparison can match them
 * later. The signed mirror list sits in a block shared by all objects made through newRun(), while
 * each object keeps its own set of failures. The mutex in that shared block guards both, and a
 * separate one guards the process-wide instance.
 */
#include "net/serverchoice.h"

#include "platform/devbuild.h"

namespace {

constexpr int MaxUrlLength = 2048;

std::mutex processMutex;
std::shared_ptr<ServerChoice> processChoice;

QString encoded(const QUrl& url)
{
    // The encoded form is pure ASCII, so Latin-1 loses nothing, and bases and URLs are compared in
    // the same spelling.
    return QString::fromLatin1(url.toEncoded());
}

} // namespace

ServerChoice::ServerChoice(
    const QString& mainBaseUrl, const QStringList& builtInMirrors, const QStringList& signedMirrors)
    : ServerChoice(mainBaseUrl, builtInMirrors, std::make_shared<Shared>())
{
    // No lock needed: the shared block was made just above and no other object has it yet.
    m_shared->signedList = normalizedList(signedMirrors);
}

ServerChoice::ServerChoice(
    const QString& mainBaseUrl, const QStringList& builtInMirrors, std::shared_ptr<Shared> shared)
    : m_main(normalizedBaseUrl(mainBaseUrl))
    , m_builtIn(normalizedList(builtInMirrors))
    , m_shared(std::move(shared))
{
}

std::shared_ptr<ServerChoice> ServerChoice::newRun() const
{
    // m_main and m_builtIn are normalized already: normalizing again keeps them.
    return std::shared_ptr<ServerChoice>(new ServerChoice(m_main, m_builtIn, m_shared));
}

QString ServerChoice::normalizedBaseUrl(const QString& text)
{
    if (text.isEmpty() || text.size() > MaxUrlLength)
        return QString();
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme();
    // A query or fragment would end up in the middle of the address once a path is appended to the
    // base.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return QString();
    QString base = encoded(url.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments));
    // splitUnder() relies on this: with no slash at the end of the base, what follows it starts
    // with the separator.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

bool ServerChoice::plainHttpMirrors()
{
    return isDevelopmentBuild();
}

QStringList ServerChoice::normalizedList(const QStringList& texts, bool plainHttp)
{
    QStringList list;
    for (const QString& text : texts) {
        const QString base = normalizedBaseUrl(text);
        // A mirror reached in the clear could be swapped for another by anyone on the way.
        if (!plainHttp && !base.startsWith(QLatin1String("https://")))
            continue;
        // Duplicates are found after normalizing, so two spellings of one server take up one place
        // towards MaxMirrors.
        if (!base.isEmpty() && !list.contains(base))
            list.append(base);
        if (list.size() == MaxMirrors)
            break;
    }
    return list;
}

QStringList ServerChoice::mirrors() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // Signed mirrors come before the built-in ones, and the main server is left out even if a list
    // names it.
    QStringList list = m_shared->signedList;
    for (const QString& base : m_builtIn) {
        if (!list.contains(base) && base != m_main)
            list.append(base);
    }
    list.removeAll(m_main);
    return list;
}

QStringList ServerChoice::allServersLocked() const
{
    // The caller must hold the shared mutex, since signedList is read here. The order is main,
    // signed, built-in, and candidates() keeps it.
    QStringList list { m_main };
    for (const QStringList* source : { static_cast<const QStringList*>(&m_shared->signedList), &m_builtIn }) {
        for (const QString& base : *source) {
            if (!list.contains(base))
                list.append(base);
        }
    }
    return list;
}

// True when encodedUrl lies under base; rest is then what follows base
// (empty, or starting with '/' or '?').
bool ServerChoice::splitUnder(const QString& base, const QString& encodedUrl, QString* rest)
{
    if (base.isEmpty() || !encodedUrl.startsWith(base))
        return false;
    *rest = encodedUrl.mid(base.size());
    // The prefix alone is not enough: a base ending in "/app" also starts "/apple/x", whose rest
    // "le/x" is turned down here.
    return rest->isEmpty() || rest->at(0) == QLatin1Char('/') || rest->at(0) == QLatin1Char('?');
}

QString ServerChoice::serverOf(const QUrl& url) const
{
    const QString text = encoded(url);
    // The mutex is not recursive, so this must not be called with it held; markFailed() asks for
    // the server first and locks afterwards.
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    QString rest;
    for (const QString& base : allServersLocked()) {
        if (splitUnder(base, text, &rest))
            return base;
    }
    return QString();
}

QVector<QUrl> ServerChoice::candidates(const QUrl& url) const
{
    const QString text = encoded(url);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    QString rest;
    // Only URLs under the main server are spread over the mirrors; one that already points at a
    // mirror, or elsewhere, comes back alone, failed or not.
    if (!splitUnder(m_main, text, &rest))
        return { url };
    const QStringList servers = allServersLocked();
    QVector<QUrl> all;
    QVector<QUrl> working;
    for (const QString& base : servers) {
        // With a main base ending in "/app", a URL ending in "/app/v2/a.zip" has the rest
        // "/v2/a.zip", which is put behind each mirror's base.
        const QUrl candidate = base == m_main ? url : QUrl::fromEncoded((base + rest).toLatin1(), QUrl::StrictMode);
        if (!candidate.isValid())
            continue;
        all.append(candidate);
        if (!m_failed.contains(base))
            working.append(candidate);
    }
    // When every server has failed, all are offered again, so the caller never gets an empty list
    // just because of earlier failures.
    return working.isEmpty() ? all : working;
}

void ServerChoice::markFailed(const QUrl& url)
{
    const QString base = serverOf(url);
    if (base.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_failed.insert(base);
}

bool ServerChoice::hasFailed(const QString& baseUrl) const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // m_failed holds normalized bases, so the argument has to be brought to the same form to be
    // found.
    return m_failed.contains(normalizedBaseUrl(baseUrl));
}

void ServerChoice::acceptSignedMirrors(const QUrl& manifestUrl, const QStringList& mirrors)
{
    // A manifest from a server not on the list changes nothing. This check locks the mutex itself
    // and so has to come before the lock below.
    if (serverOf(manifestUrl).isEmpty())
        return;
    const QStringList list = normalizedList(mirrors);
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // Replaces the whole list, so an empty one removes the signed mirrors. Every object sharing
    // the block sees the change at its next call.
    m_shared->signedList = list;
}

void ServerChoice::setForProcess(std::shared_ptr<ServerChoice> choice)
{
    std::lock_guard<std::mutex> lock(processMutex);
    // A null pointer clears the instance, after which forRun() returns null too.
    processChoice = std::move(choice);
}

std::shared_ptr<ServerChoice> ServerChoice::forProcess()
{
    std::lock_guard<std::mutex> lock(processMutex);
    return processChoice;
}

std::shared_ptr<ServerChoice> ServerChoice::forRun()
{
    const std::shared_ptr<ServerChoice> process = forProcess();
    // The run starts with no failures of its own but shares the signed list, so mirrors it accepts
    // also reach later runs.
    return process ? process->newRun() : nullptr;
}
