#pragma once

#include "platform/procfsprocesstable.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>

#include <atomic>
#include <functional>
#include <memory>

// The real /proc table, narrowed to the processes this test run started: they
// carry VENDRAMORIA_TEST_TAG=<test pid> in their environment, which children
// started detached inherit. Other programs of the same names, and leftovers of
// an earlier run, are neither seen nor ended. Counts the looks per image name.
class TaggedProcessTable final : public ProcessTable {
public:
    TaggedProcessTable();

    // Puts the tag into this process's environment; call before starting stand-ins.
    static void tagOwnEnvironment();

    bool isRunning(const QString& imageName) override;
    // Ends them and waits until they are gone.
    void endAll(const QString& imageName) override;

    QList<qint64> find(const QString& imageName) const;
    int looks(const QString& imageName) const;
    QStringList ended() const;
    void reset();

    // Called on the looking thread after a look, with the answer already taken
    // and the number of looks for that name so far.
    std::function<void(const QString& imageName, int look)> afterLook;
    // A slow "taskkill": endAll waits this long before it ends anything.
    std::atomic_int endDelayMs { 0 };

private:
    ProcFsProcessTable m_table;
    mutable QMutex m_mutex;
    QHash<QString, int> m_looks;
    QStringList m_ended;
};

// Tables that all answer through `shared` (for a window that makes its own).
std::function<std::unique_ptr<ProcessTable>()> forwardingTo(TaggedProcessTable* shared);
