#include "gamefiles/updater.h"
#include "mainwindow/gamelaunch.h"
#include "mainwindow/loadingdialog.h"
#include "mainwindow/mainwindow.h"
#include "platform/builtinvalues.h"
#include "platform/filelock.h"
#include "platform/sampsettings.h"
#include "tests/mainwindow/boxwatcher.h"
#include "tests/mainwindow/standins.h"
#include "tests/mainwindow/taggedprocesstable.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"
#include "tests/support/userfolders.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Copies a folder, keeping the stand-ins runnable (QFile::copy keeps permissions).
bool copyFolder(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(source);
        QDir().mkpath(QFileInfo(target).absolutePath());
        if (!QFile::copy(source, target))
            return false;
    }
    return true;
}

// The file manifest of a folder, as the update server publishes it.
QByteArray manifestOf(const QString& dir, const QString& baseUrl)
{
    QStringList paths;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(dir).relativeFilePath(it.next());
    paths.sort();
    QJsonArray files;
    for (const QString& path : paths) {
        const QByteArray data = readFile(dir + QLatin1Char('/') + path);
        files.append(QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("size"), data.size() },
            { QStringLiteral("hash"),
                QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex()) } });
    }
    return QJsonDocument(QJsonObject { { QStringLiteral("baseUrl"), baseUrl }, { QStringLiteral("files"), files } })
        .toJson();
}

} // namespace

// The play button's whole road on a real main window: name check, the
// client's settings, verification against nginx, the model cache with 7-Zip,
// the launch of stand-in programs seen through the real process table.
class TestPlayRoad : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void verificationBar_data();
    void verificationBar();
    void names_data();
    void names();
    void wholeRoad();
    void closeFromTrayWhileModelJobRuns();
    void windowGoesWhileModelJobReports();
    void dialogClosedDuringHungVerification();
    void waitsForTheFolderThenGivesUp();

private:
    LoadingDialog* dialogOf(MainWindow& window) const { return window.findChild<LoadingDialog*>(); }
    void press(MainWindow& window, const QString& name)
    {
        window.findChild<QLineEdit*>(QStringLiteral("txtUsuario"))->setText(name);
        window.findChild<QPushButton*>(QStringLiteral("btnPlay"))->click();
    }
    static QAction* trayAction(MainWindow& window, const QString& text);

    QTemporaryDir m_temp;
    QString m_template, m_www, m_gameDir;
    std::unique_ptr<NginxServer> m_server;
    std::unique_ptr<StandIns> m_standIns;
    std::shared_ptr<TaggedProcessTable> m_table;
    PlaySettings m_settings;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<BoxWatcher> m_boxes;
    int m_runs = 0;
};

void TestPlayRoad::initTestCase()
{
    QVERIFY2(TestCa::ensure(), qPrintable(TestCa::errorText()));
    QVERIFY(TestCa::trustInProcess());
    TaggedProcessTable::tagOwnEnvironment();
    QVERIFY(m_temp.isValid());
    m_table = std::make_shared<TaggedProcessTable>();
    m_standIns = std::make_unique<StandIns>(m_temp.filePath(QStringLiteral("state")));

    // Ten game files: the three programs and seven data files.
    m_template = m_temp.filePath(QStringLiteral("template"));
    QVERIFY(m_standIns->writeGameFolder(m_template));
    for (int i = 1; i <= 7; ++i)
        QVERIFY(writeFile(m_template + QStringLiteral("/data/file%1.dat").arg(i), QByteArray(1000 * i, char('a' + i))));

    m_www = m_temp.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(m_www));
    m_server = std::make_unique<NginxServer>(m_www);
    QVERIFY2(m_server->start(), qPrintable(m_server->errorText()));

    QVERIFY(copyFolder(m_template, m_www + QStringLiteral("/files")));
    QVERIFY(writeFile(m_www + QStringLiteral("/manifest.json"),
        manifestOf(m_template, m_server->baseUrl() + QStringLiteral("/files/"))));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/manifest.json")));

    const QString models = m_www + QStringLiteral("/models");
    QVERIFY(writeFile(m_temp.filePath(QStringLiteral("models/veh/car.dff")), QByteArray(30000, 'm')));
    QVERIFY(writeFile(m_temp.filePath(QStringLiteral("models/skins.txt")), "skins"));
    QVERIFY(QDir().mkpath(models));
    QVERIFY(make7zArchive(m_temp.filePath(QStringLiteral("models")), models + QStringLiteral("/models.7z")));
    QVERIFY(signServedFile(models + QStringLiteral("/models.7z"), QStringLiteral("models/models.7z")));
    QVERIFY(QFile::copy(QStringLiteral("/usr/bin/7zz"), models + QStringLiteral("/7z.exe")));
    QVERIFY(writeFile(models + QStringLiteral("/7z.dll"), "library"));
    QVERIFY(signServedFile(models + QStringLiteral("/7z.exe"), QStringLiteral("models/7z.exe")));
    QVERIFY(signServedFile(models + QStringLiteral("/7z.dll"), QStringLiteral("models/7z.dll")));
}

void TestPlayRoad::init()
{
    openSampSettings(SampSettingsLocation())->clear();
    m_gameDir = m_temp.filePath(QStringLiteral("game%1").arg(++m_runs));
    QVERIFY(copyFolder(m_template, m_gameDir));
    m_standIns->clearNotes();
    QVERIFY(m_standIns->setGameMode(QStringLiteral("now")));
    m_table->reset();
    m_table->endDelayMs = 0;

    m_settings = PlaySettings();
    m_settings.gameDir = m_gameDir;
    m_settings.manifestUrl = m_server->baseUrl() + QStringLiteral("/manifest.json");
    m_settings.updater.updateServerBaseUrl = m_server->baseUrl();
    m_settings.updater.trustedKeys = QStringList { devPublicKey() };
    m_settings.serverArgument = QStringLiteral("127.0.0.1:7777");
    m_settings.sampSettings = SampSettingsLocation();
    m_settings.modelCache = ModelCacheSettings::builtIn();
    m_settings.modelCache.archivePath = m_temp.filePath(QStringLiteral("models%1.7z").arg(m_runs));
    m_settings.modelCache.baseUrl = m_server->baseUrl() + QStringLiteral("/models");
    m_settings.modelCache.trustedKeys = QStringList { devPublicKey() };
    m_settings.queryPauseMs = 20;

    m_window = std::make_unique<MainWindow>(forwardingTo(m_table.get()), nullptr);
    m_window->setPlaySettings(m_settings);
    m_window->show();
    m_boxes = std::make_unique<BoxWatcher>();
}

void TestPlayRoad::cleanup()
{
    m_boxes.reset();
    m_window.reset();
    for (const char* image : { "gta_sa.exe", "samp.exe", "Discord.exe" })
        m_table->endAll(QLatin1String(image));
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    QDir(ModelCacheDir()).removeRecursively();
}

QAction* TestPlayRoad::trayAction(MainWindow& window, const QString& text)
{
    const auto* tray = window.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
    const auto actions = tray && tray->contextMenu() ? tray->contextMenu()->actions() : QList<QAction*>();
    for (QAction* action : actions) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

void TestPlayRoad::verificationBar_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("bar");
    QTest::newRow("7 of 10") << 7 << 10 << 21;
    QTest::newRow("0 of 0") << 0 << 0 << 0;
    QTest::newRow("10 of 10") << 10 << 10 << 30;
    QTest::newRow("1 of 3, percent truncated first") << 1 << 3 << 9;
    QTest::newRow("1 of 1000") << 1 << 1000 << 0;
}

void TestPlayRoad::verificationBar()
{
    QFETCH(int, current);
    QFETCH(int, total);
    QFETCH(int, bar);
    QCOMPARE(GameLaunch::verificationProgress(current, total), bar);
}

// Refused names get their box and change nothing. Accepted ones are written
// for the client and start a run; here the manifest is missing, so the run
// ends with the verification error and the window back.
void TestPlayRoad::names_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    const QString format = QStringLiteral("El nombre debe tener formato: Nombre_Apellido.\n\nEjemplo: Juan_Perez");
    const QString empty = QStringLiteral("No ingresaste un Nombre_Apellido.");
    const QString error = QStringLiteral("Error");
    const QString info = QStringLiteral("Información");
    QTest::newRow("spaces around") << "  Juan_Perez  " << QString() << QString();
    QTest::newRow("shortest") << "J_P" << QString() << QString();
    QTest::newRow("three parts") << "Juan_Perez_Lopez" << error << format;
    QTest::newRow("lower case") << "juan_perez" << error << format;
    QTest::newRow("one part") << "Juan" << error << format;
    QTest::newRow("empty surname") << "Juan_" << error << format;
    QTest::newRow("accent") << "Juan_Pérez" << error << format;
    QTest::newRow("inner space") << "Juan _Perez" << error << format;
    QTest::newRow("spaces only") << "   " << info << empty;
    QTest::newRow("nothing") << "" << info << empty;
}

void TestPlayRoad::names()
{
    QFETCH(QString, typed);
    QFETCH(QString, title);
    QFETCH(QString, text);
    m_settings.manifestUrl = m_server->baseUrl() + QStringLiteral("/missing.json");
    m_window->setPlaySettings(m_settings);

    press(*m_window, typed);

    const std::unique_ptr<QSettings> samp = openSampSettings(SampSettingsLocation());
    if (!title.isEmpty()) {
        QCOMPARE(m_boxes->boxes.size(), 1);
        QCOMPARE(m_boxes->boxes.first().title, title);
        QCOMPARE(m_boxes->boxes.first().text, text);
        QCOMPARE(m_boxes->boxes.first().icon,
            title == QLatin1String("Error") ? QMessageBox::Critical : QMessageBox::Information);
        QCOMPARE(m_boxes->boxes.first().parent.data(), m_window.get());
        QVERIFY(m_window->isVisible());
        QCOMPARE(dialogOf(*m_window), nullptr);
        QVERIFY(samp->allKeys().isEmpty());
        return;
    }

    // The run has started: window hidden, dialog up, the client's settings written.
    QVERIFY(!m_window->isVisible());
    LoadingDialog* dialog = dialogOf(*m_window);
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(
        dialog->findChild<QLabel*>(QStringLiteral("lblEstado"))->text(), QStringLiteral("Verificando archivos..."));
    samp->sync();
    QCOMPARE(samp->value(QStringLiteral("PlayerName")).toString(), typed.trimmed());
    QCOMPARE(samp->value(QStringLiteral("gta_sa_exe")).toString(),
        QDir::toNativeSeparators(m_gameDir + QStringLiteral("/gta_sa.exe")));

    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 1, 30000);
    const BoxWatcher::Box box = m_boxes->boxes.first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    // The manifest is missing on the server: its fault, not the player's connection.
    QCOMPARE(box.text, GameLaunch::verificationFailedText(VerificationFailure::ServerFiles));
    QCOMPARE(box.parent.data(), m_window.get());
    QVERIFY(box.parentVisible);
    QVERIFY(m_window->isVisible());
    // The run's objects are released.
    QTRY_COMPARE(dialogOf(*m_window), nullptr);
    QTRY_COMPARE(m_window->findChild<Updater*>(), nullptr);
    QTRY_COMPARE(m_window->findChild<GameLaunch*>(), nullptr);
    QVERIFY(!m_standIns->clientStarted());
}

// One press: a data file repaired, the bar through verification (ten files:
// 3 to 30) and the model cache, the archive extracted into the client's cache
// folder, the client started, the game found, the presence helper started
// since Discord runs, the launcher left in the notification area.
void TestPlayRoad::wholeRoad()
{
    QVERIFY(m_standIns->startSleeper(QStringLiteral("Discord.exe")) > 0);
    QVERIFY(QFile::remove(m_gameDir + QStringLiteral("/data/file4.dat")));

    press(*m_window, QStringLiteral("Ana_Gomez"));
    LoadingDialog* dialog = dialogOf(*m_window);
    QVERIFY(dialog);
    QList<int> bar;
    connect(dialog->findChild<QProgressBar*>(), &QProgressBar::valueChanged, this, [&bar](int v) { bar << v; });

    QTRY_VERIFY_WITH_TIMEOUT(dialogOf(*m_window) == nullptr, 60000);
    QCOMPARE(m_boxes->boxes.size(), 0);
    QVERIFY(!m_window->isVisible());
    QCOMPARE(m_window->findChild<Updater*>(), nullptr);

    QCOMPARE(bar.mid(0, 10), (QList<int> { 3, 6, 9, 12, 15, 18, 21, 24, 27, 30 }));
    QVERIFY(bar.contains(35) && bar.contains(70) && bar.contains(95));
    QCOMPARE(bar.last(), 100);
    QVERIFY(std::is_sorted(bar.begin(), bar.end()));

    QCOMPARE(readFile(m_gameDir + QStringLiteral("/data/file4.dat")), QByteArray(4000, 'e'));
    QCOMPARE(readFile(ModelCacheDir() + QStringLiteral("/veh/car.dff")), QByteArray(30000, 'm'));
    QVERIFY(!QFile::exists(m_gameDir + QStringLiteral("/7z.exe")));
    QCOMPARE(m_standIns->clientArguments(),
        (QStringList { QStringLiteral("2"), QStringLiteral("127.0.0.1:7777"), QString() }));
    QCOMPARE(m_table->find(QStringLiteral("gta_sa.exe")).size(), 1);
    QTRY_VERIFY(m_standIns->helperStarted());
    QCOMPARE(openSampSettings(SampSettingsLocation())->value(QStringLiteral("PlayerName")).toString(),
        QStringLiteral("Ana_Gomez"));
}

// "Cerrar Vendramoria" while the model archive is still coming: the window,
// and with it the dialog, go while the job runs. The job stops, reports
// nothing to the destroyed dialog, and the launcher ends cleanly.
void TestPlayRoad::closeFromTrayWhileModelJobRuns()
{
    ScriptedHttpServer stalled;
    QVERIFY(stalled.start());
    const QString signedArchive = m_temp.filePath(QStringLiteral("stalled/models.7z"));
    QVERIFY(writeFile(signedArchive, QByteArray(200000, 'z')));
    QVERIFY(signServedFile(signedArchive, QStringLiteral("models/models.7z")));
    ScriptedResponse archive = ScriptedResponse::ok(readFile(signedArchive));
    archive.stallAfterBytes = 100000;
    stalled.setRoute(QStringLiteral("/models/models.7z"), archive);
    stalled.setRoute(QStringLiteral("/models/models.7z.minisig"),
        ScriptedResponse::ok(readFile(signedArchive + QStringLiteral(".minisig"))));
    m_settings.modelCache.baseUrl = stalled.baseUrl() + QStringLiteral("/models");
    m_settings.modelCache.stallTimeoutMs = 120000;
    m_window->setPlaySettings(m_settings);

    press(*m_window, QStringLiteral("Ana_Gomez"));
    // Verified, and the job is inside the archive's download.
    QTRY_COMPARE_WITH_TIMEOUT(stalled.requestCount(QStringLiteral("/models/models.7z")), 1, 30000);
    QVERIFY(dialogOf(*m_window));

    QAction* close = trayAction(*m_window, QStringLiteral("Cerrar Vendramoria"));
    QVERIFY(close);
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-1); });
    guard.start(20000);
    QTimer::singleShot(0, close, &QAction::trigger);
    QCOMPARE(QCoreApplication::exec(), 0);
    m_window.reset();

    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QTRY_COMPARE(stalled.openConnections(), 0);
    QCoreApplication::processEvents();
    QVERIFY(!m_standIns->clientStarted());
    QVERIFY(!QFile::exists(m_settings.modelCache.archivePath));
}

// The window, and with it the dialog, destroyed while the archive streams in
// and the job reports progress all the time: what it posts from then on is
// dropped, and the job stops.
void TestPlayRoad::windowGoesWhileModelJobReports()
{
    const QString slowRoot = m_temp.filePath(QStringLiteral("slow%1").arg(m_runs));
    QByteArray archive(600000, Qt::Uninitialized);
    for (int i = 0; i < archive.size(); ++i)
        archive[i] = char((i * 31 + i / 997) & 0xff);
    QVERIFY(writeFile(slowRoot + QStringLiteral("/models/models.7z"), archive));
    // Signed, so that the job is still downloading when the window goes.
    QVERIFY(signServedFile(slowRoot + QStringLiteral("/models/models.7z"), QStringLiteral("models/models.7z")));
    NginxServer::Options slow;
    slow.limitRateBytesPerSecond = 100000;
    NginxServer server(slowRoot, slow);
    QVERIFY2(server.start(), qPrintable(server.errorText()));
    m_settings.modelCache.baseUrl = server.baseUrl() + QStringLiteral("/models");
    m_window->setPlaySettings(m_settings);

    press(*m_window, QStringLiteral("Ana_Gomez"));
    QPointer<QProgressBar> bar = dialogOf(*m_window)->findChild<QProgressBar*>();
    QTRY_VERIFY_WITH_TIMEOUT(bar && bar->value() > 36, 30000);
    m_window.reset();
    QVERIFY(bar.isNull());

    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QCoreApplication::processEvents(); // with ASan, a report reaching the destroyed dialog shows here
    QVERIFY(!m_standIns->clientStarted());
    QVERIFY(!QFile::exists(m_settings.modelCache.archivePath));
}

// The manifest's server accepts and never answers: the player closes the
// loading dialog (Escape) and gets the main window back at once, without an
// error box; the verification's transfers are stopped.
void TestPlayRoad::dialogClosedDuringHungVerification()
{
    ScriptedHttpServer hung;
    QVERIFY(hung.start());
    ScriptedResponse silent;
    silent.noResponse = true;
    hung.setRoute(QStringLiteral("/manifest.json"), silent);
    hung.setRoute(QStringLiteral("/manifest.json.minisig"), silent);
    m_settings.manifestUrl = hung.baseUrl() + QStringLiteral("/manifest.json");
    m_window->setPlaySettings(m_settings);

    press(*m_window, QStringLiteral("Ana_Gomez"));
    // The signature is asked for first, and hangs.
    QTRY_COMPARE_WITH_TIMEOUT(hung.requestCount(QStringLiteral("/manifest.json.minisig")), 1, 30000);
    LoadingDialog* dialog = dialogOf(*m_window);
    QVERIFY(dialog && dialog->isVisible());
    QVERIFY(!m_window->isVisible());

    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(m_window->isVisible());
    QTRY_VERIFY(dialogOf(*m_window) == nullptr);
    QTRY_COMPARE(m_window->findChild<Updater*>(), nullptr);
    QTRY_COMPARE(hung.openConnections(), 0);
    QTest::qWait(500); // nothing of the play follows
    QCOMPARE(m_boxes->boxes.size(), 0);
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_standIns->clientStarted());
}

// Another run holds the game folder: the dialog says so, and after the limit
// the player is told in a box that names the cause, not the connection.
void TestPlayRoad::waitsForTheFolderThenGivesUp()
{
    FileLock other(m_gameDir + QLatin1Char('/') + GameFolderLock::fileName());
    QString error;
    QCOMPARE(other.tryLock(&error), FileLock::Result::Locked);
    m_settings.updater.folderWaitLimitMs = 1500;
    m_window->setPlaySettings(m_settings);

    press(*m_window, QStringLiteral("Ana_Gomez"));
    LoadingDialog* dialog = dialogOf(*m_window);
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->findChild<QLabel*>(QStringLiteral("lblEstado"))->text(),
        QStringLiteral("Esperando a otra verificación en curso..."));
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 1, 10000);
    QVERIFY2(m_boxes->boxes.first().text.contains(QStringLiteral("sigue usando la carpeta del juego")),
        qPrintable(m_boxes->boxes.first().text));
    QVERIFY(!m_boxes->boxes.first().text.contains(QStringLiteral("conexión")));
    QTRY_VERIFY(dialogOf(*m_window) == nullptr);
    QVERIFY(m_window->isVisible());
    QVERIFY(!m_standIns->clientStarted());
}

int main(int argc, char* argv[])
{
    // The client's settings, the documents folder (model cache) and the
    // built-in values stay inside this test.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    isolateLauncher(home.path());
    QApplication app(argc, argv);
    TestPlayRoad test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_playroad.moc"
