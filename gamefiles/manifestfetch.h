#pragma once

#include "gamefiles/filemanifest.h"
#include "gamefiles/serverproblem.h"
#include "gamefiles/updatersettings.h"
#include "net/transferrequest.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class ServerChoice;
class TransferEngine;

// How a run's file manifest was found.
struct ManifestFetchResult {
    enum class Source {
        None, // no manifest to go by: problem says why
        Server, // a server's, signed, and no older than the newest accepted
        Remembered, // no server's could be taken: the newest accepted before, for checks only
    };
    Source source = Source::None;
    FileManifest manifest;
    // Why no server's manifest was taken, with the log line's prefix; set
    // with Source::None and Remembered.
    std::optional<ServerProblem> problem;
    const char* problemPrefix = "Error descargando manifest:";
};

// The file manifest of one run. The signature first: its trusted comment
// gives the manifest's size, so a copy of another size is refused at its
// head, and the manifest then comes from the server that served the
// signature, never from a copy elsewhere. A manifest signed with a trusted
// key is still refused when it is older than the newest one accepted with
// that key (RememberedManifest), or expired on a mirror; then the next server
// is asked. When no server's can be taken, the remembered manifest stands
// in, so a player whose files are in place plays through an outage.
class ManifestFetch final : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const ManifestFetchResult&)>;

    // servers: the run's own choice (failures last as long as the run);
    // none: the engine's.
    ManifestFetch(const UpdaterSettings& settings, std::shared_ptr<TransferEngine> engine, const QString& manifestUrl,
        std::shared_ptr<ServerChoice> servers, QObject* parent = nullptr);
    // Cancels what is under way; done is not called.
    ~ManifestFetch() override;

    // done is called once, on this object's thread.
    void start(Done done);

private:
    void fetchSignature();
    void onSignatureFetched(const DocumentResult& result);
    void onManifestFetched(const DocumentResult& result);
    // A server whose copy was refused: both are asked of the next one, while there is one.
    void refuseServer(const QString& server, const ServerProblem& problem);
    // No server's manifest can be taken: the remembered one, or none.
    void failed(const ServerProblem& problem, const char* prefix = "Error descargando manifest:");
    void finish(ManifestFetchResult result);
    // A failed fetch of the manifest or its signature, with the time it took.
    ServerProblem downloadProblem(const QString& url, const DocumentResult& result) const;

    UpdaterSettings m_settings;
    const std::shared_ptr<TransferEngine> m_engine;
    QString m_manifestUrl;
    const std::shared_ptr<ServerChoice> m_servers;
    Done m_done;
    quint64 m_transfer = 0; // the one under way; 0: none
    QElapsedTimer m_clock; // since the signature was first asked for
    QByteArray m_signature; // the manifest's, while the manifest is fetched
    QString m_manifestServer; // where the signature came from, and so the manifest
    QStringList m_refusedServers; // whose copy of either was refused in this run
    ServerProblem m_lastRefusal; // why the last of them was
    static constexpr int MaxRefusedServers = 32;
};
