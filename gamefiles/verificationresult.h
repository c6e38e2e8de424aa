#pragma once

#include "gamefiles/localfault.h"
#include "gamefiles/serverproblem.h"

#include <QMetaType>
#include <QVector>

// Which side a failed verification's fault lies on, for the player's text.
// In rising weight: a run with faults of several kinds reports the heaviest.
enum class VerificationFailure {
    None,
    Other, // none of the sides below could be told
    NoAnswer, // no server answered: the update server and its mirrors are down, or the player is offline
    ServerFiles, // a server answered with what cannot be used: the operator's files are at fault
    LocalFiles, // the game folder could not be written: localFault says why
};

// What one verifyFiles run did, for callers that report more than its outcome.
struct VerificationResult {
    bool ok = false;
    bool filesChecked = false; // the manifest was usable and every entry was looked at
    int replaced = 0; // files a repair has put in place, never one that only was to be
    int failed = 0; // entries that could not be brought in line
    qint64 bytesFetched = 0; // game-file bytes received for the repairs, every attempt's, kept or not
    VerificationFailure failure = VerificationFailure::None;
    QVector<ServerProblem> problems; // what the operator has to look at, file by file
    LocalFault localFault = LocalFault::None; // with LocalFiles: a full disk or a refused write
    // No server gave a manifest that could be taken: the folder was checked
    // against the remembered one and nothing was repaired (ok: every file matched it).
    bool offline = false;
};

Q_DECLARE_METATYPE(VerificationFailure)
