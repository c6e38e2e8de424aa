#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// One run of the 7-Zip console extractor fetched from the update server.
struct ExtractorRequest {
    QString extractorPath; // "7z.exe"
    QString libraryPath; // "7z.dll", beside it
    QByteArray extractorSignature; // the whole ".minisig" text of each
    QByteArray librarySignature;
    // What each signature must claim (FileClaim): the file's path under the
    // update server's root ("7z.exe", "models/7z.dll"), with its size.
    QString extractorClaim;
    QString libraryClaim;
    QStringList trustedKeys; // both files must be signed with one of these
    QStringList arguments; // as the caller's command line has them
    QString workingDirectory; // empty: the launcher's own
    int startTimeoutMs = -1; // not started after this long; -1: no limit
};

// What a run came to. The exit code is the caller's to judge.
struct ExtractorResult {
    enum class Status {
        NotTrusted, // a file missing, not held, or without a good signature: never started
        NotStarted, // the program could not be started in time
        Stopped, // a stop ended it (or it never started)
        Ended, // it ran to its end (normally or not); see exitCode
    };
    Status status = Status::NotStarted;
    QString errorText;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QString output; // standard output, decoded as UTF-8 up to the first NUL byte
    QString errors; // standard error, the same way
};

// Checks the extractor and its library against the trusted keys and runs
// it, blocking the calling thread (a pool thread, never the GUI's) until it
// has ended, or until stop (asked every 100 ms) returns true, which kills it.
// From before the check until the process has ended, both files are held
// read-only (Windows), so what runs is what was checked. The extractor ends
// with the launcher (TiedProcess), however the launcher ends.
ExtractorResult runExtractor(const ExtractorRequest& request, const std::function<bool()>& stop = {});
