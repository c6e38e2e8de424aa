#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <memory>
#include <mutex>

// The update server and its mirrors: static hosts that carry a copy of its
// files. Whatever a mirror serves is checked as the update server's answer is
// (the signed manifest's digests, a signature), so a mirror is used, never
// trusted. A transfer for an address under the update server tries the same
// path under each mirror in turn when a server is down; a server that failed
// once is passed over for the rest of the process.
//
// Mirrors come from the built-in list and from the last signed file manifest,
// which is remembered in a small file so that the next start knows them even
// when the update server is down. Thread-safe: every transfer engine of the
// process shares one.
class ServerChoice final {
public:
    // rememberedFile: where the signed list is kept between starts (read
    // here); empty: nowhere.
    ServerChoice(const QString& mainBaseUrl, const QStringList& builtInMirrors, const QString& rememberedFile = {});
    ServerChoice(const ServerChoice&) = delete;
    ServerChoice& operator=(const ServerChoice&) = delete;

    QString mainBaseUrl() const { return m_main; }
    // The signed list first, then the built-in one, each base once.
    QStringList mirrors() const;

    // The addresses to try for url, in order: url itself when its server has
    // not failed, then the same path under each mirror that has not. When
    // every server has failed, all of them again. An address that is not
    // under the update server has only itself.
    QVector<QUrl> candidates(const QUrl& url) const;
    // The base of the server url lies under (the update server or a mirror); empty when none.
    QString serverOf(const QUrl& url) const;
    // The server url lies under is passed over from now on.
    void markFailed(const QUrl& url);
    bool hasFailed(const QString& baseUrl) const;

    // The "mirrors" of a file manifest that came from manifestUrl and whose
    // signature checked out: they replace the list before and are remembered.
    // A manifest from anywhere but the update server or a mirror changes nothing.
    void acceptSignedMirrors(const QUrl& manifestUrl, const QStringList& mirrors);

    // An http or https base address without query, fragment or credentials,
    // without trailing slashes; empty when text is not one.
    static QString normalizedBaseUrl(const QString& text);
    // The usable mirror bases of texts, each once, at most MaxMirrors: https
    // only, unless plain http is allowed (development builds, for the local
    // stack and the tests' plain servers).
    static QStringList normalizedList(const QStringList& texts, bool plainHttp = plainHttpMirrors());
    static bool plainHttpMirrors();
    static QStringList readRemembered(const QString& path);
    static bool writeRemembered(const QString& path, const QStringList& mirrors, QString* error);
    static constexpr int MaxMirrors = 16;

    // The choice every TransferEngine::Settings::defaults() carries; none
    // until start-up sets one.
    static void setForProcess(std::shared_ptr<ServerChoice> choice);
    static std::shared_ptr<ServerChoice> forProcess();

private:
    QStringList allServersLocked() const; // main first
    static bool splitUnder(const QString& base, const QString& encodedUrl, QString* rest);

    const QString m_main;
    const QStringList m_builtIn;
    const QString m_rememberedFile;
    mutable std::mutex m_mutex;
    QStringList m_signed;
    QSet<QString> m_failed;
};
