#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The game folder after the backup sweep.
struct PreparedFolder {
    QString root; // the game folder, resolved
    QVector<QString> refusals; // per entry: why it may not be touched (empty: fine)
    QStringList temporaries; // download leftovers found in the folder
};

// On a pool thread, before the checks: decides which entries may be touched
// at all, then moves every file the manifest does not list into "Backup",
// keeping its path there. paths: the manifest's entries, in order.
PreparedFolder prepareFolder(const QString& gameDir, const QStringList& paths);

// On a pool thread, at the end of a run: the temporary files given go
// (the caller leaves out those a failed repair keeps for the next run), and each folder a repair renamed a file into is
// flushed once, so the new names survive a power cut.
void finishFolder(const QStringList& temporaries, const QStringList& folders);
