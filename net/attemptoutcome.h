#pragma once

#include <QString>

// How one attempt of a fetch ended: delivered, or failed and why, and whether
// another attempt may succeed where this one failed.
struct AttemptOutcome {
    enum class Kind {
        Delivered, // the body arrived whole and passed every check
        NotModified, // a 304 to a conditional request
        RangeNotServed, // a document's range did not come as asked
        Transient, // another attempt may well succeed: a stall, a reset, 408, 429, 5xx, a body cut short
        Final, // no other attempt would help: 4xx, a limit broken, an answer that makes no sense
        StartOverWhole, // bytes an earlier run left were of another version: once more, whole, at once
    };
    Kind kind = Kind::Delivered;
    QString why; // for a failure
    int retryAfterMs = -1; // the server's Retry-After, for a transient failure
    // curl gave up on the connection itself (not a timeout, nor an answer judged here):
    // on a kept connection that may be the connection's fault rather than the server's.
    bool connectionFault = false;
    // Whom a failure speaks against, for a transfer that has mirrors to turn to.
    enum class Blame {
        None, // neither: a local fault, a limit of the request, an answer that another copy would give too
        Server, // the server is down or failing: no connection, a stall, 404, 429, 5xx
        Body, // the body is not the file asked for (size, digest, signature): another copy may be right
    };
    Blame blame = Blame::None;

    static AttemptOutcome of(Kind kind) { return { kind, QString(), -1, false, Blame::None }; }
    static AttemptOutcome failure(bool transient, const QString& why, int retryAfterMs = -1)
    {
        return { transient ? Kind::Transient : Kind::Final, why, retryAfterMs, false, Blame::None };
    }
    AttemptOutcome& against(Blame who)
    {
        blame = who;
        return *this;
    }
    bool failed() const { return kind == Kind::Transient || kind == Kind::Final; }
};
