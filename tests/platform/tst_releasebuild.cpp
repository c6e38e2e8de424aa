#include "net/serverchoice.h"
#include "platform/builtinvalues.h"
#include "platform/devbuild.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// This program links its own copy of platform/devbuild.cpp, built without
// the development option: the built-in values and the mirror rules below are
// those of a release build, whatever the rest of the build is.
class TestReleaseBuild final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        // Set before the first read, as a user would before starting the launcher.
        qputenv("VENDRAMORIA_GAME_DIR", m_folder.path().toUtf8());
        qputenv("VENDRAMORIA_UPDATE_URL", "https://127.0.0.1:1/elsewhere");
        qputenv("VENDRAMORIA_UPDATE_MIRRORS", "https://127.0.0.1:2/mirror");
        qputenv("VENDRAMORIA_SERVER_HOST", "127.0.0.1");
        qputenv("VENDRAMORIA_APP_DATA_DIR", m_folder.path().toUtf8());
    }

    void isRelease() { QVERIFY(!isDevelopmentBuild()); }

    void environmentIgnored()
    {
        QCOMPARE(GameBaseDir(), defaultGameBaseDir());
        QVERIFY(GameBaseDir() != m_folder.path());
        QVERIFY(!UpdateServerBaseUrl().contains(QLatin1String("127.0.0.1")));
        QVERIFY(!UpdateServerMirrors().contains(QStringLiteral("https://127.0.0.1:2/mirror")));
        QVERIFY(GameServerHost() != QLatin1String("127.0.0.1"));
        QCOMPARE(ApplicationDataDir(), QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    }

    // The reader itself, as both kinds of build call it.
    void overrideReader_data()
    {
        QTest::addColumn<QByteArray>("value"); // of the variable; empty: not set
        QTest::addColumn<bool>("development");
        QTest::addColumn<QString>("expected");
        QTest::newRow("release, set") << QByteArray("/tmp/elsewhere") << false << QStringLiteral("built-in");
        QTest::newRow("release, not set") << QByteArray() << false << QStringLiteral("built-in");
        QTest::newRow("development, set") << QByteArray("/tmp/elsewhere") << true << QStringLiteral("/tmp/elsewhere");
        QTest::newRow("development, not set") << QByteArray() << true << QStringLiteral("built-in");
    }
    void overrideReader()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, development);
        QFETCH(QString, expected);
        if (value.isEmpty())
            qunsetenv("VENDRAMORIA_TEST_OVERRIDE");
        else
            qputenv("VENDRAMORIA_TEST_OVERRIDE", value);
        QCOMPARE(overriddenValue("VENDRAMORIA_TEST_OVERRIDE", QStringLiteral("built-in"), development), expected);
    }

    // Mirrors in the clear only where the local stack and the tests need them.
    void mirrorsHttpsOnly()
    {
        const QStringList listed { QStringLiteral("http://m1.example"), QStringLiteral("https://m2.example/v"),
            QStringLiteral("HTTP://m3.example"), QStringLiteral("ftp://m4.example") };
        QCOMPARE(ServerChoice::normalizedList(listed), QStringList { QStringLiteral("https://m2.example/v") });
        QCOMPARE(ServerChoice::normalizedList(listed, true),
            (QStringList { QStringLiteral("http://m1.example"), QStringLiteral("https://m2.example/v"),
                QStringLiteral("http://m3.example") }));
    }

private:
    QTemporaryDir m_folder;
};

QTEST_GUILESS_MAIN(TestReleaseBuild)
#include "tst_releasebuild.moc"
