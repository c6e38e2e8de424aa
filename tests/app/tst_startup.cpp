/*
 * Tests what happens between the launcher's start and its main window: reading the arguments,
 * choosing between installation and normal start, following the installation dialog to its
 * outcome, holding the single instance, keeping the log and recalling mirrors. The installation
 * tests pass a window factory that counts its calls, and drive the dialog by its signal, by
 * closing it or by a real installation from a scripted server. An error box blocks its caller, so
 * a timer has to be set to answer it before the step that opens it. User folders and the server
 * choice are shared by the whole process: main() redirects the folders before any test, and the
 * mirror test clears the choice again.
 */
#include "app/installationroad.h"
#include "app/logfile.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "gamefiles/downloaddialog.h"
#include "gamefiles/rememberedmanifest.h"
#include "net/serverchoice.h"
#include "platform/builtinvalues.h"
#include "tests/support/devkey.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testfiles.h"
#include "tests/support/userfolders.h"
#include "trust/trustedkeys.h"

#include <QAbstractButton>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Lets the enum travel through a QVariant, which QFETCH and the data table need.
Q_DECLARE_METATYPE(StartRoad)

namespace {

// The box after the player closed the installation dialog half way.
const QString interruptedText = QStringLiteral("No se completó la instalación del juego. La descarga continuará donde "
                                               "quedó la próxima vez que abras el launcher.");

// What answerNextBox() saw. It is filled from a timer, so it has to stay alive while events are
// still handled; shown stays false when no box came.
struct BoxSeen {
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool dialogOnScreen = false;
};

// Answers the next message box with its OK button, noting what it showed.
// Watches for as long as the dialog lives.
void answerNextBox(BoxSeen* seen, QWidget* dialog)
{
    // As the dialog's child, the timer ends with it and can't touch a dead dialog.
    auto* timer = new QTimer(dialog);
    // A message box runs an event loop of its own, in which this timer goes on firing; that is how
    // a box can be answered while the code that opened it still waits. The pointers are captured
    // by value, since this function has returned by the first tick.
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before the click, so that just one box is answered.
        timer->stop();
        timer->deleteLater();
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->buttons = box->standardButtons();
        seen->icon = box->icon();
        // Noted before the click, because the box's caller goes on once it is answered and may
        // hide the dialog.
        seen->dialogOnScreen = dialog->isVisible();
        box->button(QMessageBox::Ok)->click();
    });
    timer->start(20);
}

// Runs the application's event loop, starting with action; returns the loop's
// exit code, or -1 when nothing ended it within 20 s.
int execAround(const std::function<void()>& action)
{
    // Queued, so that action runs inside the loop: a request to quit made before exec() would have
    // no effect.
    QTimer::singleShot(0, qApp, action);
    QTimer guard;
    guard.setSingleShot(true);
    // The tests expect 0, so -1 sets a loop that hung apart from one that ended by itself.
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-1); });
    guard.start(20000);
    return QCoreApplication::exec();
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void releaseNotesRequest_data();
    void releaseNotesRequest();
    void startRoad_data();
    void startRoad();

    void installationSucceeds();
    void installationFails();
    void dialogClosedBeforeOutcomeCountsAsFailure();
    void dialogClosedDuringInstallation_data();
    void dialogClosedDuringInstallation();

    void busyLauncherStillHoldsInstance();

    void logFileKeepsLastMegabyteAndOneOlder();
    void logFileContinuesAfterRestart();
    void rememberedMirrorsKnownAtStart();
    void logFileFromManyThreads();
};

// The rows pin down the rule: the first argument that equals the marker exactly counts, and it
// needs two values after it. What stands before the marker or after the date changes nothing.
// Without a match, url and date stay empty.
void TestStartup::releaseNotesRequest_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("show");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("date");
    const QString program = QStringLiteral("Vendramoria.exe");
    const QString marker = QStringLiteral("--showChangelog");
    const QString url = QStringLiteral("https://u.example/updates/changelog.txt");
    const QString date = QStringLiteral("16/10/2025");
    QTest::newRow("no arguments") << QStringList { program } << false << QString() << QString();
    QTest::newRow("marker, url, date") << QStringList { program, marker, url, date } << true << url << date;
    QTest::newRow("one more after") << QStringList { program, marker, url, date, QStringLiteral("x") } << true << url
                                    << date;
    QTest::newRow("other arguments first")
        << QStringList { program, QStringLiteral("--x"), marker, url, date } << true << url << date;
    QTest::newRow("only the url") << QStringList { program, marker, url } << false << QString() << QString();
    QTest::newRow("marker last") << QStringList { program, marker } << false << QString() << QString();
    QTest::newRow("second marker ignored")
        << QStringList { program, marker, url, date, marker, QStringLiteral("u2"), QStringLiteral("d2") } << true << url
        << date;
    // Four arguments in all, as many as in the valid "marker, url, date" row: the values must be
    // counted from the marker, not from the start.
    QTest::newRow("one value after other arguments")
        << QStringList { program, QStringLiteral("a"), marker, url } << false << QString() << QString();
    QTest::newRow("longer argument") << QStringList { program, QStringLiteral("--showChangelogs"), url, date } << false
                                     << QString() << QString();
    QTest::newRow("with value") << QStringList { program, marker + QStringLiteral("=") + url, url, date } << false
                                << QString() << QString();
    QTest::newRow("other case") << QStringList { program, QStringLiteral("--showchangelog"), url, date } << false
                                << QString() << QString();
}

void TestStartup::releaseNotesRequest()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, show);
    QFETCH(QString, url);
    QFETCH(QString, date);
    // The leading :: is needed because this slot has the same name and hides the free function.
    const ReleaseNotesRequest request = ::releaseNotesRequest(arguments);
    QCOMPARE(request.show, show);
    QCOMPARE(request.url, url);
    QCOMPARE(request.date, date);
}

// The presence of gta_sa.exe alone decides: neither the client's program nor a backup with a
// longer name counts as the game.
void TestStartup::startRoad_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<StartRoad>("road");
    QTest::newRow("empty folder") << QStringList() << StartRoad::Installation;
    QTest::newRow("game") << QStringList { QStringLiteral("gta_sa.exe") } << StartRoad::Normal;
    QTest::newRow("client only") << QStringList { QStringLiteral("samp.exe"), QStringLiteral("gta_sa.exe.bak") }
                                 << StartRoad::Installation;
}

void TestStartup::startRoad()
{
    QFETCH(QStringList, files);
    QFETCH(StartRoad, road);
    QTemporaryDir game;
    QVERIFY(game.isValid());
    // The files stay empty; for the choice it is enough that they exist.
    for (const QString& name : files) {
        QFile file(game.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QCOMPARE(chooseStartRoad(game.path()), road);
    // A game folder that does not exist leads to the installation as well, just as an empty one
    // does.
    QCOMPARE(chooseStartRoad(game.filePath(QStringLiteral("missing"))), StartRoad::Installation);
}

void TestStartup::installationSucceeds()
{
    DownloadDialog dialog;
    int windows = 0;
    // Stands in for the real main window and counts how often one is asked for.
    InstallationRoad road(&dialog, [&] {
        ++windows;
        return std::make_unique<QWidget>();
    });
    road.start();
    QVERIFY(dialog.isVisible());
    QCOMPARE(road.mainWindow(), nullptr);

    // Also a check: QtTest fails the test if this message never comes.
    QTest::ignoreMessage(QtDebugMsg, "[INSTALL] Instalación completada. Iniciando launcher.");
    // The signal is handled before emit returns, so the window can be checked right away, without
    // an event loop.
    emit dialog.installFinished(true);
    QCOMPARE(windows, 1);
    QVERIFY(road.mainWindow() && road.mainWindow()->isVisible());

    // The dialog closes itself after reporting: that is no failure.
    BoxSeen seen;
    // Set up although no box is expected: one that did open would be answered and recorded instead
    // of blocking the test.
    answerNextBox(&seen, &dialog);
    dialog.close();
    // Time for about ten looks by the 20 ms timer.
    QTest::qWait(200);
    QVERIFY(!seen.shown);
    QCOMPARE(windows, 1);
}

void TestStartup::installationFails()
{
    DownloadDialog dialog;
    int windows = 0;
    InstallationRoad road(&dialog, [&] {
        ++windows;
        return std::make_unique<QWidget>();
    });
    BoxSeen seen;
    // Needs the real event loop, as the failure must end the application with code 0. The
    // answering timer is set before the signal, because emit does not return until the box is
    // closed.
    QCOMPARE(execAround([&] {
        road.start();
        answerNextBox(&seen, &dialog);
        emit dialog.installFinished(false);
    }),
        0);
    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QStringLiteral("Error"));
    QCOMPARE(seen.text, QStringLiteral("No se pudo completar la instalación del juego."));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The box came up over the dialog, which was not hidden first.
    QVERIFY(seen.dialogOnScreen);
    QCOMPARE(windows, 0);
}

void TestStartup::dialogClosedBeforeOutcomeCountsAsFailure()
{
    DownloadDialog dialog;
    int windows = 0;
    InstallationRoad road(&dialog, [&] {
        ++windows;
        return std::make_unique<QWidget>();
    });
    BoxSeen seen;
    QCOMPARE(execAround([&] {
        road.start();
        answerNextBox(&seen, &dialog);
        // Closed without any report, this counts as an interruption: the launcher ends as after a
        // failure, but the text says that the download will continue.
        dialog.close();
    }),
        0);
    QVERIFY(seen.shown);
    QCOMPARE(seen.text, interruptedText);

    // A late report changes nothing: the launcher is already ending.
    emit dialog.installFinished(true);
    QCOMPARE(windows, 0);
}

// The player closes the dialog while the installation works: whatever the
// stage, the error box follows and the launcher ends, and the dialog reports
// once. The stage's request is never answered; the extraction is blocking, so
// a close during it is handled right after it.
void TestStartup::dialogClosedDuringInstallation_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("escape"); // else close()
    // Five stages, each left in two ways, make ten rows. The test compares these stage names as
    // text, so a change here needs the same change there.
    for (const char* stage :
        { "extractor download", "signature fetch", "archive download", "extraction", "verification" }) {
        QTest::newRow(qPrintable(QStringLiteral("%1, Escape").arg(QLatin1String(stage)))) << stage << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, close").arg(QLatin1String(stage)))) << stage << false;
    }
}

void TestStartup::dialogClosedDuringInstallation()
{
    QFETCH(QString, stage);
    QFETCH(bool, escape);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString temp = root.filePath(QStringLiteral("temp"));
    const QString started = root.filePath(QStringLiteral("extractor-started"));

    // A stand-in extractor that marks its start, then lets Debian's 7-Zip do the work.
#ifdef Q_OS_WIN
    QSKIP("needs Debian's 7-Zip, a Linux program here: this test runs on the Linux build");
#endif
    const QString sevenZip = sevenZipPath();
    QVERIFY2(!sevenZip.isEmpty(), "Debian's 7zip is needed");
    const QString extractor = root.filePath(QStringLiteral("www/7z.exe"));
    const QString library = root.filePath(QStringLiteral("www/7z.dll"));
    // The script has to be complete before it is signed below, since the signature covers its
    // bytes. With exec, 7-Zip takes the script's place, so its exit code is the one the installer
    // gets.
    QVERIFY(writeFile(extractor,
        "#!/bin/sh\ntouch '" + started.toUtf8() + "'\nsleep 0.2\nexec '" + sevenZip.toUtf8() + "' \"$@\"\n"));
    QVERIFY(writeFile(library, "library"));
    QVERIFY(writeFile(root.filePath(QStringLiteral("source/gta_sa.exe")), "game"));
    const QString archive = root.filePath(QStringLiteral("www/base.7z"));
    QVERIFY(make7zArchive(root.filePath(QStringLiteral("source")), archive));
    for (const QString& path : { extractor, library, archive })
        QVERIFY(signWithDevKey(path));

    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true; // the extraction blocks this thread
    QVERIFY(server.start(options));
    // A request to such a route is taken but never answered, which holds the installation at that
    // stage until the dialog is closed.
    ScriptedResponse silent;
    silent.noResponse = true;
    const QStringList files = { QStringLiteral("7z.exe"), QStringLiteral("7z.exe.minisig"), QStringLiteral("7z.dll"),
        QStringLiteral("7z.dll.minisig"), QStringLiteral("base.7z.minisig"), QStringLiteral("base.7z") };
    // At first every file is served properly; further down, the route of the stage under test is
    // replaced by the silent one.
    for (const QString& name : files)
        server.setRoute(
            QLatin1Char('/') + name, ScriptedResponse::ok(readFile(root.filePath(QStringLiteral("www/") + name))));
    server.setRoute(QStringLiteral("/manifest.json"), silent);
    // The installer first measures the game by the manifest, signature first:
    // it finds none and goes on; the verification then asks again and waits.
    server.setRoute(QStringLiteral("/manifest.json.minisig"), { ScriptedResponse::error(404), silent });
    QString waitingPath = QStringLiteral("/manifest.json.minisig");
    // The manifest's signature is asked for twice, first for measuring and then for the
    // verification. One request would therefore be reached too early, and the verification stage
    // counts as reached at the second.
    const int waitingRequest = stage == QLatin1String("verification") ? 2 : 1;
    if (stage == QLatin1String("extractor download"))
        waitingPath = QStringLiteral("/7z.exe");
    else if (stage == QLatin1String("signature fetch"))
        waitingPath = QStringLiteral("/base.7z.minisig");
    else if (stage == QLatin1String("archive download"))
        waitingPath = QStringLiteral("/base.7z");
    // The signature route keeps its two answers, 404 and then silence. Made silent from the start,
    // it would hold the installation at the measuring, before the verification.
    if (waitingPath != QLatin1String("/manifest.json.minisig"))
        server.setRoute(waitingPath, silent);
    // The extraction leaves its mark in a file, as it asks the server for nothing; the other
    // stages are recognised by the requests that arrived.
    const auto reached = [&] {
        return stage == QLatin1String("extraction") ? QFile::exists(started)
                                                    : server.requestCount(waitingPath) >= waitingRequest;
    };

    UpdaterSettings settings;
    settings.updateServerBaseUrl = server.baseUrl();
    // The key that signed the served files above, so that they pass the installer's signature
    // checks.
    settings.trustedKeys = QStringList { devPublicKey() };
    settings.tempDir = temp;
    DownloadDialog dialog(settings, root.filePath(QStringLiteral("game")));
    int windows = 0;
    InstallationRoad road(&dialog, [&] {
        ++windows;
        return std::make_unique<QWidget>();
    });
    QSignalSpy reports(&dialog, &DownloadDialog::installFinished);
    BoxSeen seen;
    QTimer player;
    connect(&player, &QTimer::timeout, &dialog, [&] {
        if (!reached())
            return;
        // Stopped first: closing the dialog opens the error box, and in the box's event loop this
        // timer would fire again and close the dialog a second time.
        player.stop();
        // Qt handles the two differently: Escape rejects the dialog, while close() sends it a
        // close event.
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
    });
    // Both timers are set before the installation starts, so that even the first stage can't pass
    // unseen.
    QCOMPARE(execAround([&] {
        answerNextBox(&seen, &dialog);
        player.start(10);
        road.start();
    }),
        0);
    // Shows that the dialog was closed at the intended stage, and that the loop did not end
    // earlier for another reason.
    QVERIFY(reached());
    QVERIFY(seen.shown);
    QCOMPARE(seen.text, interruptedText);
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.at(0).at(0).toBool(), false);
    QCOMPARE(windows, 0);
    QVERIFY(!dialog.isVisible());
}

// The running launcher has not turned its event loop since an earlier
// probe connected: a later launcher must still see it, not start beside it.
void TestStartup::busyLauncherStillHoldsInstance()
{
    // A fresh name for each run, so that neither a running launcher nor a parallel test holds it.
    const QString name = QStringLiteral("vendramoria-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    SingleInstance first(name);
    QVERIFY(first.claim());
    // Windows' server keeps a few pipe instances ready (Qt: 8); earlier
    // probes take them all until one finds the name busy.
    std::vector<std::unique_ptr<QLocalSocket>> earlierProbes;
    // Nine probes, one more than the eight instances kept ready. The first that can't connect
    // shows that the name is busy, so the loop ends there. No event loop runs in between, so first
    // handles none of them.
    for (int i = 0; i < 9; ++i) {
        earlierProbes.push_back(std::make_unique<QLocalSocket>());
        earlierProbes.back()->connectToServer(name);
        if (!earlierProbes.back()->waitForConnected(1000))
            break;
    }

    SingleInstance second(name);
    QVERIFY(!second.claim());
}

void TestStartup::logFileKeepsLastMegabyteAndOneOlder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int cap = 1000;
    LogFile log(dir.filePath(QStringLiteral("vendramoria.log")), cap);
    QCOMPARE(log.olderPath(), dir.filePath(QStringLiteral("vendramoria.old.log")));
    const int lines = 200;
    // Four digits with leading zeros keep the lines equally long and the number at the same place
    // for the check below.
    for (int i = 0; i < lines; ++i)
        log.append(QStringLiteral("line %1 ..............................\n").arg(i, 4, 10, QLatin1Char('0')).toUtf8());

    const QByteArray current = readFile(log.path());
    const QByteArray older = readFile(log.olderPath());
    QVERIFY(current.size() <= cap);
    // A line has fewer than 50 bytes, so the older file must be full up to its last fitting line:
    // the log is replaced when the next line would not fit, not before.
    QVERIFY(older.size() <= cap && older.size() > cap - 50);
    // Together they hold the newest lines, in order and without a gap.
    const QList<QByteArray> kept = QByteArray(older + current).split('\n');
    QVERIFY(kept.size() > cap / 45);
    // The final newline leaves an empty last element, hence the - 1. With 48 lines kept, split
    // gives 49 elements and the first line must be number 152.
    int expected = lines - (kept.size() - 1);
    for (int i = 0; i + 1 < kept.size(); ++i, ++expected)
        QCOMPARE(kept.at(i).mid(5, 4).toInt(), expected);
    QCOMPARE(expected, lines);
}

void TestStartup::logFileContinuesAfterRestart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("vendramoria.log"));
    {
        // The inner scope ends the first log before the second opens the same path, as a restart
        // would. The cap is far away, so no older file may appear.
        LogFile log(path, 1024 * 1024);
        log.append("first run\n");
    }
    LogFile log(path, 1024 * 1024);
    log.append("second run\n");
    QCOMPARE(readFile(path), QByteArray("first run\nsecond run\n"));
    QVERIFY(!QFile::exists(log.olderPath()));
}

void TestStartup::logFileFromManyThreads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Small enough that the threads also meet while the file is replaced.
    LogFile log(dir.filePath(QStringLiteral("vendramoria.log")), 64 * 1024);
    const int threads = 4;
    const int perThread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The loop's t changes while the threads run, so each gets its own copy; log is shared on
        // purpose.
        workers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i)
                log.append(QByteArray("thread ") + QByteArray::number(t) + " line " + QByteArray::number(i)
                    + " xxxxxxxxxxxxxxxx\n");
        });
    }
    // The files are read after all threads have ended, so no line can still be on its way.
    for (auto& worker : workers)
        worker.join();

    // Older file first, to keep the order of writing. The 8000 lines of 32 to 35 bytes fill 64 KiB
    // several times over, so early ones are gone; what is checked is that each line left is whole,
    // not mixed with another thread's.
    const QByteArray all = QByteArray(readFile(log.olderPath()) + readFile(log.path()));
    QVERIFY(all.endsWith('\n'));
    const QRegularExpression whole(QStringLiteral("^thread \\d line \\d+ x{16}$"));
    // Without its last newline, the text splits into lines with no empty one at the end, which the
    // pattern would refuse.
    const QList<QByteArray> lines = all.left(all.size() - 1).split('\n');
    QVERIFY(lines.size() > 1000);
    for (const QByteArray& line : lines)
        QVERIFY2(whole.match(QString::fromUtf8(line)).hasMatch(), line.constData());
}

void TestStartup::rememberedMirrorsKnownAtStart()
{
    // The signed manifest a run kept, as the launcher keeps it.
    QTemporaryDir keys;
    const QString manifestPath = keys.filePath(QStringLiteral("manifest.json"));
    const QByteArray manifest = "{\"files\": [], \"mirrors\": [\"https://mirror.example/vendramoria\"]}";
    QVERIFY(writeFile(manifestPath, manifest) && signWithDevKey(manifestPath));
    const QByteArray signature = readFile(manifestPath + QStringLiteral(".minisig"));
    // Gives the id of the key that signed, under which the manifest is stored and later found and
    // removed.
    const SignatureCheck check = RememberedManifest::checkSignature(TrustedSigningKeys(), manifest, signature);
    QVERIFY2(check.ok, qPrintable(check.error));
    const RememberedManifest remembered(ApplicationDataDir(), TrustedSigningKeys());
    QString error;
    QVERIFY2(remembered.store(check.keyId, manifest, signature, &error), qPrintable(error));

    // Reads the stored manifest back and sets the choice of servers for the whole process.
    useUpdateServerMirrors();
    const auto servers = ServerChoice::forProcess();
    QVERIFY(servers);
    QCOMPARE(servers->mirrors(), QStringList { QStringLiteral("https://mirror.example/vendramoria") });
    const QVector<QUrl> candidates
        = servers->candidates(QUrl(UpdateServerBaseUrl() + QStringLiteral("/manifest.json")));
    // The update server's own address and one mirror. In the mirror's, the part after the base
    // address, /manifest.json, is appended to the mirror's path.
    QCOMPARE(candidates.size(), 2);
    QCOMPARE(candidates.at(1), QUrl(QStringLiteral("https://mirror.example/vendramoria/manifest.json")));
    ServerChoice::setForProcess(nullptr);
    // Removed so that the second half starts without a remembered manifest.
    QVERIFY(QFile::remove(remembered.pathFor(check.keyId)));

    // An unsigned list of the kind older launchers kept is not read.
    const QString unsignedList = ApplicationDataDir() + QStringLiteral("/mirrors.txt");
    QVERIFY(writeFile(unsignedList, "https://attacker.example\n"));
    useUpdateServerMirrors();
    QVERIFY(!ServerChoice::forProcess()->mirrors().contains(QStringLiteral("https://attacker.example")));
    ServerChoice::setForProcess(nullptr);
    QVERIFY(QFile::remove(unsignedList));
}

int main(int argc, char* argv[])
{
    // The installation dialog works in a game folder and against an update
    // server of the test's own: an empty folder and a closed loopback port.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Before QApplication and the tests, so that nothing looks up the user's real folders first.
    // home is declared earlier than app and so outlives it.
    isolateLauncher(home.path());
    QApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_startup.moc"
