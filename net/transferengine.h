#pragma once

#include "net/transferrequest.h"

#include <QString>

#include <functional>
#include <memory>

class QObject;
class ServerChoice;

// Runs the launcher's downloads: at most maxParallel at once on one worker
// thread of its own, over libcurl, with connections kept and reused between
// transfers and HTTP/2 streams sharing one connection where the server offers
// it. Proxies come from the usual environment variables (https_proxy,
// no_proxy). The bytes are written and hashed on that thread, never on the
// caller's.
//
// Any thread may start and cancel transfers. Results and progress reach the
// caller as queued calls on the thread of the context object given with the
// transfer; after cancel() returns, none arrive any more. Destroying the
// engine abandons every transfer (temporary files and all), without results.
class TransferEngine final {
public:
    struct Settings {
        int maxParallel = 5;
        // TLS trust: this CA file alone when given, else the system's. The
        // default is the development CA, which only development builds have.
        QString caFile;
        // The update server's mirrors, which a transfer under it turns to when
        // it fails, for transfers that bring no choice of their own; none:
        // every address is asked alone. The default is a run of the
        // process's (ServerChoice::forRun()): its failures last as long as
        // this engine, so an engine serves one run.
        std::shared_ptr<ServerChoice> servers;
        static Settings defaults();
    };
    using Progress = std::function<void(qint64 received, qint64 total)>; // total -1 while unknown
    using FileDone = std::function<void(const DownloadResult&)>;
    using DocumentDone = std::function<void(const DocumentResult&)>;
    using StopRequested = std::function<bool()>;

    TransferEngine();
    explicit TransferEngine(const Settings& settings);
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    // Starts a transfer; done follows exactly once unless it is cancelled. Returns its id for cancel().
    quint64 download(const DownloadRequest& request, QObject* context, FileDone done, Progress progress = {});
    quint64 fetch(const DocumentRequest& request, QObject* context, DocumentDone done);
    void cancel(quint64 id);

    // The same, waiting in a local event loop of the calling thread. When
    // stop returns true (asked every 100 ms) or the application quits, the
    // transfer is cancelled and the result (Failed) says "stopped".
    DownloadResult downloadAndWait(const DownloadRequest& request, Progress progress = {}, StopRequested stop = {});
    DocumentResult fetchAndWait(const DocumentRequest& request, StopRequested stop = {});

    struct Shared; // between this object and its thread

private:
    std::shared_ptr<Shared> m_shared;
};
