#include "platform/handover.h"
#include "selfupdate/launcherupdate.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The new launcher: records the arguments it was started with, each ended by
// a zero byte, next to itself.
const QByteArray StandIn
    = "#!/bin/sh\n"
      "out=\"$(dirname \"$0\")/arguments.bin\"\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.tmp\" && mv -f \"$out.tmp\" \"$out\"\n";

// Each argument in UTF-8, ended by a zero byte.
QByteArray received(const QStringList& arguments)
{
    QByteArray bytes;
    for (const QString& argument : arguments)
        bytes += argument.toUtf8() + QByteArray(1, '\0');
    return bytes;
}

class SilentView final : public UpdateProgressView {
public:
    void open() override { }
    void setStatus(const QString&) override { }
    void setProgress(int) override { }
    void repaint() override { }
    void close() override { }
};

} // namespace

// The whole replacement on this system: the update check downloads a signed
// stand-in, the real script waits for the old process, swaps the files and
// starts the stand-in with the release-notes arguments.
class TestReplacement : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void replacesAndStarts_data();
    void replacesAndStarts();

private:
    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<NginxServer> m_nginx;
};

void TestReplacement::initTestCase()
{
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    m_www.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid());
    const QString standIn = m_www->filePath(QStringLiteral("vendramoria-10.25.7"));
    QVERIFY(writeFile(standIn, StandIn));
    QVERIFY(signWithDevKey(standIn, QStringLiteral("Vendramoria 10.25.7")));
    m_nginx.reset(new NginxServer(m_www->path()));
    VENDRAMORIA_START_NGINX(*m_nginx);
}

void TestReplacement::replacesAndStarts_data()
{
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QByteArray>("arguments"); // as the stand-in received them
    const QString url = QStringLiteral("https://u.example/updates/changelog.txt");
    QTest::newRow("plain") << url << QStringLiteral("16/12/2026")
                           << received({ QStringLiteral("--showChangelog"), url, QStringLiteral("16/12/2026") });
    const QString hostile = QStringLiteral("a'b\"c $(touch pwned) `touch pwned2`; echo x & y | z %PATH% !! \\ ñ—€ 🎮");
    QTest::newRow("hostile") << hostile + QStringLiteral("\n; touch pwned3\r\n")
                             << QStringLiteral("'$HOME' \"\\\"\n16 ") + hostile
                             << received(
                                    { QStringLiteral("--showChangelog"), hostile + QStringLiteral("; touch pwned3"),
                                        QStringLiteral("'$HOME' \"\\\"16 ") + hostile });
}

void TestReplacement::replacesAndStarts()
{
    QFETCH(QString, changelog);
    QFETCH(QString, date);
    QFETCH(QByteArray, arguments);
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QString appFile = app.filePath(QStringLiteral("vendramoria"));
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), appFile));

    const QJsonObject manifest { { QStringLiteral("version"), QStringLiteral("10.25.7") },
        { QStringLiteral("url"), QString(m_nginx->baseUrl() + QStringLiteral("/vendramoria-10.25.7")) },
        { QStringLiteral("changelog"), changelog }, { QStringLiteral("date"), date } };
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("manifest.json")), QJsonDocument(manifest).toJson()));

    // The old launcher is still running for a moment when the script starts.
    QProcess old;
    old.start(appFile, { QStringLiteral("1") });
    QVERIFY(old.waitForStarted());

    QTemporaryDir state;
    QVERIFY(state.isValid());
    SelfUpdateSettings settings;
    settings.stateDir = state.path();
    settings.manifestUrl = m_nginx->baseUrl() + QStringLiteral("/manifest.json");
    settings.currentVersion = QStringLiteral("10.25.6");
    settings.appFile = appFile;
    settings.appDir = app.path();
    settings.processId = old.processId();
    settings.trustedKeys = QStringList { devPublicKey() };
    settings.handover = systemHandover();
    settings.failurePauseMs = 0;
    settings.installPauseMs = 0;
    SilentView view;
    const SelfUpdateResult result = runSelfUpdate(settings, view);
    QVERIFY2(result.outcome == SelfUpdateResult::Outcome::HandedOver, qPrintable(result.detail));

    const QString recorded = app.filePath(QStringLiteral("arguments.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recorded), 20000);
    // Started only once the old process had ended.
    QCOMPARE(old.state(), QProcess::NotRunning);
    QCOMPARE(readFile(recorded), arguments);
    QCOMPARE(readFile(appFile), StandIn);
    // The script is gone, and nothing else was made.
    QTRY_COMPARE(QDir(app.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList({ QStringLiteral("arguments.bin"), QStringLiteral("vendramoria") }));
}

QTEST_GUILESS_MAIN(TestReplacement)
#include "tst_replacement.moc"
