#include "handoverscripts.h"

#include <QtTest>

namespace {

HandoverRequest windowsRequest(const QString& changelog, const QString& date)
{
    HandoverRequest request;
    request.appFile = QStringLiteral("C:/Juegos/Vendramoria/Vendramoria.exe");
    request.newFile = QStringLiteral("C:/Juegos/Vendramoria/Vendramoria_new.exe");
    request.appDir = QStringLiteral("C:/Juegos/Vendramoria");
    request.changelog = changelog;
    request.date = date;
    request.processId = 4242;
    return request;
}

QString line(const QString& script, int index)
{
    return script.split(QStringLiteral("\r\n")).value(index);
}

} // namespace

// The replacement scripts as text; the sh script also runs for real in the
// self-update's end-to-end test.
class TestHandoverScripts : public QObject {
    Q_OBJECT

private slots:
    void batchLines();
    void batchValues_data();
    void batchValues();
    void batchPaths();
    void shellValues_data();
    void shellValues();
};

void TestHandoverScripts::batchLines()
{
    const QString script = batchReplacementScript(
        windowsRequest(QStringLiteral("https://u.example/updates/changelog.txt"), QStringLiteral("16/12/2026")));
    const QStringList expected {
        QStringLiteral("@echo off"), QStringLiteral("echo Actualizando Vendramoria..."),
        QStringLiteral("timeout /t 2 /nobreak >nul"),
        QStringLiteral("set OLD_EXE=\"C:\\Juegos\\Vendramoria\\Vendramoria.exe\""),
        QStringLiteral("set NEW_EXE=\"C:\\Juegos\\Vendramoria\\Vendramoria_new.exe\""),
        QStringLiteral("cd /d \"C:\\Juegos\\Vendramoria\""), QStringLiteral("del %OLD_EXE% >nul 2>&1"),
        QStringLiteral("rename %NEW_EXE% \"Vendramoria.exe\""),
        QStringLiteral(
            "start \"\" %OLD_EXE% --showChangelog \"https://u.example/updates/changelog.txt\" \"16/12/2026\""),
        QStringLiteral("del \"%~f0\""),
        QString(), // the last line ends with CR LF too
    };
    QCOMPARE(script.split(QStringLiteral("\r\n")), expected);
    QVERIFY(!script.contains(QRegularExpression(QStringLiteral("[^\\r]\\n"))));
}

void TestHandoverScripts::batchValues_data()
{
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("startLine");
    const QString start = QStringLiteral("start \"\" %OLD_EXE% --showChangelog ");
    QTest::newRow("quotes removed") << QStringLiteral("https://u/\"a\" & calc") << QStringLiteral("1\"6")
                                    << start + QStringLiteral("\"https://u/a & calc\" \"16\"");
    QTest::newRow("percent doubled") << QStringLiteral("%PATH%") << QStringLiteral("100%")
                                     << start + QStringLiteral("\"%%PATH%%\" \"100%%\"");
    QTest::newRow("line breaks removed") << QStringLiteral("a\r\ndel C:\\x\nb") << QStringLiteral("1\n2")
                                         << start + QStringLiteral("\"adel C:\\xb\" \"12\"");
    QTest::newRow("special characters kept")
        << QStringLiteral("x | y ; z ^ < > ! $(id) `id` 'q'") << QStringLiteral("día 16 — ñ")
        << start + QStringLiteral("\"x | y ; z ^ < > ! $(id) `id` 'q'\" \"día 16 — ñ\"");
    // A closing quote after a backslash would be read as an escaped quote.
    QTest::newRow("trailing backslashes") << QStringLiteral("C:\\notes\\") << QStringLiteral("a\\\\\"")
                                          << start + QStringLiteral("\"C:\\notes\\\\\" \"a\\\\\\\\\"");
    QTest::newRow("empty") << QString() << QString() << start + QStringLiteral("\"\" \"\"");
}

void TestHandoverScripts::batchValues()
{
    QFETCH(QString, changelog);
    QFETCH(QString, date);
    QFETCH(QString, startLine);
    const QString script = batchReplacementScript(windowsRequest(changelog, date));
    QCOMPARE(script.count(QStringLiteral("\r\n")), 10);
    QCOMPARE(line(script, 8), startLine);
}

void TestHandoverScripts::batchPaths()
{
    // A renamed launcher in a folder with a percent sign and spaces.
    HandoverRequest request = windowsRequest(QStringLiteral("u"), QStringLiteral("d"));
    request.appDir = QStringLiteral("C:/Users/Ana 100%/Descargas");
    request.appFile = request.appDir + QStringLiteral("/Vendramoria (1).exe");
    request.newFile = request.appDir + QStringLiteral("/Vendramoria_new.exe");
    const QString script = batchReplacementScript(request);
    QCOMPARE(line(script, 3), QStringLiteral("set OLD_EXE=\"C:\\Users\\Ana 100%%\\Descargas\\Vendramoria (1).exe\""));
    QCOMPARE(line(script, 4), QStringLiteral("set NEW_EXE=\"C:\\Users\\Ana 100%%\\Descargas\\Vendramoria_new.exe\""));
    QCOMPARE(line(script, 5), QStringLiteral("cd /d \"C:\\Users\\Ana 100%%\\Descargas\""));
    QCOMPARE(line(script, 7), QStringLiteral("rename %NEW_EXE% \"Vendramoria (1).exe\""));
}

void TestHandoverScripts::shellValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << QStringLiteral("https://u/c.txt") << QStringLiteral("'https://u/c.txt'");
    QTest::newRow("single quotes") << QStringLiteral("it's 'x'") << QStringLiteral("'it'\\''s '\\''x'\\'''");
    QTest::newRow("shell syntax") << QStringLiteral("\"$(id)\" `id` ; & | %PATH% ! \\")
                                  << QStringLiteral("'\"$(id)\" `id` ; & | %PATH% ! \\'");
    QTest::newRow("line breaks removed") << QStringLiteral("a\nrm -rf x\r\nb") << QStringLiteral("'arm -rf xb'");
    QTest::newRow("empty") << QString() << QStringLiteral("''");
}

void TestHandoverScripts::shellValues()
{
    QFETCH(QString, value);
    QFETCH(QString, quoted);
    HandoverRequest request;
    request.appDir = QStringLiteral("/opt/it's here");
    request.appFile = request.appDir + QStringLiteral("/vendramoria");
    request.newFile = request.appDir + QStringLiteral("/Vendramoria_new.exe");
    request.changelog = value;
    request.date = value;
    request.processId = 4242;
    const QStringList lines = shellReplacementScript(request).split(QLatin1Char('\n'));
    QVERIFY(lines.contains(QStringLiteral("changelog=") + quoted));
    QVERIFY(lines.contains(QStringLiteral("date=") + quoted));
    QVERIFY(lines.contains(QStringLiteral("app_file='/opt/it'\\''s here/vendramoria'")));
    QVERIFY(lines.contains(QStringLiteral("old_pid=4242")));
    const QStringList plain
        = shellReplacementScript(windowsRequest(QStringLiteral("u"), QStringLiteral("d"))).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), plain.size());
}

QTEST_APPLESS_MAIN(TestHandoverScripts)
#include "tst_handoverscripts.moc"
