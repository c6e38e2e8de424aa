#pragma once

// What one verifyFiles run did, for callers that report more than its outcome.
struct VerificationResult {
    bool ok = false;
    bool filesChecked = false; // the manifest was usable and every entry was looked at
    int replaced = 0; // files a repair has put in place, never one that only was to be
    int failed = 0; // entries that could not be brought in line
    qint64 bytesFetched = 0; // game-file bytes received for the repairs, every attempt's, kept or not
};
