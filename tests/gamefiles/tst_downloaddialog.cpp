/*
 * Drives a real DownloadDialog against local servers and compares what its labels and bar show
 * with the expected texts. Every test works in a fresh temporary folder holding the served files,
 * the game and the updater's temp files. nginx serves plain downloads and whole installations,
 * while the scripted server plays replies that stay silent, omit their length or stall. A run
 * begins with startInstallation() and ends with installFinished. The tests look up the dialog's
 * Updater child after the start, either to listen to its signals behind the dialog's own handlers
 * or to emit them by hand.
 */
#include "gamefiles/downloaddialog.h"
#include "gamefiles/updater.h"
#include "tests/gamefiles/installtestdata.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// What the player sees at one moment.
struct Shown {
    QString status;
    QString percent;
    // Outside the bar's 0 to 100, so a Shown that was never filled cannot pass for an empty bar.
    int bar = -1;
};

// Reads the widgets by object name, so renaming one of the three in the dialog means renaming it
// here: findChild() gives null for a name it does not find.
Shown shownBy(const DownloadDialog& dialog)
{
    Shown shown;
    shown.status = dialog.findChild<QLabel*>(QStringLiteral("labelStatus"))->text();
    shown.percent = dialog.findChild<QLabel*>(QStringLiteral("labelPercent"))->text();
    shown.bar = dialog.findChild<QProgressBar*>(QStringLiteral("progressBar"))->value();
    return shown;
}

// These texts are compared in full with the dialog's label, so a changed word, symbol or line
// break in the dialog has to be repeated here.
const QString preparing = QStringLiteral("Preparando descarga...");
const QString installFailed = QStringLiteral("\u26A0\uFE0F Error en la instalación base.");
const QString verifying = QStringLiteral("Instalación base completada. Verificando archivos...");
const QString allDone = QStringLiteral("\u2705 Instalación completada correctamente.");
const QString verifyFailed = QStringLiteral("\u26A0\uFE0F Verificación fallida.");

} // namespace

class TestDownloadDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void progressTexts_data();
    void progressTexts();
    void archiveOfJustUnderOneMegabyte();
    void archiveWithoutLength();
    void outcome_data();
    void outcome();
    void closedByPlayer();
    void closedHalfWayResumesAtNextStart();

private:
    UpdaterSettings settingsFor(const QString& baseUrl) const;
    // Extractor in the temporary folder, archive signature served, the
    // archive request itself never answered: the installation waits.
    std::unique_ptr<ScriptedHttpServer> waitingServer();

    // Owns the folder on disk, which is deleted with it. The three paths below lie inside and mean
    // nothing once it is reset.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_www;
    QString m_game;
    QString m_temp;
};

void TestDownloadDialog::initTestCase()
{
#ifdef Q_OS_WIN
    // A skip in initTestCase() skips the whole class, not just this function.
    QSKIP("needs nginx and Debian's 7-Zip, Linux programs here: these tests run on the Linux build");
#endif
    // Done once for the process and before a server is started. If either check here fails, Qt
    // Test runs none of the test functions.
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    QVERIFY2(!sevenZipPath().isEmpty(), "Debian's 7zip is needed");
}

void TestDownloadDialog::init()
{
    // Qt Test calls init() before each data row as well, so a row of outcome() never finds the
    // partial download or installed game of the row before.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_www = m_root->filePath(QStringLiteral("www"));
    m_game = m_root->filePath(QStringLiteral("GameBase"));
    m_temp = m_root->filePath(QStringLiteral("temp"));
    // Only the served folder is made here, since nginx is pointed at it; the game and temp folders
    // are just paths at this stage.
    QVERIFY(QDir().mkpath(m_www));
}

void TestDownloadDialog::cleanup()
{
    // The dialogs and servers are locals of the test functions, so they are gone before their
    // folder is removed.
    m_root.reset();
}

UpdaterSettings TestDownloadDialog::settingsFor(const QString& baseUrl) const
{
    UpdaterSettings settings;
    settings.updateServerBaseUrl = baseUrl;
    // The only key accepted, which is why the tests sign the archive, the extractor and the
    // manifest with the development key.
    settings.trustedKeys = QStringList { devPublicKey() };
    settings.tempDir = m_temp;
    return settings;
}

// Gives null when a step of the setup fails, because QVERIFY returns without a value and cannot be
// used here. Callers check the pointer before using it.
std::unique_ptr<ScriptedHttpServer> TestDownloadDialog::waitingServer()
{
    auto server = std::make_unique<ScriptedHttpServer>();
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    if (!server->start(options) || !putSignedExtractor(m_temp))
        return nullptr;
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    // One byte is enough: the archive's body is never sent, but the signature served for it has to
    // be a real one.
    if (!writeFile(archive, "x") || !signWithDevKey(archive))
        return nullptr;
    server->setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));
    // The request is still counted, which tells a test that the updater has reached the download.
    // As no answer follows, the updater has no progress of its own to report over the test's.
    ScriptedResponse silent;
    silent.noResponse = true;
    server->setRoute(QStringLiteral("/base.7z"), silent);
    return server;
}

void TestDownloadDialog::progressTexts_data()
{
    QTest::addColumn<qlonglong>("received");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<int>("bar");
    // The first arg() fills %1, the received amount, and the second fills %2, the total.
    const QString downloading = QStringLiteral("Descargando paquete base...\n%1 MB / %2 MB");
    QTest::newRow("start") << 0LL << 1048576LL << downloading.arg(0).arg(1) << "0%" << 0;
    // The percentage comes from the bytes, not from the megabytes shown: 1048575 of 1048575 is
    // 100% although both sides read 0 MB.
    QTest::newRow("1048575 bytes is 0 MB") << 1048575LL << 1048575LL << downloading.arg(0).arg(0) << "100%" << 100;
    // 2097151 is one byte short of 2 MB and shows as 1. It is 66.67% of 3145728 and shows as 66;
    // rounding would give 2 MB and 67%.
    QTest::newRow("truncated, not rounded") << 2097151LL << 3145728LL << downloading.arg(1).arg(3) << "66%" << 66;
    // 5368709120 / 1048576 = 5120, and twice that is 10240. Both byte counts exceed 4294967295, so
    // a 32-bit step on the way would spoil the result.
    QTest::newRow("beyond 32 bits") << 5368709120LL << 10737418240LL << downloading.arg(5120).arg(10240) << "50%" << 50;
    // Without a positive total there is nothing to divide by, so this row and the next expect the
    // preparing text and an empty bar.
    QTest::newRow("size unknown") << 123456LL << -1LL << preparing << "0%" << 0;
    QTest::newRow("size zero") << 0LL << 0LL << preparing << "0%" << 0;
}

void TestDownloadDialog::progressTexts()
{
    QFETCH(qlonglong, received);
    QFETCH(qlonglong, total);
    QFETCH(QString, status);
    QFETCH(QString, percent);
    QFETCH(int, bar);
    const auto server = waitingServer();
    QVERIFY(server);
    DownloadDialog dialog(settingsFor(server->baseUrl()), m_game);
    dialog.startInstallation();
    // Waits until the updater hangs on the unanswered request. Emitting earlier could let the real
    // installation change the labels between the emit and the reading.
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(QStringLiteral("/base.7z")), 1, 20000);

    // What the archive download reports, in the dialog's terms.
    auto* updater = dialog.findChild<Updater*>();
    QVERIFY(updater);
    // The labels are read right after this, with no return to the event loop, so the dialog has to
    // handle the signal within the emit.
    emit updater->progress(received, total);
    const Shown shown = shownBy(dialog);
    QCOMPARE(shown.status, status);
    QCOMPARE(shown.percent, percent);
    QCOMPARE(shown.bar, bar);
}

void TestDownloadDialog::archiveOfJustUnderOneMegabyte()
{
    // Not an archive: the download is what matters here, the extraction fails.
    const QString archive = m_www + QStringLiteral("/base.7z");
    QVERIFY(writeFile(archive, randomBytes(1048575, 7)));
    QVERIFY(signWithDevKey(archive));
    // Put straight into the temp folder because www offers only the archive and its signature.
    QVERIFY(putSignedExtractor(m_temp));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);

    DownloadDialog dialog(settingsFor(nginx.baseUrl()), m_game);
    dialog.show();
    QVector<Shown> during;
    dialog.startInstallation();
    // Slots run in the order they were connected. Connecting after the start lets the dialog
    // update its labels first, so the lambda records the new texts and not those of the previous
    // step.
    connect(dialog.findChild<Updater*>(), &Updater::progress, this, [&] { during.append(shownBy(dialog)); });
    // Starts listening only after startInstallation(), so it relies on the signal never being sent
    // from within that call; outcome() checks this.
    QSignalSpy finished(&dialog, &DownloadDialog::installFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);

    QVERIFY(!during.isEmpty());
    // 1048575 / 1048576 truncates to 0 on both sides, while percentage and bar still have to reach
    // the end.
    QCOMPARE(during.last().status, QStringLiteral("Descargando paquete base...\n0 MB / 0 MB"));
    QCOMPARE(during.last().percent, QStringLiteral("100%"));
    QCOMPARE(during.last().bar, 100);
    QCOMPARE(finished.at(0).at(0).toBool(), false);
}

void TestDownloadDialog::archiveWithoutLength()
{
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    // 2097252 bytes: over 2 MB, so the truncated text has to read 2.
    QVERIFY(writeFile(archive, randomBytes(2 * 1048576 + 100, 8)));
    QVERIFY(signWithDevKey(archive));
    ScriptedResponse response = ScriptedResponse::ok(readFile(archive));
    // The reply itself now gives no total, so a dialog that relied on it alone would stay at the
    // preparing text.
    response.omitContentLength = true;
    server.setRoute(QStringLiteral("/base.7z"), response);
    server.setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));
    QVERIFY(putSignedExtractor(m_temp));

    DownloadDialog dialog(settingsFor(server.baseUrl()), m_game);
    dialog.show();
    QVector<Shown> during;
    qlonglong lastReceived = 0;
    dialog.startInstallation();
    connect(dialog.findChild<Updater*>(), &Updater::progress, this, [&](qlonglong received, qlonglong) {
        lastReceived = received;
        during.append(shownBy(dialog));
    });
    QSignalSpy finished(&dialog, &DownloadDialog::installFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);

    // Checked in bytes because the label is too coarse: anything from 2097152 to 3145727 received
    // reads 2 MB.
    QCOMPARE(lastReceived, qlonglong(2 * 1048576 + 100));
    // The archive's signature claims its size: the dialog shows it all the same.
    QVERIFY(!during.isEmpty());
    QCOMPARE(during.last().status, QStringLiteral("Descargando paquete base...\n2 MB / 2 MB"));
}

void TestDownloadDialog::outcome_data()
{
    QTest::addColumn<QString>("serverState");
    QTest::addColumn<QStringList>("statuses"); // after the download, in order
    QTest::addColumn<bool>("ok");
    // The archive is served and signed, but there is no program to unpack it. The verification
    // never starts, hence a single status.
    QTest::newRow("base installation fails") << "no extractor" << QStringList { installFailed } << false;
    // The archive alone is enough for the base installation, so the first status is the success
    // text and only the check against the manifest fails.
    QTest::newRow("verification fails") << "no manifest" << QStringList { verifying, verifyFailed } << false;
    QTest::newRow("installed and verified") << "complete" << QStringList { verifying, allDone } << true;
}

// Runs a whole installation for each server state and records the status after each stage, then
// what the dialog looks like at the moment it reports the result.
void TestDownloadDialog::outcome()
{
    QFETCH(QString, serverState);
    QFETCH(QStringList, statuses);
    QFETCH(bool, ok);

    const QString source = m_root->filePath(QStringLiteral("source"));
    QVERIFY(writeFile(source + QStringLiteral("/gta_sa.exe"), randomBytes(200000, 4)));
    QVERIFY(writeFile(source + QStringLiteral("/data/gta.dat"), "data\n"));
    QVERIFY(make7zArchive(source, m_www + QStringLiteral("/base.7z")));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));
    if (serverState != QLatin1String("no extractor"))
        QVERIFY(putSignedExtractor(m_www));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    // Only now, with nginx running, is the address known that the manifest has to carry as its
    // baseUrl.
    if (serverState == QLatin1String("complete")) {
        QJsonArray files;
        for (const QString& path : { QStringLiteral("gta_sa.exe"), QStringLiteral("data/gta.dat") }) {
            const QByteArray bytes = readFile(source + QLatin1Char('/') + path);
            // Stored under files/ with the same relative path, so that baseUrl plus the entry's
            // path leads to it.
            QVERIFY(writeFile(m_www + QStringLiteral("/files/") + path, bytes));
            files.append(QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("size"), bytes.size() },
                { QStringLiteral("hash"),
                    QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()) } });
        }
        const QJsonObject manifest { { QStringLiteral("baseUrl"),
                                         QString(nginx.baseUrl() + QStringLiteral("/files/")) },
            { QStringLiteral("files"), files } };
        QVERIFY(writeFile(m_www + QStringLiteral("/manifest.json"), QJsonDocument(manifest).toJson()));
        // Signed after the last write: the signature covers the exact bytes of the file.
        QVERIFY(signWithDevKey(m_www + QStringLiteral("/manifest.json")));
    }

    DownloadDialog dialog(settingsFor(nginx.baseUrl()), m_game);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy spy(&dialog, &DownloadDialog::installFinished);
    QStringList seen;
    QElapsedTimer sinceOutcome;
    bool visibleAtSignal = false;
    QString statusAtSignal;
    // Stays below the required minimum if the signal never arrives.
    qint64 delay = -1;
    // Taken inside the signal, because the dialog closes afterwards and a later look would find it
    // hidden.
    connect(&dialog, &DownloadDialog::installFinished, this, [&] {
        delay = sinceOutcome.elapsed();
        visibleAtSignal = dialog.isVisible();
        statusAtSignal = shownBy(dialog).status;
    });
    dialog.startInstallation();
    QCOMPARE(spy.count(), 0);
    // Connected after the dialog's own handlers: these see what they did.
    auto* updater = dialog.findChild<Updater*>();
    // A successful finish is only half way, since the verification follows. The clock therefore
    // starts here on failure alone, and otherwise at verificationFinished.
    connect(updater, &Updater::finished, this, [&](bool success) {
        seen << shownBy(dialog).status;
        if (!success)
            sinceOutcome.start();
    });
    connect(updater, &Updater::verificationFinished, this, [&] {
        seen << shownBy(dialog).status;
        sinceOutcome.start();
    });

    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 60000);
    QCOMPARE(spy.at(0).at(0).toBool(), ok);
    QCOMPARE(seen, statuses);
    // The last text has to stay on screen for at least 1490 ms before the result is reported. On
    // failure the measured time is printed.
    QVERIFY2(delay >= 1490, qPrintable(QString::number(delay)));
    QVERIFY(visibleAtSignal);
    QCOMPARE(statusAtSignal, statuses.last());
    // The dialog closes by itself here. Closing by the player also reports a result, so the count
    // is checked again to show that this closing adds no second one.
    QTRY_VERIFY(!dialog.isVisible());
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);
    if (ok)
        QCOMPARE(readFile(m_game + QStringLiteral("/data/gta.dat")), QByteArray("data\n"));
    // The installer measures the game by the manifest, signature first,
    // before any download; the verification asks again only after an installation.
    QCOMPARE(nginx.accessLog("/manifest.json.minisig").size(), serverState == QLatin1String("no extractor") ? 1 : 2);
}

void TestDownloadDialog::closedByPlayer()
{
    const auto server = waitingServer();
    QVERIFY(server);
    DownloadDialog dialog(settingsFor(server->baseUrl()), m_game);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy spy(&dialog, &DownloadDialog::installFinished);
    dialog.startInstallation();
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(QStringLiteral("/base.7z")), 1, 20000);

    // The key is delivered before keyClick() returns, so the single report and the hidden window
    // can be checked without waiting.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    QVERIFY(!dialog.isVisible());

    // The installation or its verification ending afterwards adds nothing.
    auto* updater = dialog.findChild<Updater*>();
    // Emitted by hand since the silent server would never let the installation end. Both signals
    // are sent because either could lead the dialog to report again.
    emit updater->finished(false);
    emit updater->verificationFinished(true);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);
}

// The player closes the window half way through the archive: the bytes stay,
// and the next start asks only for the rest.
void TestDownloadDialog::closedHalfWayResumesAtNextStart()
{
    const QString source = m_root->filePath(QStringLiteral("source"));
    // Random bytes hardly compress, so the archive stays near 2 MB and can be interrupted part
    // way.
    QVERIFY(writeFile(source + QStringLiteral("/gta_sa.exe"), randomBytes(2 * 1048576, 9)));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(make7zArchive(source, archive));
    QVERIFY(signWithDevKey(archive));
    QVERIFY(putSignedExtractor(m_temp));
    const QByteArray bytes = readFile(archive);
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    server.setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));
    // The same ETag comes with the second reply further down, marking the kept bytes as part of an
    // unchanged file.
    ScriptedResponse half = ScriptedResponse::ok(bytes).header("ETag", "\"b1\"");
    // The transfer stops at half without ending, so the download cannot finish or fail before the
    // window is closed.
    half.stallAfterBytes = bytes.size() / 2;
    server.setRoute(QStringLiteral("/base.7z"), half);

    // The block below destroys the first dialog before its partial file is measured, so nothing is
    // still writing to it.
    qint64 held = 0;
    {
        DownloadDialog dialog(settingsFor(server.baseUrl()), m_game);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QSignalSpy spy(&dialog, &DownloadDialog::installFinished);
        qlonglong received = 0;
        dialog.startInstallation();
        connect(dialog.findChild<Updater*>(), &Updater::progress, this,
            [&received](qlonglong now, qlonglong) { received = now; });
        QTRY_VERIFY_WITH_TIMEOUT(received > 0, 20000);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(spy.count(), 1);
        // installFinished(false) is sent for a failure too; this is what tells the two apart.
        QVERIFY(dialog.closedByPlayer());
    }
    // Names with a leading dot are hidden on Linux and need the Hidden filter. entryList() sorts
    // by name, so the comparison below can rely on the order.
    const QStringList temporary
        = QDir(m_temp).entryList({ QStringLiteral(".base.7z.part*") }, QDir::Files | QDir::Hidden);
    QCOMPARE(temporary, (QStringList { QStringLiteral(".base.7z.part"), QStringLiteral(".base.7z.part.info") }));
    held = QFileInfo(m_temp + QStringLiteral("/.base.7z.part")).size();
    // Less than half is fine: the window closes at the first progress, when not all the sent bytes
    // need have arrived.
    QVERIFY(held > 0 && held <= bytes.size() / 2);

    server.setRoute(QStringLiteral("/base.7z"), ScriptedResponse::ok(bytes).header("ETag", "\"b1\""));
    // Forgets the first dialog's requests, so that those counted below come from the second start
    // alone.
    server.clearRecords();
    DownloadDialog next(settingsFor(server.baseUrl()), m_game);
    next.show();
    QSignalSpy spy(&next, &DownloadDialog::installFinished);
    next.startInstallation();
    // Waits for the end without judging the result, as the server has no route for a manifest to
    // verify against. The installed file compared last shows that the joined archive was whole.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 60000);
    QVERIFY(!next.closedByPlayer());
    const auto asked = server.requests(QStringLiteral("/base.7z"));
    QCOMPARE(asked.size(), 1);
    // Offsets start at 0, so with 1000 bytes held the next one is number 1000 and the request
    // reads "bytes=1000-", open to the end.
    QCOMPARE(asked.first().header("range"), "bytes=" + QByteArray::number(held) + '-');
    QCOMPARE(readFile(m_game + QStringLiteral("/gta_sa.exe")), readFile(source + QStringLiteral("/gta_sa.exe")));
}

// Creates a QApplication, which the dialog's widgets need.
QTEST_MAIN(TestDownloadDialog)
#include "tst_downloaddialog.moc"
