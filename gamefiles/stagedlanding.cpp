/*
 * Takes finished files from their temporary names to their targets, batch after batch. add()
 * queues an item and startBatch() hands the whole queue to land() on a pool thread; the watcher
 * brings the result back to onBatchLanded(), which starts the next batch and reports the last. The
 * queue and m_landing stay with the owner's thread and land() works on its own vector, so no lock
 * is needed.
 */
#include "gamefiles/stagedlanding.h"

#include "platform/filereplace.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtConcurrent>

StagedLanding::StagedLanding(QObject* parent)
    : QObject(parent)
{
    connect(&m_batch, &QFutureWatcherBase::finished, this, &StagedLanding::onBatchLanded);
}

StagedLanding::~StagedLanding()
{
    // Disconnected before the wait, so a batch that ends now neither starts another nor emits from
    // a half-destroyed object.
    m_batch.disconnect(this);
    m_batch.waitForFinished();
    for (const Item& item : qAsConst(m_waiting))
        QFile::remove(item.stagedPath);
}

void StagedLanding::add(int id, const QString& stagedPath, const QString& targetPath)
{
    Item item;
    item.id = id;
    item.stagedPath = stagedPath;
    item.targetPath = targetPath;
    m_waiting.append(item);
    startBatch();
}

void StagedLanding::startBatch()
{
    if (m_landing || m_waiting.isEmpty())
        return;
    m_landing = true;
    m_batch.setFuture(QtConcurrent::run(&StagedLanding::land, std::exchange(m_waiting, {})));
}

void StagedLanding::onBatchLanded()
{
    // Fetched first: startBatch() may give the watcher a new future.
    const QVector<Item> batch = m_batch.result();
    m_landing = false;
    startBatch();
    for (const Item& item : batch)
        emit landed(item.id, item.ok, item.errorText);
}

QVector<StagedLanding::Item> StagedLanding::land(QVector<Item> batch)
{
    QStringList staged;
    for (const Item& item : qAsConst(batch))
        staged.append(item.stagedPath);
    QString error;
    // When this fails, the && below skips the renames and each item gets this error text.
    const bool onDisk = finishWriteOut(staged, &error);
    QSet<QString> folders;
    for (Item& item : batch) {
        // Data that may not have reached the disk never takes a real name.
        if (onDisk && replaceFile(item.stagedPath, item.targetPath, &error, FlushFirst::No)) {
            item.ok = true;
            folders.insert(QFileInfo(item.targetPath).absolutePath());
            continue;
        }
        item.errorText = QStringLiteral("cannot replace %1: %2").arg(item.targetPath, error);
        QFile::remove(item.stagedPath);
    }
    for (const QString& folder : qAsConst(folders)) {
        if (syncFolder(folder, &error))
            continue;
        // The names may not last a power cut: no file of that folder counts as in place.
        for (Item& item : batch) {
            // The rename stands; only the report changes to failed.
            if (item.ok && QFileInfo(item.targetPath).absolutePath() == folder) {
                item.ok = false;
                item.errorText = QStringLiteral("cannot sync folder %1: %2").arg(folder, error);
            }
        }
    }
    return batch;
}
