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
// path under each mirror in turn when a server is down.
//
// A server that failed is passed over for the rest of one run only (one
// verification, installation, update check or model-cache fetch): each run
// works on its own choice from newRun(), so the next run asks the update
// server first again. The mirror list itself is shared by the process's
// choice and every run made from it: a signed list accepted by one run is
// every later run's. Mirrors come from the built-in list and from the last
// signed file manifest, which its owner remembers between starts.
// Thread-safe: the transfers of a run share its choice.
class ServerChoice final {
public:
    // signedMirrors: the "mirrors" of the last signed file manifest, checked by the caller.
    ServerChoice(const QString& mainBaseUrl, const QStringList& builtInMirrors, const QStringList& signedMirrors = {});
    ServerChoice(const ServerChoice&) = delete;
    ServerChoice& operator=(const ServerChoice&) = delete;

    // The same servers and the same shared list, with no server failed yet.
    std::shared_ptr<ServerChoice> newRun() const;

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
    // The server url lies under is passed over by this choice from now on.
    void markFailed(const QUrl& url);
    bool hasFailed(const QString& baseUrl) const;

    // The "mirrors" of a file manifest that came from manifestUrl and whose
    // signature checked out: they replace the list before, for this choice
    // and every other sharing it. A manifest from anywhere but the update
    // server or a mirror changes nothing.
    void acceptSignedMirrors(const QUrl& manifestUrl, const QStringList& mirrors);

    // An http or https base address without query, fragment or credentials,
    // without trailing slashes; empty when text is not one.
    static QString normalizedBaseUrl(const QString& text);
    // The usable mirror bases of texts, each once, at most MaxMirrors: https
    // only, unless plain http is allowed (development builds, for the local
    // stack and the tests' plain servers).
    static QStringList normalizedList(const QStringList& texts, bool plainHttp = plainHttpMirrors());
    static bool plainHttpMirrors();
    static constexpr int MaxMirrors = 16;

    // The process's choice, which no failure ever marks: each run takes
    // forRun(). None until start-up sets one.
    static void setForProcess(std::shared_ptr<ServerChoice> choice);
    static std::shared_ptr<ServerChoice> forProcess();
    // A fresh run of the process's choice; none when there is none.
    static std::shared_ptr<ServerChoice> forRun();

private:
    struct Shared {
        std::mutex mutex; // guards signedList and every sharer's failed set
        QStringList signedList;
    };
    ServerChoice(const QString& mainBaseUrl, const QStringList& builtInMirrors, std::shared_ptr<Shared> shared);

    QStringList allServersLocked() const; // main first
    static bool splitUnder(const QString& base, const QString& encodedUrl, QString* rest);

    const QString m_main;
    const QStringList m_builtIn;
    const std::shared_ptr<Shared> m_shared;
    QSet<QString> m_failed;
};
