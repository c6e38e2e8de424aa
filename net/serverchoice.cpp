#include "net/serverchoice.h"

#include "platform/devbuild.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

constexpr int MaxUrlLength = 2048;
constexpr qint64 MaxRememberedBytes = 64 * 1024;

std::mutex processMutex;
std::shared_ptr<ServerChoice> processChoice;

QString encoded(const QUrl& url)
{
    return QString::fromLatin1(url.toEncoded());
}

} // namespace

ServerChoice::ServerChoice(const QString& mainBaseUrl, const QStringList& builtInMirrors, const QString& rememberedFile)
    : m_main(normalizedBaseUrl(mainBaseUrl))
    , m_builtIn(normalizedList(builtInMirrors))
    , m_rememberedFile(rememberedFile)
    , m_signed(rememberedFile.isEmpty() ? QStringList() : readRemembered(rememberedFile))
{
}

QString ServerChoice::normalizedBaseUrl(const QString& text)
{
    if (text.isEmpty() || text.size() > MaxUrlLength)
        return QString();
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return QString();
    QString base = encoded(url.adjusted(QUrl::StripTrailingSlash | QUrl::NormalizePathSegments));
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
        if (!base.isEmpty() && !list.contains(base))
            list.append(base);
        if (list.size() == MaxMirrors)
            break;
    }
    return list;
}

QStringList ServerChoice::readRemembered(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxRememberedBytes)
        return QStringList();
    return normalizedList(QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts));
}

bool ServerChoice::writeRemembered(const QString& path, const QStringList& mirrors, QString* error)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write((mirrors.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QStringList ServerChoice::mirrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList list = m_signed;
    for (const QString& base : m_builtIn) {
        if (!list.contains(base) && base != m_main)
            list.append(base);
    }
    list.removeAll(m_main);
    return list;
}

QStringList ServerChoice::allServersLocked() const
{
    QStringList list { m_main };
    for (const QStringList* source : { &m_signed, &m_builtIn }) {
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
    return rest->isEmpty() || rest->at(0) == QLatin1Char('/') || rest->at(0) == QLatin1Char('?');
}

QString ServerChoice::serverOf(const QUrl& url) const
{
    const QString text = encoded(url);
    std::lock_guard<std::mutex> lock(m_mutex);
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
    std::lock_guard<std::mutex> lock(m_mutex);
    QString rest;
    if (!splitUnder(m_main, text, &rest))
        return { url };
    const QStringList servers = allServersLocked();
    QVector<QUrl> all;
    QVector<QUrl> working;
    for (const QString& base : servers) {
        const QUrl candidate = base == m_main ? url : QUrl::fromEncoded((base + rest).toLatin1(), QUrl::StrictMode);
        if (!candidate.isValid())
            continue;
        all.append(candidate);
        if (!m_failed.contains(base))
            working.append(candidate);
    }
    return working.isEmpty() ? all : working;
}

void ServerChoice::markFailed(const QUrl& url)
{
    const QString base = serverOf(url);
    if (base.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failed.insert(base);
}

bool ServerChoice::hasFailed(const QString& baseUrl) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed.contains(normalizedBaseUrl(baseUrl));
}

void ServerChoice::acceptSignedMirrors(const QUrl& manifestUrl, const QStringList& mirrors)
{
    if (serverOf(manifestUrl).isEmpty())
        return;
    const QStringList list = normalizedList(mirrors);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Written once for a list, and not at all while there is none to remember.
        if (list == m_signed && (list.isEmpty() || m_rememberedFile.isEmpty() || QFileInfo::exists(m_rememberedFile)))
            return;
        m_signed = list;
    }
    QString error;
    if (!m_rememberedFile.isEmpty() && !writeRemembered(m_rememberedFile, list, &error))
        qWarning() << "[ERROR] No se pudo guardar la lista de espejos:" << m_rememberedFile << error;
}

void ServerChoice::setForProcess(std::shared_ptr<ServerChoice> choice)
{
    std::lock_guard<std::mutex> lock(processMutex);
    processChoice = std::move(choice);
}

std::shared_ptr<ServerChoice> ServerChoice::forProcess()
{
    std::lock_guard<std::mutex> lock(processMutex);
    return processChoice;
}
