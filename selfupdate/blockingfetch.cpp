/*
 * Runs one asynchronous Qt GET to its end inside a local event loop and folds the outcome into one
 * FetchResult. The signal handlers share that result, a byte counter and an inactivity timer:
 * arriving data goes through take(), which applies the cap, and then keep(), which fills the sink
 * or the body. A failure during the transfer goes through stop(), which aborts the reply and so
 * ends the loop. Afterwards the HTTP status, the reply's error and the announced length are judged
 * in that order, each only while the status is still Ok.
 */
#include "blockingfetch.h"

#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace {

FetchResult failed(FetchResult::Status status, const QString& text)
{
    FetchResult result;
    result.status = status;
    result.errorText = text;
    return result;
}

} // namespace

FetchResult blockingFetch(QNetworkAccessManager& manager, const QUrl& url, const FetchOptions& options)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return failed(FetchResult::Status::UnsupportedUrl, QStringLiteral("not an http or https URL"));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity");

    // Ok means "nothing wrong so far" while the transfer runs, although a fresh FetchResult starts
    // as NetworkError; stop(), take() and the progress handler test it.
    FetchResult result;
    result.status = FetchResult::Status::Ok;
    // Declared before the loop and the timer, so it is destroyed after them: the connections have
    // the loop as their context and are gone before the reply is.
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QTimer inactivity;
    inactivity.setSingleShot(true);
    inactivity.setInterval(options.inactivityTimeoutMs);
    qint64 received = 0;

    // Ends the transfer early; abort() finishes the reply, which ends the loop.
    auto stop = [&](FetchResult::Status status, const QString& text) {
        if (result.status != FetchResult::Status::Ok || reply->isFinished())
            return;
        // Set before abort(), which emits finished(): the checks after the loop then find this
        // failure and leave it in place.
        result.status = status;
        result.errorText = text;
        reply->abort();
    };
    auto keep = [&](const QByteArray& chunk) {
        if (options.sink) {
            if (options.sink->write(chunk) != chunk.size())
                stop(FetchResult::Status::WriteFailed, options.sink->errorString());
        } else {
            result.body += chunk;
        }
    };

    QObject::connect(&inactivity, &QTimer::timeout, &loop,
        [&] { stop(FetchResult::Status::TimedOut, QStringLiteral("no data for too long")); });
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
        // An announced body over the cap fails at once, unless it is to be cut.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        // Without an announced length the header converts to 0 and passes here; take() then
        // applies the cap to the bytes that arrive.
        if (options.maxBytes > 0 && !options.cutAtMax && announced > options.maxBytes)
            stop(FetchResult::Status::TooLarge, QStringLiteral("the body is too large"));
    });
    // Takes what has arrived, counting it against the cap.
    auto take = [&] {
        if (result.status != FetchResult::Status::Ok || result.cut)
            return;
        QByteArray chunk = reply->readAll();
        received += chunk.size();
        if (options.maxBytes > 0 && received > options.maxBytes) {
            if (!options.cutAtMax)
                return stop(FetchResult::Status::TooLarge, QStringLiteral("the body is too large"));
            // With maxBytes 100 and 90 bytes taken, a chunk of 30 makes received 120: 20 are
            // chopped and 10 kept.
            chunk.chop(int(received - options.maxBytes));
            keep(chunk);
            result.cut = true; // what is kept counts as the whole answer
            if (!reply->isFinished())
                reply->abort();
            return;
        }
        keep(chunk);
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
        inactivity.start();
        take();
    });
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 bytes, qint64 total) {
        inactivity.start();
        if (options.progress && result.status == FetchResult::Status::Ok && !result.cut)
            options.progress(bytes, total);
    });
    QObject::connect(reply.get(), &QNetworkReply::uploadProgress, &loop, [&] { inactivity.start(); });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    inactivity.start();
    // A reply that has finished already will not emit finished() again, so entering the loop then
    // would wait for a quit that never comes.
    if (!reply->isFinished())
        loop.exec();
    inactivity.stop();

    take(); // anything the last readyRead left behind
    result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 0 means no HTTP status came at all, which is left to the error check below. A redirect such
    // as 302 ends here as HttpError.
    if (result.status == FetchResult::Status::Ok && result.httpStatus != 0
        && (result.httpStatus < 200 || result.httpStatus > 299)) {
        result.status = FetchResult::Status::HttpError;
        result.errorText = QStringLiteral("HTTP %1").arg(result.httpStatus);
    }
    // A cut body skips these checks: the abort() that ended it leaves an error on the reply, and
    // received need not match the announced length.
    if (result.status == FetchResult::Status::Ok && !result.cut) {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (reply->error() != QNetworkReply::NoError) {
            result.status = FetchResult::Status::NetworkError;
            result.errorText = reply->errorString();
        } else if (announced.isValid() && announced.toLongLong() != received) {
            // A body cut short before its announced length is no complete answer.
            result.status = FetchResult::Status::NetworkError;
            result.errorText = QStringLiteral("the body ended early");
        }
    }
    // Only the body in memory is dropped; what a sink has been given stays there for the caller to
    // discard.
    if (!result.ok()) {
        result.body.clear();
        result.cut = false;
    }
    return result;
}
