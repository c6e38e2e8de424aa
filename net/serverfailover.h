#pragma once

#include "net/transferrequest.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <memory>

class ServerChoice;

// The servers one transfer goes through: the update server first, then its
// mirrors in the order ServerChoice gives, each at most once, within what
// the request's ServerPick allows. An address not under the update server,
// or no ServerChoice, has only itself. Used on the transfer engine's thread only.
class ServerFailover final {
public:
    ServerFailover() = default;
    ServerFailover(std::shared_ptr<ServerChoice> servers, const QUrl& url, const ServerPick& pick = {});

    QUrl asked() const { return m_asked; } // the address the transfer was asked for
    QUrl url() const { return m_url; } // the address to ask now
    QString server() const { return m_server; } // its server's base; empty when not under the update server
    bool isMirror() const; // the address is not the one the transfer was asked for

    // Before the first attempt: a server that failed since the transfer was
    // queued is passed over from the start. False when the pick leaves no
    // server to ask (url() is then empty).
    bool passOverFailed();

    // The answers after which the same path is asked of the next server
    // (curl's own failures of that kind: CurlFailure).
    static bool isServerFaultStatus(int httpStatus);

    // Goes on to the next server not tried yet. serverDown: the current one
    // is passed over by every transfer of the process from now on (a wrong
    // file is this transfer's matter only). False when none is left.
    bool moveOn(bool serverDown, const QString& why);
    // Another server is left to move on to.
    bool hasNext() const;

private:
    bool allowed(const QString& server) const;

    std::shared_ptr<ServerChoice> m_servers;
    ServerPick m_pick;
    QUrl m_asked;
    QUrl m_url;
    QString m_server;
    QSet<QString> m_tried;
};
