/*
 * Drives the launcher's main window through its own widgets, found by object name, with clicks,
 * mouse events sent by hand and signals emitted on its tray icon and status query. main() moves
 * settings, folders and servers into a temporary folder before the application object exists, and
 * initTestCase() notes the client's real settings so that the last test can show they did not
 * change. The two tests that close the launcher run the application's event loop through
 * execAround() and give the window a ChildProcessTable, which records what it is asked to end.
 */
#include "mainwindow/mainwindow.h"
#include "platform/builtinvalues.h"
#include "platform/processtable.h"
#include "platform/sampsettings.h"
#include "status/sampstatus.h"
#include "tests/support/userfolders.h"

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The processes this test started, found by their image names: ending every
// "gta_sa.exe" of the user would hit other tests running alongside.
class ChildProcessTable final : public ProcessTable {
public:
    // The list and the processes stay with the test and must outlive the table. The window makes
    // its tables through a factory, so several of them may write to the same list.
    ChildProcessTable(QStringList* ended, QList<QProcess*> children)
        : m_ended(ended)
        , m_children(std::move(children))
    {
    }

    bool isRunning(const QString& imageName) override { return !ours(imageName).isEmpty(); }

    // The name is noted even if no process matches, so a test sees each request and its order.
    // kill() does not wait for the end; the test does that itself.
    void endAll(const QString& imageName) override
    {
        m_ended->append(imageName);
        for (QProcess* process : ours(imageName))
            process->kill();
    }

private:
    // Compares just the file name of the program, as the children are started by full path from a
    // temporary folder. QProcess updates its state in the event loop or in a waitFor call, so a
    // process killed a moment ago may still be listed.
    QList<QProcess*> ours(const QString& imageName) const
    {
        QList<QProcess*> found;
        for (QProcess* process : m_children) {
            if (process->state() == QProcess::Running && QFileInfo(process->program()).fileName() == imageName)
                found << process;
        }
        return found;
    }

    QStringList* m_ended;
    QList<QProcess*> m_children;
};

// Receives what the window hands to the desktop's URL handler.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // setUrlHandler() gets this method by its name "open", so it has to remain a slot that takes
    // one QUrl.
    void open(const QUrl& url) { urls << url; }
};

// Runs the application's event loop, starting with action; returns the loop's
// exit code, or -1 when nothing ended it within 20 s.
int execAround(const std::function<void()>& action)
{
    // The zero timer fires once the loop is running. Called directly, an action that quits would
    // come before exec() and have no effect.
    QTimer::singleShot(0, qApp, action);
    // Lives on the stack, so it stops when the function returns and cannot end a later loop. Its
    // -1 differs from the 0 of a normal quit.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-1); });
    guard.start(20000);
    return QCoreApplication::exec();
}

// Delivers the event straight to the target before it returns. The three positions come from one
// local point, so the global one follows the window when it has moved. As Qt expects, held is the
// state after the event: a left press passes LeftButton twice, a move passes NoButton with the
// buttons still down.
void sendMouse(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(
        type, local, target->mapTo(target->window(), local), target->mapToGlobal(local), button, held, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void imagesAreCompiledIn_data();
    void imagesAreCompiledIn();
    void playerNameFromClientSettings_data();
    void playerNameFromClientSettings();
    void statusLabel_data();
    void statusLabel();
    void dragWithLeftButton();
    void restore_data();
    void restore();
    void linksOpenTheirPages_data();
    void linksOpenTheirPages();
    void versionButtonShowsLauncherVersion();
    void closeFromTrayEndsGameThenQuits();
    void closeButtonQuitsWithoutEndingGame();
    // Has to stay the last slot: QtTest runs them in this order, and it judges what the ones
    // before it did.
    void clientsOwnSettingsUntouched();

private:
    static QVariantMap settingsAt(const QString& location);
    QVariantMap m_clientSettingsAtStart;
    template <typename T> static T* child(QWidget& window, const char* name)
    {
        return window.findChild<T*>(QLatin1String(name));
    }
    static QAction* trayAction(MainWindow& window, const QString& text);
};

// Goes by the visible text, so a renamed entry gives null, just as a window without tray icon or
// menu does.
QAction* TestMainWindow::trayAction(MainWindow& window, const QString& text)
{
    const auto* tray = window.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
    if (!tray || !tray->contextMenu())
        return nullptr;
    for (QAction* action : tray->contextMenu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Copies the entries into a map, so two states can be compared with == after the settings object
// is gone.
QVariantMap TestMainWindow::settingsAt(const QString& location)
{
    QVariantMap values;
    const std::unique_ptr<QSettings> settings = openSampSettings(location);
    for (const QString& key : settings->allKeys())
        values.insert(key, settings->value(key));
    return values;
}

void TestMainWindow::initTestCase()
{
    // When this check fails QtTest runs none of the tests. That matters because cleanup() clears
    // the store at SampSettingsLocation(), which would then be the player's own.
    QVERIFY(SampSettingsLocation() != defaultSampSettingsLocation());
    // Taken before the first window is made, so it holds the state that no test has touched.
    m_clientSettingsAtStart = settingsAt(defaultSampSettingsLocation());
}

void TestMainWindow::cleanup()
{
    // Keeps a name stored by one row from reaching the next. The temporary settings object is
    // destroyed at the end of the statement, which writes the change out.
    openSampSettings(SampSettingsLocation())->clear();
}

void TestMainWindow::imagesAreCompiledIn_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    // One number gives both sides: 64 means 64 by 64 pixels. The large logo is not square and gets
    // a row of its own.
    const QList<QPair<const char*, int>> squares = {
        { ":/web.png", 64 },
        { ":/discord.png", 48 },
        { ":/instagram.png", 48 },
        { ":/facebook.png", 48 },
        { ":/youtube.png", 500 },
        { ":/tiktok.png", 48 },
        { ":/minimize.png", 256 },
        { ":/close.png", 256 },
        { ":/notifi.png", 48 },
        { ":/iconoU.png", 64 },
        { ":/user.png", 25 },
        { ":/pingG.png", 30 },
        { ":/pingR.png", 30 },
        { ":/status.png", 64 },
        { ":/config.png", 50 },
    };
    QTest::newRow(":/logolarge.png") << QStringLiteral(":/logolarge.png") << QSize(169, 55);
    for (const auto& square : squares)
        QTest::newRow(square.first) << QString::fromLatin1(square.first) << QSize(square.second, square.second);
}

void TestMainWindow::imagesAreCompiledIn()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    MainWindow window; // registers the images
    // An image that is not compiled in loads as a null QImage of size 0 by 0, so a missing one
    // fails here as well as one of the wrong size.
    QCOMPARE(QImage(path).size(), size);
}

void TestMainWindow::playerNameFromClientSettings_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    // An invalid QVariant stands for "nothing stored" and is skipped by the test.
    // QVariant(QString()) is valid, so that row does store an entry, with an empty value. Both
    // must show an empty field, but just the second leaves a key behind.
    QTest::newRow("name") << QVariant(QStringLiteral("Juan_Perez")) << QStringLiteral("Juan_Perez");
    QTest::newRow("no value") << QVariant() << QString();
    QTest::newRow("empty value") << QVariant(QString()) << QString();
}

void TestMainWindow::playerNameFromClientSettings()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    if (stored.isValid())
        openSampSettings(SampSettingsLocation())->setValue(QStringLiteral("PlayerName"), stored);

    MainWindow window;
    auto* name = child<QLineEdit>(window, "txtUsuario");
    QCOMPARE(name->text(), shown);
    QCOMPARE(name->placeholderText(), QStringLiteral("Nombre_Apellido"));
    // Reading leaves the client's settings as they were.
    QCOMPARE(openSampSettings(SampSettingsLocation())->allKeys().isEmpty(), !stored.isValid());
}

void TestMainWindow::statusLabel_data()
{
    QTest::addColumn<QString>("ping");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("text");
    const QString white = QStringLiteral("#FFFFFF");
    const QString green = QStringLiteral("#18FA50");
    const QString off = QStringLiteral("Servidor apagado");
    // White needs both halves of the offline pair, "-" and the exact text. The later rows break
    // one half each: a ping of "48 ms" with the offline text gives green, and so does "-" with a
    // small first letter, as case counts.
    QTest::newRow("offline pair") << "-" << off << white << off;
    QTest::newRow("online") << "48 ms"
                            << "12 en linea" << green << "12 en linea";
    QTest::newRow("no ping, other status") << "-"
                                           << "12 en linea" << green << "12 en linea";
    QTest::newRow("offline text with a ping") << "48 ms" << off << green << off;
    QTest::newRow("offline text, other case") << "-"
                                              << "servidor apagado" << green << "servidor apagado";
}

void TestMainWindow::statusLabel()
{
    QFETCH(QString, ping);
    QFETCH(QString, status);
    QFETCH(QString, colour);
    QFETCH(QString, text);
    MainWindow window;
    auto* players = child<QLabel>(window, "lblPlayers");
    QCOMPARE(players->text(), QStringLiteral("Servidor apagado"));

    // The signal is emitted on the window's own query object, so no server has to answer, and the
    // label is checked straight after.
    auto* query = window.findChild<SampStatus*>();
    QVERIFY(query);
    // An earlier report of the other kind must be replaced whole.
    emit query->statusUpdated(QStringLiteral("1 ms"), QStringLiteral("99 en linea"));
    // The two reports before the row's own are one online and one offline, so the label has
    // already been through both colours when the row's values arrive.
    emit query->statusUpdated(QStringLiteral("-"), QStringLiteral("Servidor apagado"));
    emit query->statusUpdated(ping, status);
    QCOMPARE(players->text(), text);
    QCOMPARE(players->styleSheet(), QStringLiteral("font: bold 10pt 'Segoe UI'; color: %1;").arg(colour));
}

void TestMainWindow::dragWithLeftButton()
{
    MainWindow window;
    window.move(100, 100);
    window.show();
    // The start position is read after the window is on the screen, since the window manager may
    // shift it while showing it.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QPoint start = window.pos();
    auto* logo = child<QLabel>(window, "guiLogoLarge");
    const QPoint grip(20, 10);

    // A left press on the logo reaches the window and drags it along.
    sendMouse(logo, QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
    sendMouse(logo, QEvent::MouseMove, grip + QPoint(60, 30), Qt::NoButton, Qt::LeftButton);
    // Retried, because the window system may apply a move with some delay.
    QTRY_COMPARE(window.pos(), start + QPoint(60, 30));
    // Releasing the right button ends the drag although the left is held.
    sendMouse(&window, QEvent::MouseButtonRelease, window.mapFromGlobal(logo->mapToGlobal(grip)), Qt::RightButton,
        Qt::LeftButton);
    // The window has already moved by (60, 30), and sendMouse() computes the global point from
    // there. A drag still in progress would therefore take it on to start + (100, 70).
    sendMouse(logo, QEvent::MouseMove, grip + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
    // Gives an unwanted move 50 ms to arrive before the position is compared.
    QTest::qWait(50);
    QCOMPARE(window.pos(), start + QPoint(60, 30));

    // A right press followed by a move leaves the window where it is.
    sendMouse(logo, QEvent::MouseButtonPress, grip, Qt::RightButton, Qt::RightButton);
    sendMouse(logo, QEvent::MouseMove, grip + QPoint(25, 25), Qt::NoButton, Qt::RightButton);
    sendMouse(logo, QEvent::MouseButtonRelease, grip + QPoint(25, 25), Qt::RightButton, Qt::NoButton);
    QTest::qWait(50);
    QCOMPARE(window.pos(), start + QPoint(60, 30));

    // The name field keeps its presses: no drag starts there.
    auto* name = child<QLineEdit>(window, "txtUsuario");
    sendMouse(name, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
    // Sent to the window itself, with the left button still down. It would start moving if the
    // press in the name field had been taken for the beginning of a drag.
    sendMouse(&window, QEvent::MouseMove, QPoint(300, 300), Qt::NoButton, Qt::LeftButton);
    QTest::qWait(50);
    QCOMPARE(window.pos(), start + QPoint(60, 30));
}

void TestMainWindow::restore_data()
{
    QTest::addColumn<bool>("minimised");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("restored");
    // Two starting states by four ways of asking give eight rows. A context click is for the menu,
    // so it is the one that must leave the window as it was.
    for (const bool minimised : { false, true }) {
        const char* state = minimised ? "minimised" : "hidden";
        QTest::addRow("%s, single click", state) << minimised << "trigger" << true;
        QTest::addRow("%s, double click", state) << minimised << "double" << true;
        QTest::addRow("%s, Abrir Vendramoria", state) << minimised << "menu" << true;
        QTest::addRow("%s, context click", state) << minimised << "context" << false;
    }
}

void TestMainWindow::restore()
{
    QFETCH(bool, minimised);
    QFETCH(QString, how);
    QFETCH(bool, restored);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    if (minimised) {
        child<QPushButton>(window, "btnMinimize")->click();
        QTRY_VERIFY(window.isMinimized());
    } else {
        window.hide();
    }
    // Meanwhile the player works in another window.
    QWidget other;
    other.show();
    other.activateWindow();
    // The test has to see the other window active first, or the check for the active window below
    // could pass without the launcher having done anything.
    QTRY_COMPARE(QApplication::activeWindow(), &other);

    auto* tray = window.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
    QVERIFY(tray);
    // The tray signal is emitted directly, as a click on a real tray cannot be made from here. The
    // menu entry is triggered through its action.
    if (how == QLatin1String("trigger"))
        emit tray->activated(QSystemTrayIcon::Trigger);
    else if (how == QLatin1String("double"))
        emit tray->activated(QSystemTrayIcon::DoubleClick);
    else if (how == QLatin1String("context"))
        emit tray->activated(QSystemTrayIcon::Context);
    else
        trayAction(window, QStringLiteral("Abrir Vendramoria"))->trigger();

    if (restored) {
        // Qt counts a minimised window as visible, so both halves are needed: the first one fails
        // for a hidden window, the second for a minimised one.
        QTRY_VERIFY(window.isVisible() && !window.isMinimized());
        QTRY_COMPARE(QApplication::activeWindow(), &window);
    } else {
        // Nothing should happen here, so the test waits a little and then checks that the window
        // is still in the state it was put in.
        QTest::qWait(50);
        QCOMPARE(minimised ? window.isMinimized() : !window.isVisible(), true);
    }
}

void TestMainWindow::linksOpenTheirPages_data()
{
    // The expected addresses come from the built-in values themselves. What is tested is that each
    // button opens its own page, not how the address is spelled.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("url");
    QTest::newRow("web") << "btnWeb" << WebSiteUrl();
    QTest::newRow("discord") << "btnDiscord" << DiscordInviteUrl();
    QTest::newRow("instagram") << "btnInstagram" << InstagramPageUrl();
    QTest::newRow("facebook") << "btnFacebook" << FacebookPageUrl();
    QTest::newRow("youtube") << "btnYoutube" << YoutubeChannelUrl();
    QTest::newRow("tiktok") << "btnTiktok" << TiktokPageUrl();
}

void TestMainWindow::linksOpenTheirPages()
{
    QFETCH(QString, button);
    QFETCH(QString, url);
    QVERIFY(!url.isEmpty());
    UrlCatcher catcher;
    const QString scheme = QUrl(url).scheme();
    // Set before the click, so that the address goes to the catcher and no browser is opened. A
    // handler serves one scheme, which is why it is taken from the address.
    QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    MainWindow window;
    window.findChild<QPushButton*>(button)->click();
    // Taken off before the comparison, because QCOMPARE leaves the function when it fails and the
    // handler would stay registered.
    QDesktopServices::unsetUrlHandler(scheme);
    QCOMPARE(catcher.urls, QList<QUrl>() << QUrl(url));
}

void TestMainWindow::versionButtonShowsLauncherVersion()
{
    MainWindow window;
    // The number is written out here, so it has to change together with the launcher's version.
    QCOMPARE(child<QPushButton>(window, "btnVersion")->toolTip(), QStringLiteral("Versión 10.25.6"));
}

void TestMainWindow::closeFromTrayEndsGameThenQuits()
{
    // Stand-ins for the game, the client and the presence helper.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList images
        = { QStringLiteral("gta_sa.exe"), QStringLiteral("samp.exe"), QStringLiteral("VendraPresence.exe") };
    // Owns the processes, while children holds plain pointers to them. These stay valid when the
    // vector grows, since just the unique_ptrs move. Declared after dir, it is destroyed first,
    // and QProcess kills what still runs before the folder is removed.
    std::vector<std::unique_ptr<QProcess>> running;
    QList<QProcess*> children;
    for (const QString& image : images) {
        // The sleeper is copied under each image name because ChildProcessTable finds a process by
        // the file name of its program.
        QVERIFY(QFile::copy(QStringLiteral(VENDRAMORIA_SLEEPER_PATH), dir.filePath(image)));
        auto process = std::make_unique<QProcess>();
        process->start(dir.filePath(image), { QStringLiteral("300") });
        QVERIFY2(process->waitForStarted(), qPrintable(process->errorString()));
        children << process.get();
        running.push_back(std::move(process));
    }

    QStringList ended;
    // The factory refers to ended and children, so both are declared before the window and outlive
    // it.
    MainWindow window([&] { return std::make_unique<ChildProcessTable>(&ended, children); }, nullptr);
    window.show();
    auto* tray = window.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
    QVERIFY(tray->isVisible());
    QAction* close = trayAction(window, QStringLiteral("Cerrar Vendramoria"));
    QVERIFY(close);

    QCOMPARE(execAround([close] { close->trigger(); }), 0);
    // Fixes the order, game, client and then helper, and that no other name was asked for.
    QCOMPARE(ended, images);
    for (const auto& process : running) {
        // Waiting also brings the state of the QProcess up to date. CrashExit shows that the
        // process was killed and did not just run to its end.
        QVERIFY(process->waitForFinished(10000));
        QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    }
    QVERIFY(!tray->isVisible());
}

void TestMainWindow::closeButtonQuitsWithoutEndingGame()
{
    QStringList ended;
    // No children are needed: endAll() notes the name even without a match, so an empty list
    // proves that nothing was asked to end.
    MainWindow window([&] { return std::make_unique<ChildProcessTable>(&ended, QList<QProcess*>()); }, nullptr);
    window.show();
    auto* button = child<QPushButton>(window, "btnClose");
    QCOMPARE(execAround([button] { button->click(); }), 0);
    QVERIFY(ended.isEmpty());
    // Closing by the button leaves the tray icon showing, whereas the tray entry hides it, as the
    // test before checks.
    QVERIFY(window.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"))->isVisible());
}

void TestMainWindow::clientsOwnSettingsUntouched()
{
    // Everything above read and wrote the test's own location, never the
    // real client's registry key (or file).
    QCOMPARE(settingsAt(defaultSampSettingsLocation()), m_clientSettingsAtStart);
#ifndef Q_OS_WIN
    // Here the location is a file. Reading settings does not create it, so its existence would
    // mean that something had written there.
    QVERIFY(!QFile::exists(defaultSampSettingsLocation()));
#endif
}

// Written out in place of QTEST_MAIN, because the isolation has to be set up before QApplication
// is created. The temporary folder is declared first, so it is removed after the application
// object is gone.
int main(int argc, char* argv[])
{
    // The client's settings, the game folder and every server stay inside the
    // test: nothing of the user's is read, nothing beyond loopback is asked.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    isolateLauncher(home.path());
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
