#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QVector>

// Downloads left complete under temporary names (DownloadRequest::leaveStaged)
// take their real names in batches, on a pool thread: the data of a batch is
// flushed in one go (finishWriteOut), then each file is renamed over its
// target, then each folder is synced once. No file is ever under its real
// name before its data is on disk, and neither the GUI thread nor the
// download thread waits for the disk. While one batch lands the next one
// gathers. Destroyed with files not yet landed, it removes them (the next run
// would sweep them anyway); a batch under way is waited for.
class StagedLanding final : public QObject {
    Q_OBJECT
public:
    explicit StagedLanding(QObject* parent = nullptr);
    ~StagedLanding() override;

    // A complete, checked file at stagedPath, for targetPath on the same volume; id is the caller's.
    void add(int id, const QString& stagedPath, const QString& targetPath);
    // Nothing waits and nothing lands.
    bool isIdle() const { return m_waiting.isEmpty() && !m_landing; }

signals:
    // Once per file added, on the owner's thread; ok: on disk under its real
    // name (its folder synced). Emitted after the next batch has started, so
    // isIdle() already tells whether more is to come.
    void landed(int id, bool ok, const QString& errorText);

private:
    struct Item {
        int id = 0;
        QString stagedPath;
        QString targetPath;
        bool ok = false;
        QString errorText;
    };
    static QVector<Item> land(QVector<Item> batch);
    void startBatch();
    void onBatchLanded();

    QVector<Item> m_waiting;
    bool m_landing = false;
    QFutureWatcher<QVector<Item>> m_batch;
};
