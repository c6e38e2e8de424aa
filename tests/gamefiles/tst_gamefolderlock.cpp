#include "gamefiles/gamefolderlock.h"
#include "platform/filelock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What the lock left at its name: nothing, once released.
bool nothingAt(const QString& path)
{
    return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
}

} // namespace

class TestGameFolderLock final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void leftoversBlockNobody_data();
    void leftoversBlockNobody();
    void holderThatDiesLetsGo();
    void holderThatNeverLetsGo();

private:
    QString lockPath() const { return m_game->filePath(GameFolderLock::fileName()); }

    std::unique_ptr<QTemporaryDir> m_game;
    QProcess m_other; // a live process, no launcher
};

void TestGameFolderLock::init()
{
    m_game.reset(new QTemporaryDir);
    QVERIFY(m_game->isValid());
}

void TestGameFolderLock::cleanup()
{
    if (m_other.state() != QProcess::NotRunning) {
        m_other.kill();
        m_other.waitForFinished(10000);
    }
}

void TestGameFolderLock::leftoversBlockNobody_data()
{
    QTest::addColumn<QString>("left"); // what a crash, a copied folder or a share left at the lock's name
    QTest::newRow("empty file") << "empty";
    QTest::newRow("garbage") << "garbage";
    QTest::newRow("names a live process that is no launcher") << "live process";
    QTest::newRow("names a process of another machine") << "other machine";
    QTest::newRow("directory") << "directory";
    QTest::newRow("dangling link") << "dangling link";
}

// None of these has a holder: the lock is taken at once, without a wait.
void TestGameFolderLock::leftoversBlockNobody()
{
    QFETCH(QString, left);
    const QString path = lockPath();
    if (left == QLatin1String("empty")) {
        QVERIFY(writeBytes(path, QByteArray()));
    } else if (left == QLatin1String("garbage")) {
        QVERIFY(writeBytes(path, QByteArray("\xff\xfe\0\n-1\n", 7)));
    } else if (left == QLatin1String("live process")) {
        m_other.start(QStringLiteral(VENDRAMORIA_SLEEPER_PATH), { QStringLiteral("60") });
        QVERIFY(m_other.waitForStarted());
        QVERIFY(writeBytes(path,
            QByteArray::number(m_other.processId()) + "\nvendramoria\n" + QHostInfo::localHostName().toUtf8() + "\n"));
    } else if (left == QLatin1String("other machine")) {
        QVERIFY(writeBytes(path, "4242\nvendramoria\notra-maquina\n"));
    } else if (left == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else {
#ifdef Q_OS_WIN
        QSKIP("links need privileges on Windows");
#endif
        QVERIFY(QFile::link(m_game->filePath(QStringLiteral("gone/nowhere")), path));
    }

    GameFolderLock lock(m_game->path());
    QSignalSpy waiting(&lock, &GameFolderLock::waiting);
    QSignalSpy acquired(&lock, &GameFolderLock::acquired);
    lock.acquire();
    QCOMPARE(acquired.size(), 1);
    QCOMPARE(waiting.size(), 0);
    // Held for real: a second run waits.
    FileLock second(path);
    QString error;
    QCOMPARE(second.tryLock(&error), FileLock::Result::Busy);
    lock.release();
    QVERIFY(nothingAt(path));
}

// Another process holds the lock and is killed half way: the system lets go
// of its lock, and the waiting run goes on.
void TestGameFolderLock::holderThatDiesLetsGo()
{
#ifndef Q_OS_LINUX
    QSKIP("the other holder is a perl one-liner");
#endif
    const QString perl = QStandardPaths::findExecutable(QStringLiteral("perl"));
    if (perl.isEmpty())
        QSKIP("no perl");
    m_other.setProcessChannelMode(QProcess::MergedChannels);
    m_other.start(perl,
        { QStringLiteral("-e"),
            QStringLiteral("use Fcntl ':flock'; open(my $f, '>>', $ARGV[0]) or die; flock($f, LOCK_EX) or die; "
                           "$| = 1; print \"held\\n\"; sleep 60"),
            lockPath() });
    QVERIFY(m_other.waitForStarted());
    QByteArray said;
    QTRY_VERIFY((said += m_other.readAll()).contains("held"));

    GameFolderLock lock(m_game->path());
    QSignalSpy waiting(&lock, &GameFolderLock::waiting);
    QSignalSpy acquired(&lock, &GameFolderLock::acquired);
    QSignalSpy gaveUp(&lock, &GameFolderLock::gaveUp);
    lock.acquire();
    QCOMPARE(waiting.size(), 1);
    QCOMPARE(acquired.size(), 0);
    QTest::qWait(3 * GameFolderLock::PollMs); // a live holder keeps it
    QCOMPARE(acquired.size(), 0);

    m_other.kill(); // no chance to let go itself
    QVERIFY(m_other.waitForFinished(10000));
    QTRY_COMPARE(acquired.size(), 1);
    QCOMPARE(gaveUp.size(), 0);
}

// A holder that never lets go: the wait ends after its limit, with gaveUp
// instead of acquired, and the holder keeps its lock.
void TestGameFolderLock::holderThatNeverLetsGo()
{
    FileLock holder(lockPath());
    QString error;
    QCOMPARE(holder.tryLock(&error), FileLock::Result::Locked);

    GameFolderLock lock(m_game->path());
    lock.setWaitLimitMs(1000);
    QSignalSpy waiting(&lock, &GameFolderLock::waiting);
    QSignalSpy acquired(&lock, &GameFolderLock::acquired);
    QSignalSpy gaveUp(&lock, &GameFolderLock::gaveUp);
    lock.acquire();
    QCOMPARE(waiting.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(gaveUp.size(), 1, 10000);
    QCOMPARE(acquired.size(), 0);
    QTest::qWait(2 * GameFolderLock::PollMs); // no more polling
    QCOMPARE(acquired.size(), 0);
    QCOMPARE(gaveUp.size(), 1);
    QVERIFY(holder.isLocked());
    QVERIFY(QFileInfo::exists(lockPath()));
}

QTEST_GUILESS_MAIN(TestGameFolderLock)
#include "tst_gamefolderlock.moc"
