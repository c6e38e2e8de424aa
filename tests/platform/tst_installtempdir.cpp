/*
 * Checks where the installer's folder lies by default and what preparing it does with new,
 * existing and refused paths. The preparing tests work inside their own QTemporaryDir, so the
 * user's real folder is left alone and their files vanish with the object. prepare() runs once per
 * row of prepare_data(), first on the row's path, then again on the folder it has just made ready.
 */
#include "platform/installtempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The POSIX side: the installer's folder must be private to the user.
class TestInstallTempDir : public QObject {
    Q_OBJECT

private slots:
    void defaultIsInUserCache();
    void prepare_data();
    void prepare();
    void refusesSymlinkAndFile();

private:
    // On Unix Qt reports the caller's own rights (the User flags) beside the owner's, so mode 0700
    // reads back with both sets and the exact comparison needs both.
    static QFile::Permissions privateMode()
    {
        return QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser
            | QFile::ExeUser;
    }
};

void TestInstallTempDir::defaultIsInUserCache()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    QVERIFY(defaultInstallTempDir().startsWith(cache + QLatin1Char('/')));
    QVERIFY(!defaultInstallTempDir().startsWith(QDir::tempPath() + QLatin1Char('/')));
}

void TestInstallTempDir::prepare_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("preexisting");
    QTest::newRow("new, with parents") << "a/b/install" << false;
    QTest::newRow("existing, too open") << "install" << true;
}

void TestInstallTempDir::prepare()
{
    QFETCH(QString, relative);
    QFETCH(bool, preexisting);
    QTemporaryDir root;
    const QString dir = root.filePath(relative);
    if (preexisting) {
        QVERIFY(QDir().mkpath(dir));
        // Mode 0757: the comparison below passes only if preparing takes the extra rights away.
        QVERIFY(QFile::setPermissions(dir,
            privateMode() | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther
                | QFile::WriteOther));
    }
    QVERIFY(prepareInstallTempDir(dir));
    QVERIFY(QFileInfo(dir).isDir());
    QCOMPARE(QFile::permissions(dir), privateMode());
    // Again on a ready folder.
    QVERIFY(prepareInstallTempDir(dir));
}

void TestInstallTempDir::refusesSymlinkAndFile()
{
    QTemporaryDir root;
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    const QString link = root.filePath(QStringLiteral("install"));
    // The target is a real folder, so a check that follows links would accept it.
    QVERIFY(QFile::link(elsewhere, link));
    QVERIFY(!prepareInstallTempDir(link));

    const QString file = root.filePath(QStringLiteral("file"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(!prepareInstallTempDir(file));
    QVERIFY(!prepareInstallTempDir(QString()));
}

QTEST_GUILESS_MAIN(TestInstallTempDir)
#include "tst_installtempdir.moc"
