#pragma once

#include "net/attemptoutcome.h"
#include "net/transferrequest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class ResponseHead;

// Where a fetch's body goes, with the rules that come with it: what each
// attempt asks for, which answer carries the body, what the body may be and
// what a complete one must pass. A Transfer holds one, chosen by the request
// it was built from (a FileSink for a download, a MemorySink for a document),
// and asks it at every step of every attempt. Used on the engine's thread only.
class Sink {
public:
    // What a sink makes of the final head of an attempt's answer.
    struct HeadVerdict {
        enum class Kind {
            Take, // the body is the one asked for: it goes to this sink
            Drop, // another answer (an error page, a 304): its body is dropped, its status decides
            Stop, // the attempt ends here with outcome
        };
        Kind kind = Kind::Take;
        AttemptOutcome outcome;
        static HeadVerdict take() { return { Kind::Take, {} }; }
        static HeadVerdict drop() { return { Kind::Drop, {} }; }
        static HeadVerdict stop(const AttemptOutcome& outcome) { return { Kind::Stop, outcome }; }
    };

    virtual ~Sink() = default;

    // Once, before the first attempt; false (with why) when the body has nowhere to go.
    virtual bool open(QString* error) = 0;
    // The request fields of the next attempt (a range, validators); the sink gets ready for its body.
    virtual QList<QByteArray> startAttempt() = 0;
    virtual HeadVerdict takeHead(const ResponseHead& head) = 0;
    // The answer was dropped: this sink's own reading of it (a 304 to a conditional request), if any.
    virtual std::optional<AttemptOutcome> judgeDropped(const ResponseHead& head) = 0;
    // A piece of the body; an outcome when the attempt ends here (a limit, a write error, a cut).
    virtual std::optional<AttemptOutcome> write(const char* data, qint64 size) = 0;
    // The answer has ended in full: the last checks, and the body handed over.
    virtual AttemptOutcome complete(const ResponseHead& head) = 0;
    // The next attempt goes to another server (a mirror). bodyWrong: this
    // server's body was not the one asked for.
    virtual void serverChanged(bool /*bodyWrong*/) { }
    // The fetch is over: whatever was not handed over is dropped.
    virtual void close(bool delivered) = 0;

    virtual qint64 received() const = 0; // the body held now, an earlier run's bytes included
    virtual qint64 attemptReceived() const = 0; // of it, what this attempt brought
    virtual qint64 takenUp() const = 0; // of it, what an earlier run left
    virtual qint64 wholeSize() const = 0; // of the whole body when known, else -1
    // What the result tells of the body beyond status and bytes.
    virtual void describe(DownloadResult* result) const = 0;
};
