#pragma once

#include "platform/processtable.h"

#include <QStringList>

// POSIX: reads /proc directly, so a query takes milliseconds.
class ProcFsProcessTable final : public ProcessTable {
public:
    explicit ProcFsProcessTable(const QString& procRoot = QStringLiteral("/proc"));

    bool isRunning(const QString& imageName) override;
    // SIGKILL to the user's own processes of that name; returns once they are gone.
    void endAll(const QString& imageName) override;

    // Ids of the processes whose executable or argv[0] has that image name.
    // With ownOnly, only those of the calling user.
    QList<qint64> find(const QString& imageName, bool ownOnly) const;

    // The image names one process answers to: from its executable link and from argv[0].
    static QStringList imageNames(const QString& exeTarget, const QByteArray& cmdline);

private:
    bool isAlive(qint64 pid) const;

    QString m_procRoot;
};
