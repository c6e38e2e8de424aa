#include "mainwindow/gamelaunch.h"
#include "mainwindow/loadingdialog.h"
#include "net/transferengine.h"
#include "tests/mainwindow/boxwatcher.h"
#include "tests/mainwindow/standins.h"
#include "tests/mainwindow/taggedprocesstable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <memory>

// What follows a verification, against stand-in programs seen through the
// real process table. The model job runs against a closed port, so it ends at once.
Q_DECLARE_METATYPE(LocalFault)

class TestGameLaunch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void gameFound_data();
    void gameFound();
    void gameOnThirdLook();
    void gameNeverAppears();
    void clientMissing();
    void staleProcessesEndBeforeClient();
    void verificationFailed_data();
    void verificationFailed();

private:
    // Runs one launch to its end; false when it did not end.
    bool launch(bool verified = true, VerificationFailure failure = VerificationFailure::None,
        LocalFault fault = LocalFault::None);
    // Gives an empty string once the dialog is gone, so a comparison fails instead of touching a
    // dead object. The name must be that of a label in the dialog, as the found pointer is used
    // directly.
    QString text(const char* labelName) const
    {
        return m_dialog ? m_dialog->findChild<QLabel*>(QLatin1String(labelName))->text() : QString();
    }

    QTemporaryDir m_temp;
    std::unique_ptr<StandIns> m_standIns;
    // The launch gets the same table through m_settings.processTable, so the looks and endings
    // made there can be read here. One table serves the whole run; init() resets it for each row.
    std::shared_ptr<TaggedProcessTable> m_table;
    PlaySettings m_settings;
    QString m_gameDir;
    std::unique_ptr<QWidget> m_window;
    QPointer<LoadingDialog> m_dialog;
    std::unique_ptr<BoxWatcher> m_boxes;
    // Numbers the rows, which gives each its own folder: game1, game2 and so on.
    int m_runs = 0;
};

void TestGameLaunch::initTestCase()
{
    TaggedProcessTable::tagOwnEnvironment();
    QVERIFY(m_temp.isValid());
    m_standIns = std::make_unique<StandIns>(m_temp.filePath(QStringLiteral("state")));
    m_table = std::make_shared<TaggedProcessTable>();
}

void TestGameLaunch::init()
{
    // A fresh folder per row is needed because tests delete from it: gameFound() removes the
    // helper and clientMissing() the client.
    ++m_runs;
    m_gameDir = m_temp.filePath(QStringLiteral("game%1").arg(m_runs));
    QVERIFY(m_standIns->writeGameFolder(m_gameDir));
    m_standIns->clearNotes();
    QVERIFY(m_standIns->setGameMode(QStringLiteral("now")));
    m_table->reset();
    // gameOnThirdLook() leaves its hook in place. If it stayed, the second look of a later row
    // would release a game, and in gameNeverAppears() that would spoil the result.
    m_table->afterLook = nullptr;
    m_table->endDelayMs = 0;

    // Port 0 lets the system pick a free port, and closing the socket leaves a number on which
    // connections are refused. The number has to be read before close(), as serverPort() is 0
    // afterwards.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 closed = probe.serverPort();
    probe.close();

    m_settings = PlaySettings();
    m_settings.gameDir = m_gameDir;
    m_settings.serverArgument = QStringLiteral("play.vendramoria.test:7777");
    m_settings.modelCache.cacheDir = m_temp.filePath(QStringLiteral("cache"));
    m_settings.modelCache.archivePath = m_temp.filePath(QStringLiteral("models.7z"));
    m_settings.modelCache.baseUrl = QStringLiteral("https://127.0.0.1:%1/models").arg(closed);
    m_settings.processTable = m_table;
    // Short pauses keep gameNeverAppears() quick: its ten looks are over in a fraction of a
    // second.
    m_settings.queryPauseMs = 20;

    m_window = std::make_unique<QWidget>();
    m_boxes = std::make_unique<BoxWatcher>();
}

void TestGameLaunch::cleanup()
{
    m_boxes.reset();
    m_window.reset();
    // staleProcessesEndBeforeClient() sets 300 ms here. Left as it was, each of the three endings
    // below would first wait that long, about 900 ms in sum.
    m_table->endDelayMs = 0;
    for (const char* image : { "gta_sa.exe", "samp.exe", "Discord.exe" })
        m_table->endAll(QLatin1String(image));
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
}

// The defaults describe a verification that succeeded; the failing rows pass their own values. The
// wait processes events, which the timers and queued signals of the run depend on.
bool TestGameLaunch::launch(bool verified, VerificationFailure failure, LocalFault fault)
{
    // The play command has hidden the window and shown the dialog.
    m_window->hide();
    m_dialog = new LoadingDialog(m_window.get());
    m_dialog->show();
    auto* run = new GameLaunch(
        m_settings, std::make_shared<TransferEngine>(), m_dialog, m_window.get(), nullptr, m_window.get());
    bool ended = false;
    // Connected before the run gets its result, so an end signalled inside
    // onVerificationFinished() is not missed. qWaitFor() tests the flag before it waits and then
    // returns at once.
    connect(run, &GameLaunch::ended, this, [&ended] { ended = true; });
    run->onVerificationFinished(verified, failure, fault);
    return QTest::qWaitFor([&] { return ended; }, 30000);
}

// The client gets the server and an empty argument in the game folder; the
// presence helper starts only when Discord runs and the helper is there.
void TestGameLaunch::gameFound_data()
{
    QTest::addColumn<bool>("discord");
    QTest::addColumn<bool>("helper");
    QTest::addColumn<bool>("helperStarts");
    QTest::newRow("discord and helper") << true << true << true;
    QTest::newRow("discord, no helper") << true << false << false;
    QTest::newRow("no discord") << false << true << false;
}

void TestGameLaunch::gameFound()
{
    QFETCH(bool, discord);
    QFETCH(bool, helper);
    QFETCH(bool, helperStarts);
    if (discord)
        QVERIFY(m_standIns->startSleeper(QStringLiteral("Discord.exe")) > 0);
    if (!helper)
        QVERIFY(QFile::remove(m_gameDir + QStringLiteral("/VendraPresence.exe")));

    QVERIFY(launch());
    QVERIFY(m_boxes->boxes.isEmpty());
    QVERIFY(m_standIns->clientStarted());
    // The list opens with "2", matching the two arguments after it, so an empty argument that was
    // dropped on the way would show.
    QCOMPARE(m_standIns->clientArguments(),
        (QStringList { QStringLiteral("2"), QStringLiteral("play.vendramoria.test:7777"), QString() }));
    // The canonical form resolves symbolic links, which the path of a temporary folder may
    // contain.
    QCOMPARE(m_standIns->clientFolder(), QDir(m_gameDir).canonicalPath());
    // How many looks the game takes depends on how fast its process comes up, so just the lower
    // bound is fixed. Discord is looked for once, whatever the answer.
    QVERIFY(m_table->looks(QStringLiteral("gta_sa.exe")) >= 1);
    QCOMPARE(m_table->looks(QStringLiteral("Discord.exe")), 1);
    QVERIFY(!m_window->isVisible());
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(text("lblTitulo"), QStringLiteral("Entrando al servidor..."));
    QCOMPARE(text("lblEstado"), QStringLiteral("Lanzando cliente de SAMP..."));
    QCOMPARE(m_dialog->findChild<QProgressBar*>()->value(), 100);
    // The helper is a process of its own and may write its note after the launch has ended, so the
    // check is retried.
    if (helperStarts) {
        // Started without a folder of its own: it inherits the launcher's.
        QTRY_VERIFY(m_standIns->helperStarted());
        QCOMPARE(m_standIns->helperFolder(), QDir::current().canonicalPath());
    } else {
        // That something does not happen cannot be waited for; 200 ms give a helper started by
        // mistake the time to leave its note.
        QTest::qWait(200);
        QVERIFY(!m_standIns->helperStarted());
    }
}

// The game shows up on the third look: two pauses, then Discord at once.
void TestGameLaunch::gameOnThirdLook()
{
    QVERIFY(m_standIns->setGameMode(QStringLiteral("release")));
    // Long enough to measure: the pauses after the first and second look add up to at least 300
    // ms, which is checked below.
    m_settings.queryPauseMs = 150;
    // Raw pointers, because the hook is stored in the table itself: a captured shared_ptr would
    // make the table keep itself alive while the hook is set.
    TaggedProcessTable* table = m_table.get();
    StandIns* standIns = m_standIns.get();
    // Runs on the looking thread once the second look has already answered "not there". Blocking
    // here holds back the third look until the game is listed, so the count is 3 on slow machines
    // too. It polls find(), because calls to isRunning() are counted as looks.
    table->afterLook = [table, standIns](const QString& image, int look) {
        if (image != QLatin1String("gta_sa.exe") || look != 2)
            return;
        // Let the game start now, and be there for the next look.
        standIns->releaseGame();
        // The limit of 20 s is below the 30 s of launch(), so a game that does not come up leads
        // to a failed check and not to an endless loop.
        QElapsedTimer clock;
        clock.start();
        while (table->find(image).isEmpty() && clock.elapsed() < 20000)
            QThread::msleep(10);
    };

    QElapsedTimer clock;
    clock.start();
    QVERIFY(launch());
    QVERIFY(clock.elapsed() >= 2 * 150);
    QCOMPARE(m_table->looks(QStringLiteral("gta_sa.exe")), 3);
    QCOMPARE(m_table->looks(QStringLiteral("Discord.exe")), 1);
    QVERIFY(m_boxes->boxes.isEmpty());
    QVERIFY(!m_window->isVisible());
}

void TestGameLaunch::gameNeverAppears()
{
    QVERIFY(m_standIns->setGameMode(QStringLiteral("never")));
    QVERIFY(launch());
    QVERIFY(m_standIns->clientStarted());
    // The launch gives up after ten looks. The presence step follows a game that was found, so
    // Discord is not looked for here.
    QCOMPARE(m_table->looks(QStringLiteral("gta_sa.exe")), 10);
    QCOMPARE(m_table->looks(QStringLiteral("Discord.exe")), 0);
    QCOMPARE(m_boxes->boxes.size(), 1);
    const BoxWatcher::Box box = m_boxes->boxes.first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("No se pudo ejecutar GTA:SA"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.parent.data(), m_window.get());
    // This was recorded with the box and shows that the window was back by then; the isVisible()
    // check below tells just the state after the launch.
    QVERIFY(box.parentVisible);
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_dialog->isVisible());
}

// Without the client: the window comes back with the box over it, and the
// stop job has run all the same.
void TestGameLaunch::clientMissing()
{
    QVERIFY(QFile::remove(m_gameDir + QStringLiteral("/samp.exe")));
    QVERIFY(launch());
    QCOMPARE(m_boxes->boxes.size(), 1);
    const BoxWatcher::Box box = m_boxes->boxes.first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("No se encontró samp.exe"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.parent.data(), m_window.get());
    QVERIFY(box.parentVisible);
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_dialog->isVisible());
    // Without a client there is no game to wait for, so the launch ends before the first look.
    QCOMPARE(m_table->looks(QStringLiteral("gta_sa.exe")), 0);
    // The launch may end before the stop job is through, so the list is awaited. It also fixes the
    // order: the game first, then the client.
    QTRY_COMPARE(m_table->ended(), (QStringList { QStringLiteral("gta_sa.exe"), QStringLiteral("samp.exe") }));
}

// A game and a client left over from an earlier session are gone before the
// new client starts, and the new game is left alone.
void TestGameLaunch::staleProcessesEndBeforeClient()
{
    const qint64 staleGame = m_standIns->startSleeper(QStringLiteral("gta_sa.exe"));
    const qint64 staleClient = m_standIns->startSleeper(QStringLiteral("samp.exe"));
    QVERIFY(staleGame > 0 && staleClient > 0);
    // These are the pids that staleAliveAtClientStart() reports on, so they must be handed over
    // before the launch starts the client.
    QVERIFY(m_standIns->setStalePids({ staleGame, staleClient }));
    // Waits until the table lists the old game under its image name; otherwise the stop job might
    // find nothing to end.
    QTRY_COMPARE(m_table->find(QStringLiteral("gta_sa.exe")), QList<qint64> { staleGame });
    // Slow enough that a client started alongside the stop job would see them.
    m_table->endDelayMs = 300;

    QVERIFY(launch());
    QVERIFY(m_standIns->clientStarted());
    QCOMPARE(m_standIns->staleAliveAtClientStart(), QStringList());
    QCOMPARE(m_table->ended(), (QStringList { QStringLiteral("gta_sa.exe"), QStringLiteral("samp.exe") }));
    QVERIFY(m_boxes->boxes.isEmpty());
    // One game is left and it has another pid than the old one: it was started after the stop job
    // and was not ended by it.
    const QList<qint64> games = m_table->find(QStringLiteral("gta_sa.exe"));
    QCOMPARE(games.size(), 1);
    QVERIFY(games.first() != staleGame);
    QVERIFY(m_table->find(QStringLiteral("samp.exe")).isEmpty());
}

// The box says which side failed: a server fault never sends the player to
// check his own connection, nor a full disk or a locked file.
void TestGameLaunch::verificationFailed_data()
{
    // The rows with LocalFiles carry a fault, and it picks between the two texts about the disk;
    // the other rows pass None. Texts are compared whole, so a row that gets another row's text
    // fails.
    QTest::addColumn<VerificationFailure>("failure");
    QTest::addColumn<LocalFault>("fault");
    QTest::addColumn<QString>("text");
    QTest::newRow("no server answered")
        << VerificationFailure::NoAnswer << LocalFault::None
        << QStringLiteral("No se pudo contactar con el servidor de Vendramoria para verificar los archivos del juego. "
                          "Si tu conexión a Internet funciona, el servidor no está disponible: inténtalo de nuevo más "
                          "tarde.");
    QTest::newRow("the server's files are at fault")
        << VerificationFailure::ServerFiles << LocalFault::None
        << QStringLiteral("El servidor de Vendramoria envió archivos del juego que no se pueden usar. No es un "
                          "problema de tu equipo: inténtalo de nuevo más tarde y, si sigue ocurriendo, avisa al "
                          "equipo de Vendramoria.");
    QTest::newRow("disk full")
        << VerificationFailure::LocalFiles << LocalFault::NoRoom
        << QStringLiteral("No hay espacio suficiente en el disco para los archivos del juego. Libera espacio e "
                          "inténtalo de nuevo.");
    QTest::newRow("write refused")
        << VerificationFailure::LocalFiles << LocalFault::WriteFailed
        << QStringLiteral("No se pudieron escribir los archivos del juego en el disco. Cierra los programas que los "
                          "estén usando e inténtalo de nuevo.");
    QTest::newRow("side unknown")
        << VerificationFailure::Other << LocalFault::None
        << QStringLiteral("No se pudieron verificar los archivos del juego. Inténtalo de nuevo más tarde.");
}

void TestGameLaunch::verificationFailed()
{
    QFETCH(VerificationFailure, failure);
    QFETCH(LocalFault, fault);
    QFETCH(QString, text);
    QVERIFY(launch(false, failure, fault));
    QCOMPARE(m_boxes->boxes.size(), 1);
    const BoxWatcher::Box box = m_boxes->boxes.first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.parent.data(), m_window.get());
    QVERIFY(box.parentVisible);
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_dialog->isVisible());
    // A failed verification ends the launch before the stop job, so neither a client is started
    // nor a running game ended.
    QVERIFY(!m_standIns->clientStarted());
    QVERIFY(m_table->ended().isEmpty());
}

// Creates the QApplication that the widgets need and runs the slots in the order of their
// declaration. The moc output is included below because the Q_OBJECT class is defined in a source
// file.
QTEST_MAIN(TestGameLaunch)
#include "tst_gamelaunch.moc"
