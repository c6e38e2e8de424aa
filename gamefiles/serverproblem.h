#pragma once

#include <QMetaType>
#include <QString>

struct SignatureCheck;

// A fault in what the operator published, as a run met it: the file, what
// happened to it and what the operator does about it. The launcher logs it
// and vendramoria-tool prints it; the player only learns which side failed.
struct ServerProblem {
    enum class Kind {
        NoAnswer, // no server answered for it: down, unreachable, or the player is offline
        Missing, // the server has no such file (404, 410)
        BadAnswer, // another error status, or an answer that cannot be used
        OtherCopy, // a server's copy is not the one signed for it (size or digest in the manifest)
        ChangedAfterSigning, // a trusted key signed other bytes
        UntrustedKey, // signed, but not with a key the launcher carries
        BadSignature, // the signature file cannot be used (malformed, legacy form)
        OtherClaim, // a good signature, but its trusted comment claims another file or size
        Unreadable, // signed, but not a manifest the launcher can read
        Outdated, // a good manifest, but older than one accepted before, or expired on a mirror
    };
    Kind kind = Kind::BadAnswer;
    QString file; // its address, as the run asked for it
    QString detail; // what happened, in the run's words

    // What the operator does about it.
    QString advice() const;
    // "FILE: DETAIL; ADVICE", one line.
    QString text() const;

    // Whether a failed download's answers speak against the server: no answer,
    // an error status or a refused copy. A failure after a good answer's head
    // (a write error, a limit of the caller's) is no fault of the operator's.
    // copyRefused: what a server's copy that was not the file signed for was refused for; empty if none.
    static bool speaksAgainstServer(int httpStatus, const QString& copyRefused);
    // A download of `file` that failed against the server: what its answers came to.
    static ServerProblem ofDownload(
        const QString& file, int httpStatus, const QString& copyRefused, const QString& detail);
    // `file` whose signature did not check out.
    static ServerProblem ofSignature(const QString& file, const SignatureCheck& check);
    // The signature of `file` claims another file or size: why, in the claim's words.
    static ServerProblem ofClaim(const QString& file, const QString& why);
};

Q_DECLARE_METATYPE(ServerProblem::Kind)
