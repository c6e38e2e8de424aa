/*
 * Finds and kills processes by image name, but only those whose environment carries this test
 * process's tag. Children inherit the tag when they start, so tagOwnEnvironment() has to run
 * before them. Forwarders pass their calls to one shared table, where a mutex guards the look
 * counts and the list of ended names.
 */
#include "tests/mainwindow/taggedprocesstable.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/types.h>

namespace {

QByteArray tagEntry()
{
    return "VENDRAMORIA_TEST_TAG=" + QByteArray::number(QCoreApplication::applicationPid());
}

bool carriesTag(qint64 pid)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly))
        return false;
    // Whole entries are compared, so a tag ending in 12 doesn't match one ending in 123.
    return environ.readAll().split('\0').contains(tagEntry());
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter follows the last parenthesis, as the name may contain some itself: "42 (a)
    // b) S" yields S. A zombie counts as dead.
    const int close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) != "Z";
}

class ForwardingTable final : public ProcessTable {
public:
    // The target isn't owned and has to outlive every forwarder.
    explicit ForwardingTable(TaggedProcessTable* target)
        : m_target(target)
    {
    }
    bool isRunning(const QString& imageName) override { return m_target->isRunning(imageName); }
    void endAll(const QString& imageName) override { m_target->endAll(imageName); }

private:
    TaggedProcessTable* m_target;
};

} // namespace

TaggedProcessTable::TaggedProcessTable() = default;

std::function<std::unique_ptr<ProcessTable>()> forwardingTo(TaggedProcessTable* shared)
{
    return [shared] { return std::make_unique<ForwardingTable>(shared); };
}

void TaggedProcessTable::tagOwnEnvironment()
{
    qputenv("VENDRAMORIA_TEST_TAG", QByteArray::number(QCoreApplication::applicationPid()));
}

QList<qint64> TaggedProcessTable::find(const QString& imageName) const
{
    QList<qint64> tagged;
    const auto pids = m_table.find(imageName, true);
    for (const qint64 pid : pids) {
        if (carriesTag(pid) && alive(pid))
            tagged << pid;
    }
    return tagged;
}

bool TaggedProcessTable::isRunning(const QString& imageName)
{
    const bool running = !find(imageName).isEmpty();
    int look;
    {
        QMutexLocker lock(&m_mutex);
        look = ++m_looks[imageName.toLower()];
    }
    // Called with the mutex released, so the hook can itself use looks() or reset(). The answer is
    // already fixed by then, whatever the hook starts or ends.
    if (afterLook)
        afterLook(imageName, look);
    return running;
}

void TaggedProcessTable::endAll(const QString& imageName)
{
    QThread::msleep(static_cast<unsigned long>(endDelayMs.load()));
    const auto pids = find(imageName);
    for (const qint64 pid : pids)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    QElapsedTimer clock;
    clock.start();
    // SIGKILL takes effect asynchronously, so this polls for up to ten seconds. The name is
    // recorded afterwards, even if nothing was found.
    while (!find(imageName).isEmpty() && clock.elapsed() < 10000)
        QThread::msleep(5);
    QMutexLocker lock(&m_mutex);
    m_ended << imageName;
}

int TaggedProcessTable::looks(const QString& imageName) const
{
    QMutexLocker lock(&m_mutex);
    return m_looks.value(imageName.toLower());
}

QStringList TaggedProcessTable::ended() const
{
    QMutexLocker lock(&m_mutex);
    return m_ended;
}

void TaggedProcessTable::reset()
{
    QMutexLocker lock(&m_mutex);
    m_looks.clear();
    m_ended.clear();
}
