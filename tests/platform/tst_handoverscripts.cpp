#include "platform/handover.h"
#include "platform/handoverscripts.h"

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

QStringList batchLines(const QString& script)
{
    return script.split(QStringLiteral("\r\n"));
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Release-note values that try to leave their quotes, and what each must
// arrive as: one literal argument.
const QString hostileChangelog
    = QStringLiteral("https://localhost/changelog.txt?a=\" & echo hacked > hacked-1.txt & \"%PATH%^|x");
const QString hostileDate = QStringLiteral("15/12/2026 ñ\" & echo hacked > hacked-2.txt & rem \\");
const QString cleanChangelog
    = QStringLiteral("https://localhost/changelog.txt?a= & echo hacked > hacked-1.txt & %PATH%^|x");
const QString cleanDate = QStringLiteral("15/12/2026 ñ & echo hacked > hacked-2.txt & rem \\");

} // namespace

// The replacement scripts as text, and run for real: the sh script here and
// in the self-update's end-to-end test, the batch script under Wine's cmd.exe
// when Wine and the Windows stand-ins are there.
class TestHandoverScripts : public QObject {
    Q_OBJECT

private slots:
    void batchScript();
    void batchValues_data();
    void batchValues();
    void batchNames_data();
    void batchNames();
    void batchStartArguments_data();
    void batchStartArguments();
    void batchUnderWine_data();
    void batchUnderWine();
    void startedAsTheLauncherStartsIt();
    void shellValues_data();
    void shellValues();
    void shellRuns_data();
    void shellRuns();
    void cleanupTestCase();

private:
    QProcessEnvironment wineEnvironment() const;
    QString m_wine;
    QString m_wineLocales;
    // extraEnvironment reaches the Windows programs too: Wine hands its own environment on.
    int runWine(const QStringList& arguments, int timeoutMs, QString* output = nullptr,
        const QVector<QPair<QString, QString>>& extraEnvironment = {}) const;
    QString m_winePrefix;
};

void TestHandoverScripts::batchScript()
{
    const QString script = batchReplacementScript();
    const QStringList expected {
        QStringLiteral("@echo off"), QStringLiteral("echo Actualizando Vendramoria..."),
        QStringLiteral("set /a attempts=0"), QStringLiteral(":retry"),
        QStringLiteral("\"%SystemRoot%\\System32\\ping.exe\" -n 2 127.0.0.1 >nul 2>&1"),
        QStringLiteral("if not exist \"!VENDRAMORIA_NEW!\" goto kept"),
        QStringLiteral("move /Y \"!VENDRAMORIA_NEW!\" \"!VENDRAMORIA_APP!\" >nul 2>&1"),
        QStringLiteral("if not exist \"!VENDRAMORIA_NEW!\" goto replaced"), QStringLiteral("set /a attempts+=1"),
        QStringLiteral("if %attempts% lss 30 goto retry"), QStringLiteral(":kept"),
        QStringLiteral("start \"\" \"!VENDRAMORIA_APP!\""), QStringLiteral("del \"!VENDRAMORIA_NEW!\" >nul 2>&1"),
        QStringLiteral("goto done"), QStringLiteral(":replaced"),
        QStringLiteral("start \"\" \"!VENDRAMORIA_APP!\" --showChangelog "
                       "\"!VENDRAMORIA_CHANGELOG!\" \"!VENDRAMORIA_DATE!\""),
        QStringLiteral(":done"), QStringLiteral("del \"%~nx0\""),
        QString(), // the last line ends with CR LF too
    };
    QCOMPARE(batchLines(script), expected);
    QVERIFY(!script.contains(QRegularExpression(QStringLiteral("[^\\r]\\n"))));
    // Plain ASCII: every byte means the same in any code page cmd reads it in.
    QCOMPARE(script.toLatin1(), script.toUtf8());

    // A shorter wait changes only the bound.
    const QStringList shorter = batchLines(batchReplacementScript(3));
    QCOMPARE(shorter.size(), expected.size());
    QCOMPARE(shorter.value(9), QStringLiteral("if %attempts% lss 3 goto retry"));
}

void TestHandoverScripts::batchValues_data()
{
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("changelogValue");
    QTest::addColumn<QString>("dateValue");
    QTest::newRow("quotes removed") << QStringLiteral("https://u/\"a\" & calc") << QStringLiteral("1\"6")
                                    << QStringLiteral("https://u/a & calc") << QStringLiteral("16");
    // An expanded value is not expanded again.
    QTest::newRow("percent kept") << QStringLiteral("%PATH%") << QStringLiteral("100%") << QStringLiteral("%PATH%")
                                  << QStringLiteral("100%");
    QTest::newRow("line breaks removed") << QStringLiteral("a\r\ndel C:\\x\nb") << QStringLiteral("1\n2")
                                         << QStringLiteral("adel C:\\xb") << QStringLiteral("12");
    QTest::newRow("special characters kept, exclamation marks removed")
        << QStringLiteral("x | y ; z ^ < > ! $(id) `id` 'q'") << QStringLiteral("¡día 16 — ñ!")
        << QStringLiteral("x | y ; z ^ < >  $(id) `id` 'q'") << QStringLiteral("¡día 16 — ñ");
    // A closing quote after a backslash would be read as an escaped quote.
    QTest::newRow("trailing backslashes") << QStringLiteral("C:\\notes\\") << QStringLiteral("a\\\\\"")
                                          << QStringLiteral("C:\\notes\\\\") << QStringLiteral("a\\\\\\\\");
    QTest::newRow("hostile") << hostileChangelog << hostileDate << cleanChangelog
                             << QStringLiteral("15/12/2026 ñ & echo hacked > hacked-2.txt & rem \\\\");
    QTest::newRow("empty") << QString() << QString() << QString() << QString();
}

void TestHandoverScripts::batchValues()
{
    QFETCH(QString, changelog);
    QFETCH(QString, date);
    QFETCH(QString, changelogValue);
    QFETCH(QString, dateValue);
    const auto environment = batchEnvironment(windowsRequest(changelog, date));
    QCOMPARE(environment.value(2), qMakePair(BatchChangelogVariable, changelogValue));
    QCOMPARE(environment.value(3), qMakePair(BatchDateVariable, dateValue));
}

void TestHandoverScripts::batchNames_data()
{
    QTest::addColumn<QString>("appFile");
    QTest::addColumn<QString>("name");
    QTest::newRow("32-bit programs' folder") << QStringLiteral("C:/Program Files (x86)/Comunidad VR/Vendramoria.exe")
                                             << QStringLiteral(".\\Vendramoria.exe");
    QTest::newRow("ampersand, at and caret")
        << QStringLiteral("D:/Juegos & Co/@vendra^/Vendramoria.exe") << QStringLiteral(".\\Vendramoria.exe");
    QTest::newRow("percent in the folder")
        << QStringLiteral("C:/Users/Ana 100%/%PATH%/Vendramoria.exe") << QStringLiteral(".\\Vendramoria.exe");
    QTest::newRow("non-ASCII folder") << QStringLiteral("C:/Users/José/Descargas/Vendramoria.exe")
                                      << QStringLiteral(".\\Vendramoria.exe");
    QTest::newRow("renamed launcher") << QStringLiteral("C:/Users/Ana/Descargas/Vendramoria (1).exe")
                                      << QStringLiteral(".\\Vendramoria (1).exe");
    QTest::newRow("percent in the name") << QStringLiteral("C:/Juegos/Vendramoria 100%.exe")
                                         << QStringLiteral(".\\Vendramoria 100%.exe");
    QTest::newRow("non-ASCII name") << QStringLiteral("C:/Users/José/Vendramoría ñ & Co.exe")
                                    << QStringLiteral(".\\Vendramoría ñ & Co.exe");
    QTest::newRow("backslashes") << QStringLiteral("C:\\Juegos (x86)\\Vendramoria.exe")
                                 << QStringLiteral(".\\Vendramoria.exe");
}

// The executables by name in the script's folder, which is never named.
void TestHandoverScripts::batchNames()
{
    QFETCH(QString, appFile);
    QFETCH(QString, name);
    HandoverRequest request = windowsRequest(QStringLiteral("u"), QStringLiteral("d"));
    request.appDir = appFile.left(qMax(appFile.lastIndexOf(QLatin1Char('/')), appFile.lastIndexOf(QLatin1Char('\\'))));
    request.appFile = appFile;
    request.newFile = request.appDir + QStringLiteral("/Vendramoria_new.exe");
    const auto environment = batchEnvironment(request);
    QCOMPARE(environment.value(0), qMakePair(BatchAppVariable, name));
    QCOMPARE(environment.value(1), qMakePair(BatchNewVariable, QStringLiteral(".\\Vendramoria_new.exe")));
}

void TestHandoverScripts::batchStartArguments_data()
{
    QTest::addColumn<QString>("scriptPath");
    QTest::addColumn<QString>("arguments");
    const QString arguments = QStringLiteral("/D /V:ON /S /C \"\".\\update_launcher.bat\"\"");
    QTest::newRow("file name") << QStringLiteral("update_launcher.bat") << arguments;
    // cmd would expand "%PATH%" in its command line, quoted or not.
    QTest::newRow("the folder never appears")
        << QStringLiteral("D:/José & Co/%PATH%/@x^y!/update_launcher.bat") << arguments;
    QTest::newRow("native separators") << QStringLiteral("C:\\Juegos\\update_launcher.bat") << arguments;
}

void TestHandoverScripts::batchStartArguments()
{
    QFETCH(QString, scriptPath);
    QFETCH(QString, arguments);
    QCOMPARE(::batchStartArguments(scriptPath), arguments);
}

QProcessEnvironment TestHandoverScripts::wineEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), m_winePrefix);
    environment.insert(QStringLiteral("WINELOADER"), m_wine);
    environment.insert(QStringLiteral("WINEARCH"), QStringLiteral("win64"));
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // No Mono or Gecko installer (they would go to the network); Windows'
    // timeout.exe is the stand-in.
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml=;timeout.exe=n"));
    // A Unicode locale: glibc needs it to hand Wine UTF-8 file names and
    // environment values.
    environment.insert(QStringLiteral("LOCPATH"), m_wineLocales);
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("hi_IN.UTF-8"));
    // Nothing opens on the user's screen.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return environment;
}

// The exit code, or -1 when the program crashed or did not end in time.
int TestHandoverScripts::runWine(const QStringList& arguments, int timeoutMs, QString* output,
    const QVector<QPair<QString, QString>>& extraEnvironment) const
{
    QProcess wine;
    QProcessEnvironment environment = wineEnvironment();
    for (const auto& variable : extraEnvironment)
        environment.insert(variable.first, variable.second);
    wine.setProcessEnvironment(environment);
    wine.setProcessChannelMode(QProcess::MergedChannels);
    wine.start(arguments.first(), arguments.mid(1));
    wine.closeWriteChannel();
    const bool finished = wine.waitForFinished(timeoutMs);
    if (!finished)
        wine.kill();
    wine.waitForFinished(5000);
    if (output)
        *output = QString::fromUtf8(wine.readAll()) + QStringLiteral(" (exit %1)").arg(wine.exitCode());
    return finished && wine.exitStatus() == QProcess::NormalExit ? wine.exitCode() : -1;
}

void TestHandoverScripts::batchUnderWine_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("appName");
    QTest::addColumn<bool>("oldStillRunning");
    const QString folder = QStringLiteral("José & Co");
    QTest::newRow("replaced") << folder << QStringLiteral("Vendramoria.exe") << false;
    QTest::newRow("renamed launcher, non-ASCII name") << folder << QStringLiteral("Vendramoría (1).exe") << false;
    QTest::newRow("old launcher never ends") << folder << QStringLiteral("Vendramoria.exe") << true;
    QTest::newRow("variable in the folder's name")
        << QStringLiteral("%OS% 100%") << QStringLiteral("Vendramoria.exe") << false;
}

// The batch script as the launcher writes and starts it, run by Wine's own
// cmd.exe and programs from a folder whose name cmd mangles when the start
// is not exact, started as the launcher's GUI process starts it: without a
// console.
void TestHandoverScripts::batchUnderWine()
{
#ifdef Q_OS_WIN
    QSKIP("runs from the Linux build, under Wine");
#else
    QFETCH(QString, folderName);
    QFETCH(QString, appName);
    QFETCH(bool, oldStillRunning);
    const QString standins = QStringLiteral(VENDRAMORIA_WINE_STANDINS);
    if (standins.isEmpty())
        QSKIP("no mingw-w64 compiler for the Windows stand-ins (scripts/deps installs it)");
    // The 64-bit loader itself: where wine32 is installed as well, "wine"
    // takes the 32-bit one, which the stand-ins do not need.
    m_wine = QStringLiteral("/usr/lib/wine/wine64");
    if (!QFileInfo(m_wine).isExecutable())
        m_wine = QStandardPaths::findExecutable(QStringLiteral("wine64"));
    if (m_wine.isEmpty())
        m_wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
    if (m_wine.isEmpty())
        QSKIP("no wine (scripts/deps installs it)");
    const QString launcherUpdate = standins + QStringLiteral("/launcher-update.exe");
    const QString timeoutStandin = standins + QStringLiteral("/timeout.exe");
    const QString runner = standins + QStringLiteral("/commandline-runner.exe");
    for (const QString& standin : { launcherUpdate, timeoutStandin, runner })
        QVERIFY2(QFileInfo::exists(standin), qPrintable(standin));

    // The locale, made once per build folder: glibc needs it to hand Wine
    // UTF-8 file names.
    m_wineLocales = QStringLiteral(VENDRAMORIA_BINARY_DIR "/wine-handover-locales");
    if (!QFileInfo::exists(m_wineLocales + QStringLiteral("/hi_IN.UTF-8/LC_CTYPE"))) {
        const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        if (localedef.isEmpty())
            QSKIP("no localedef (scripts/deps installs locales)");
        QVERIFY(QDir().mkpath(m_wineLocales));
        QString output;
        QVERIFY2(runWine({ localedef, QStringLiteral("-i"), QStringLiteral("hi_IN"), QStringLiteral("-f"),
                             QStringLiteral("UTF-8"), m_wineLocales + QStringLiteral("/hi_IN.UTF-8") },
                     120000, &output)
                == 0,
            qPrintable(output));
    }

    // A prefix of the test's own, made once per build folder.
    m_winePrefix = QStringLiteral(VENDRAMORIA_BINARY_DIR "/wine-handover");
    const QString ready = m_winePrefix + QStringLiteral("/.vendramoria-ready");
    const QString driveC = m_winePrefix + QStringLiteral("/drive_c");
    if (!QFileInfo::exists(ready)) {
        QDir(m_winePrefix).removeRecursively();
        QString output;
        QVERIFY2(runWine({ m_wine, QStringLiteral("wineboot"), QStringLiteral("-i") }, 540000, &output) == 0,
            qPrintable(output));
        QVERIFY2(
            runWine({ QStringLiteral("wineserver"), QStringLiteral("-w") }, 60000, &output) == 0, qPrintable(output));
        QVERIFY(writeAll(ready, QByteArray()));
    }
    // An earlier script's pause needed this stand-in: none may be left to answer for a real program.
    QFile::remove(driveC + QStringLiteral("/windows/system32/timeout.exe"));

    const QString windowsFolder = QStringLiteral("C:/Program Files (x86)/") + folderName;
    const QString folder = driveC + QStringLiteral("/Program Files (x86)/") + folderName;
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(folder));
    const QString appFile = folder + QLatin1Char('/') + appName;
    const QString newFile = folder + QStringLiteral("/Vendramoria_new.exe");
    // The old launcher is the one started when the move never succeeds.
    const QString oldSource = oldStillRunning ? launcherUpdate : timeoutStandin;
    const QString newSource = oldStillRunning ? timeoutStandin : launcherUpdate;
    QVERIFY(QFile::copy(oldSource, appFile));
    QVERIFY(QFile::copy(newSource, newFile));

    HandoverRequest request;
    request.appDir = windowsFolder;
    request.appFile = windowsFolder + QLatin1Char('/') + appName;
    request.newFile = windowsFolder + QStringLiteral("/Vendramoria_new.exe");
    request.changelog = hostileChangelog;
    request.date = hostileDate;
    const QString script = folder + QStringLiteral("/update_launcher.bat");
    QVERIFY(writeAll(script, batchReplacementScript(oldStillRunning ? 3 : 30).toUtf8()));

    // The exact command line and working directory the launcher gives
    // CreateProcessW; while the old launcher runs, Windows holds its file
    // without delete sharing.
    QByteArray command = QStringLiteral("C:\\windows\\system32\\cmd.exe ").toUtf8()
        + ::batchStartArguments(QStringLiteral("update_launcher.bat")).toUtf8() + '\n';
    if (oldStillRunning)
        command += QString(request.appFile).replace(QLatin1Char('/'), QLatin1Char('\\')).toUtf8();
    command += '\n' + QString(windowsFolder).replace(QLatin1Char('/'), QLatin1Char('\\')).toUtf8();
    QVERIFY(writeAll(driveC + QStringLiteral("/handover-command.txt"), command));
    QFile::remove(driveC + QStringLiteral("/handover-command.txt.elapsed"));

    // The runner waits for cmd.exe; its own failures are 90 to 93.
    QString output;
    const int code = runWine(
        { m_wine, runner, QStringLiteral("C:\\handover-command.txt") }, 150000, &output, batchEnvironment(request));
    QVERIFY2(code >= 0 && code < 90, qPrintable(output));
    if (oldStillRunning) {
        // Three attempts a second apart: the pause works without a console.
        const int elapsedMs = readAll(driveC + QStringLiteral("/handover-command.txt.elapsed")).toInt();
        QVERIFY2(elapsedMs >= 2000, qPrintable(QString::number(elapsedMs)));
    }

    // The launcher that was started notes its arguments beside itself.
    const QString notes = folder + QStringLiteral("/launcher-arguments.txt");
    const QString expected = oldStillRunning
        ? QStringLiteral("0\n")
        : QStringLiteral("3\n--showChangelog\n") + cleanChangelog + QLatin1Char('\n') + cleanDate + QLatin1Char('\n');
    QTRY_COMPARE_WITH_TIMEOUT(readAll(notes), expected, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(script), 10000);
    QVERIFY(!QFileInfo::exists(newFile));
    QFile app(appFile);
    QFile source(newSource == launcherUpdate ? launcherUpdate : oldSource);
    QVERIFY(app.open(QIODevice::ReadOnly) && source.open(QIODevice::ReadOnly));
    QVERIFY2(app.readAll() == source.readAll(), "the launcher's file holds the wrong executable");
    for (const QString& place : { folder, driveC, QDir::currentPath() }) {
        const QStringList injected = QDir(place).entryList({ QStringLiteral("hacked-*") });
        QVERIFY2(injected.isEmpty(), qPrintable(injected.join(QLatin1Char(' '))));
    }
#endif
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

void TestHandoverScripts::shellRuns_data()
{
    QTest::addColumn<bool>("newFilePresent");
    QTest::newRow("replaced") << true;
    QTest::newRow("never replaced") << false;
}

// Both ends of the sh script; the old launcher has already ended.
void TestHandoverScripts::shellRuns()
{
#ifdef Q_OS_WIN
    QSKIP("the sh script runs on POSIX systems only");
#else
    QFETCH(bool, newFilePresent);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vendramoria it's-XXXXXX"));
    QVERIFY(dir.isValid());
    const QString notes = dir.filePath(QStringLiteral("arguments.txt"));
    // A launcher that notes its arguments beside itself.
    const auto launcher = [](const char* name) -> QByteArray {
        return QByteArray("#!/bin/sh\nnotes=\"$(dirname \"$0\")/arguments.txt\"\nprintf '%s %s\\n' ") + name
            + " \"$#\" > \"$notes\"\nfor a; do printf '%s\\n' \"$a\" >> \"$notes\"; done\n";
    };
    HandoverRequest request;
    request.appDir = dir.path();
    request.appFile = dir.filePath(QStringLiteral("vendramoria"));
    request.newFile = dir.filePath(QStringLiteral("Vendramoria_new.exe"));
    request.changelog = hostileChangelog;
    request.date = hostileDate;
    request.processId = 0x7ffffffe; // no such process
    QVERIFY(writeAll(request.appFile, launcher("old")));
    QFile::setPermissions(request.appFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (newFilePresent)
        QVERIFY(writeAll(request.newFile, launcher("new")));
    const QString script = dir.filePath(QStringLiteral("update_launcher.sh"));
    QVERIFY(writeAll(script, shellReplacementScript(request).toUtf8()));

    QProcess sh;
    sh.start(QStringLiteral("/bin/sh"), { script });
    QVERIFY(sh.waitForFinished(30000));
    const QString expected = newFilePresent ? QStringLiteral("new 3\n--showChangelog\n") + hostileChangelog
            + QLatin1Char('\n') + hostileDate + QLatin1Char('\n')
                                            : QStringLiteral("old 0\n");
    QTRY_COMPARE_WITH_TIMEOUT(readAll(notes), expected, 10000);
    QVERIFY(!QFileInfo::exists(request.newFile));
    QVERIFY(!QFileInfo::exists(script));
#endif
}

// On Windows (and in the Windows suite under Wine): the script written and
// started by the system's handover itself, from this GUI-subsystem process
// as from the launcher's (no console), with the system's own programs. The
// old launcher's file is held for a while: the pauses between the move
// attempts must be real, or the script gives up long before it is let go.
void TestHandoverScripts::startedAsTheLauncherStartsIt()
{
#ifndef Q_OS_WIN
    QSKIP("the Windows handover; the Linux build runs its script under Wine above");
#else
    const QString standin = QStringLiteral(VENDRAMORIA_BINARY_DIR "/standins/launcher-update.exe");
    QVERIFY2(QFileInfo::exists(standin), qPrintable(standin));
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString folder = root.path() + QStringLiteral("/%OS% José & Co");
    QVERIFY(QDir().mkpath(folder));
    HandoverRequest request;
    request.appDir = folder;
    request.appFile = folder + QStringLiteral("/Vendramoria.exe");
    request.newFile = folder + QStringLiteral("/Vendramoria_new.exe");
    request.changelog = hostileChangelog;
    request.date = hostileDate;
    request.processId = QCoreApplication::applicationPid();
    QVERIFY(writeAll(request.appFile, "the old launcher"));
    QVERIFY(QFile::copy(standin, request.newFile));
    const std::unique_ptr<Handover> handover = systemHandover();
    const QString script = folder + QLatin1Char('/') + handover->scriptFileName();
    QVERIFY(writeAll(script, handover->scriptText(request).toUtf8()));

    // Held without delete sharing, as Windows holds a running executable.
    QFile held(request.appFile);
    QVERIFY(held.open(QIODevice::ReadOnly));
    QVERIFY(handover->start(script, request));
    QTest::qWait(3000);
    QVERIFY2(QFileInfo::exists(request.newFile), "the script gave up at once: its pauses do not pause");
    QCOMPARE(readAll(request.appFile), QStringLiteral("the old launcher"));
    held.close();

    const QString expected
        = QStringLiteral("3\n--showChangelog\n") + cleanChangelog + QLatin1Char('\n') + cleanDate + QLatin1Char('\n');
    QTRY_COMPARE_WITH_TIMEOUT(readAll(folder + QStringLiteral("/launcher-arguments.txt")), expected, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(script), 10000);
    QVERIFY(!QFileInfo::exists(request.newFile));
    QFile app(request.appFile);
    QFile source(standin);
    QVERIFY(app.open(QIODevice::ReadOnly) && source.open(QIODevice::ReadOnly));
    QVERIFY2(app.readAll() == source.readAll(), "the launcher's file holds the wrong executable");
    const QStringList injected = QDir(folder).entryList({ QStringLiteral("hacked-*") });
    QVERIFY2(injected.isEmpty(), qPrintable(injected.join(QLatin1Char(' '))));
#endif
}

void TestHandoverScripts::cleanupTestCase()
{
    // Ends whatever the batch runs left in the test's Wine prefix.
    if (!m_winePrefix.isEmpty())
        runWine({ QStringLiteral("wineserver"), QStringLiteral("-k") }, 30000);
}

QTEST_MAIN(TestHandoverScripts)
#include "tst_handoverscripts.moc"
