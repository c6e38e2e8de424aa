#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

class QIODevice;
class QNetworkAccessManager;

// Waits this long without a byte before a fetch gives up.
constexpr int DefaultInactivityTimeoutMs = 30000;

struct FetchOptions {
    qint64 maxBytes = -1; // > 0: a longer body fails (or is cut, see below)
    bool cutAtMax = false; // keep the first maxBytes and count the fetch as done
    int inactivityTimeoutMs = DefaultInactivityTimeoutMs;
    QIODevice* sink = nullptr; // when set, the body is written here as it arrives, not kept
    std::function<void(qint64 received, qint64 total)> progress; // total <= 0: not announced
};

struct FetchResult {
    enum class Status {
        Ok,
        UnsupportedUrl, // only http and https are fetched
        NetworkError,
        HttpError, // an answer other than 2xx
        TimedOut,
        TooLarge,
        WriteFailed,
    };
    Status status = Status::NetworkError;
    int httpStatus = 0;
    QByteArray body; // without a sink
    bool cut = false; // the body was longer than maxBytes and has been cut there
    QString errorText;

    bool ok() const { return status == Status::Ok; }
};

// A GET that waits in a nested event loop on the calling thread until the
// answer is complete, no byte has come for the inactivity timeout, or the
// body has passed its cap. Redirects are answers, not followed; the body is
// asked for without content coding so that the cap counts what is kept.
FetchResult blockingFetch(QNetworkAccessManager& manager, const QUrl& url, const FetchOptions& options = {});
