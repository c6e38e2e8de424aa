/*
 * Answers process queries by running the system's command-line tools: isRunning() searches the
 * filtered list that tasklist prints, and endAll() leaves the killing to taskkill.
 */
#include "platform/tasklistprocesstable.h"

#include <QProcess>
#include <QStringList>

TasklistProcessTable::TasklistProcessTable(int queryTimeoutMs)
    : m_queryTimeoutMs(queryTimeoutMs)
{
}

bool TasklistProcessTable::isRunning(const QString& imageName)
{
    QProcess query;
    query.start(QStringLiteral("tasklist"), { QStringLiteral("/FI"), QStringLiteral("IMAGENAME eq ") + imageName },
        QIODevice::ReadWrite);
    // A query that cannot run or times out reads as empty output: not running.
    if (!query.waitForFinished(m_queryTimeoutMs)) {
        // The short wait lets the killed query finish before its QProcess is destroyed.
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    return outputMentions(query.readAllStandardOutput(), imageName);
}

void TasklistProcessTable::endAll(const QString& imageName)
{
    // execute() blocks until taskkill exits; its exit code is dropped, so finding no such process
    // is not an error.
    QProcess::execute(QStringLiteral("taskkill"), { QStringLiteral("/F"), QStringLiteral("/IM"), imageName });
}

bool TasklistProcessTable::outputMentions(const QByteArray& output, const QString& imageName)
{
    const int nul = output.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? output : output.left(nul));
    // The filter has already narrowed the list by name.
    return text.contains(imageName, Qt::CaseInsensitive);
}
