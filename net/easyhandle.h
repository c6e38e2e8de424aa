#pragma once

#include "net/transferrequest.h"

#include <QString>
#include <QUrl>

#include <curl/curl.h>

// The curl easy handle of one attempt, set up the launcher's way: HTTP and
// HTTPS only, TLS 1.2 or later with the peer and its name checked, never
// from HTTPS down to HTTP on a redirect, at most five redirects, and the
// pace left to the transfer's own callbacks.
namespace EasyHandle {

struct Settings {
    QUrl url;
    bool followRedirects = false;
    curl_slist* fields = nullptr; // request header lines; must outlive the handle
    QString caFile; // the only trusted authorities when given, else the system's
    TransferLimits limits;
    qint64 msToDeadline = 0; // with a deadline: what is left of it
    int silentLimitMs = 0; // > 0: the connection must be made within this many ms
    bool freshConnect = false; // a new connection, not a kept one
    char* errorBuffer = nullptr; // CURL_ERROR_SIZE bytes
    void* owner = nullptr; // handed to the callbacks
    curl_write_callback onHeader = nullptr;
    curl_write_callback onBody = nullptr;
    curl_xferinfo_callback onProgress = nullptr;
};

CURL* create(const Settings& settings);
// curl's own low-speed check: under 1 byte/s for a second longer than a stall.
int backstopSeconds(const TransferLimits& limits);
// The HTTP version of the handle's last answer: 10, 11, 20, 30; 0 when none came.
int httpVersion(CURL* easy);
// The handle's last attempt ran on a connection an earlier transfer had opened.
bool reusedConnection(CURL* easy);

} // namespace EasyHandle
