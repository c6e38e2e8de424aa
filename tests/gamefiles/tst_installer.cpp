/*
 * Runs the base package installation of Updater from the download to the unpacked game and judges
 * it by the install log, the files left in the game and temporary folders, and the requests the
 * server saw. init() builds a new folder tree with a source game, its 7z archive and an outdated
 * file in the game folder; each test then varies what the server or the temporary folder offers.
 * install() carries one installation to its finished signal, and checkLog() and checkInstalled()
 * examine what it left. NginxServer serves the files under m_www, while ScriptedHttpServer gives
 * answers that break off, stall or run too long. A file has to be signed after its last intended
 * change, because the signature covers its content.
 */
#include "gamefiles/signedarchive.h"
#include "gamefiles/updater.h"
#include "net/transferengine.h"
#include "tests/gamefiles/installtestdata.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/runningprocess.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// What install() saw of one installation. A finishedCount of 0 means that the wait ran out, and
// more than 1 that the signal came twice.
struct InstallRun {
    int finishedCount = 0;
    bool success = false;
    // True when finished was emitted before installBasePackage returned. Tests demand false even
    // for failures that could be known at once, so callers can rely on the signal coming later.
    bool finishedDuringStart = false;
    bool eventsDuringStart = false; // an event loop ran inside installBasePackage
    // Read from the updater inside the finished handler, because the updater no longer exists when
    // install() has returned.
    LocalFault fault = LocalFault::None;
    // Pairs of received and total bytes in the order they were reported, so last() is the final
    // state.
    QVector<QPair<qlonglong, qlonglong>> progress;
};

// Changes content but not length (a last byte of 0x41 becomes 0x40), so comparing sizes cannot
// reveal it and the signature check has to. Returns false for an empty file, which has no byte to
// flip.
bool flipLastByte(const QString& path)
{
    QByteArray bytes = readFile(path);
    if (bytes.isEmpty())
        return false;
    bytes[bytes.size() - 1] = static_cast<char>(bytes.at(bytes.size() - 1) ^ 0x01);
    return writeFile(path, bytes);
}

// What a row does to a signed file (path) before the installation; scratch
// is a folder of its own.
using Spoil = std::function<bool(const QString& path, const QString& scratch)>;

// Leaves the content alone and replaces the signature with one from a newly made key pair. The
// signature fits the file, but its key is not among the trustedKeys that settingsFor() gives.
bool signedByAnotherKey(const QString& path, const QString& scratch)
{
    TestKeyPair other;
    return makeKeyPair(scratch, &other) && signWithKey(other.secretKeyPath, path);
}

// The install log must be UTF-8 without BOM with CR LF line ends only;
// returns what is wrong, or an empty text.
QString logFormatError(const QByteArray& bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QStringLiteral("byte-order mark");
    // Both directions are tested: an LF needs a CR before it and a CR needs an LF after it. In
    // "a\r\n" index 1 passes because index 2 is LF, and index 2 passes because index 1 is CR. The
    // bounds are tested first, so the first and last byte do not read outside the array.
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes.at(i) == '\n' && (i == 0 || bytes.at(i - 1) != '\r'))
            return QStringLiteral("bare LF at byte %1").arg(i);
        if (bytes.at(i) == '\r' && (i + 1 == bytes.size() || bytes.at(i + 1) != '\n'))
            return QStringLiteral("bare CR at byte %1").arg(i);
    }
    // Empty content passes the loop and is refused here, so an empty log does not count as
    // well-formed.
    if (!bytes.endsWith("\r\n"))
        return QStringLiteral("last line without CR LF");
    // Invalid bytes decode to the replacement character and would not encode back to the same
    // bytes. The second condition also refuses a log that holds a properly encoded replacement
    // character, the trace of text damaged before it was written.
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes || text.contains(QChar::ReplacementCharacter))
        return QStringLiteral("not UTF-8");
    return QString();
}

// expected: exact lines; "^text" matches a line starting with text; "..."
// matches any number of lines.
bool linesMatch(const QStringList& actual, int a, const QStringList& expected, int e)
{
    // With the expected lines used up, the log must be used up too. Extra lines at the end
    // therefore fail unless the list closes with "...".
    if (e == expected.size())
        return a == actual.size();
    const QString& pattern = expected.at(e);
    if (pattern == QLatin1String("...")) {
        // Tries to let "..." swallow no line, then one, and so on, and goes back whenever the rest
        // does not fit. For the log A, B, C and the expectation "...", C, skips of 0 and 1 fail at
        // A and B, and 2 succeeds. The bound includes actual.size(), so a closing "..." can take
        // the whole rest.
        for (int skip = a; skip <= actual.size(); ++skip) {
            if (linesMatch(actual, skip, expected, e + 1))
                return true;
        }
        return false;
    }
    if (a == actual.size())
        return false;
    // The caret is cut off before comparing. An expected line that itself begins with a caret can
    // therefore not be demanded exactly.
    const bool same
        = pattern.startsWith(QLatin1Char('^')) ? actual.at(a).startsWith(pattern.mid(1)) : actual.at(a) == pattern;
    return same && linesMatch(actual, a + 1, expected, e + 1);
}

// Relative paths from all levels, sorted so that they compare equal to lists written in the tests.
// Hidden files are included because partial downloads have names such as ".base.7z.part". A folder
// that does not exist gives an empty list as well.
QStringList fileList(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

// Lets a Spoil travel as a test data column: addColumn and QFETCH handle values through their
// metatype.
Q_DECLARE_METATYPE(Spoil)
Q_DECLARE_METATYPE(LocalFault)

class TestInstaller : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init() and cleanup() around every data row, not once per function, so a row
    // finds no files from the row before it.
    void init();
    void cleanup();

    void installs_data();
    void installs();
    void badExtractorIsNeverRun_data();
    void badExtractorIsNeverRun();
    void extractorDownloadFails_data();
    void extractorDownloadFails();
    void archiveOverItsLimit_data();
    void archiveOverItsLimit();
    void archiveFails_data();
    void archiveFails();
    void archiveRefusedBy7zip();
    void extractionKeepsEventLoopTurning();
    void signedExtractorThatCannotStart();
    void endsBeforeDownloading_data();
    void endsBeforeDownloading();
    void archiveWithoutLength();
    void archiveResumesAfterReset_data();
    void archiveResumesAfterReset();
    void archiveTakenUpAfterKill();
    void ownerDestroyedDuringDownload();
    void ownerDestroyedDuringExtraction();
    void brokenExtractionKeepsArchive_data();
    void brokenExtractionKeepsArchive();
    void noRoomToUnpack();
    void relativeFolders();

private:
    UpdaterSettings settingsFor(const QString& baseUrl) const;
    InstallRun install(const UpdaterSettings& settings, const QString& packageUrl);
    void checkLog(const QStringList& expected);
    void checkInstalled();
    QString tempFile(const QString& name) const { return m_temp + QLatin1Char('/') + name; }

    // Owns the whole tree of a test; the paths below all lie in it and are useless once it is
    // reset.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_www;
    // Passed to the updater by install() and read by checkLog() and checkInstalled(), so a test
    // that changes it must do so before the installation.
    QString m_game;
    QString m_temp;
    // The content of the archive and at the same time the reference for checkInstalled(). A test
    // that adds files here must build the archive again.
    QString m_source;
    QByteArray m_archive; // bytes of the good archive
    // Filled by checkLog() without the line ends, so a test that looks at single lines has to call
    // checkLog() first.
    QStringList m_logLines;
};

void TestInstaller::initTestCase()
{
#ifdef Q_OS_WIN
    // A skip in initTestCase skips the test functions of the whole class, not just this step.
    QSKIP("needs nginx and Debian's 7-Zip, Linux programs here: these tests run on the Linux build");
#endif
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    QVERIFY2(!sevenZipPath().isEmpty(), "Debian's 7zip is needed");
}

void TestInstaller::init()
{
    // Nothing is put into m_temp here; it is just a path until a test or the updater fills it,
    // which lets a test begin without an extractor.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_www = m_root->filePath(QStringLiteral("www"));
    m_game = m_root->filePath(QStringLiteral("Games/GameBase"));
    m_temp = m_root->filePath(QStringLiteral("temp"));
    m_source = m_root->filePath(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(m_www));
    // Random content hardly compresses, so the archive stays at about 350000 bytes. The tests on
    // size limits depend on that.
    QVERIFY(writeFile(m_source + QStringLiteral("/gta_sa.exe"), randomBytes(300000, 1)));
    QVERIFY(writeFile(m_source + QStringLiteral("/data/gta.dat"), "new data\n"));
    QVERIFY(writeFile(m_source + QStringLiteral("/models/gta3.img"), randomBytes(50000, 2)));
    // An older copy in the game folder: "-aoa" must overwrite it.
    QVERIFY(writeFile(m_game + QStringLiteral("/data/gta.dat"), "old data, longer than the new one\n"));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(make7zArchive(m_source, archive));
    // The bytes are kept so that tests can serve them shortened, padded or under another path. The
    // file itself stays in the root folder, outside m_www, where some tests sign it in place.
    m_archive = readFile(archive);
    m_logLines.clear();
}

void TestInstaller::cleanup()
{
    // Deletes the folder tree. This also happens after a failed test, so nothing remains to be
    // examined afterwards.
    m_root.reset();
}

// The common starting point: one trusted key, the test tree's temporary folder and a stall timeout
// of 20 s, well below the 90 s that install() waits. Tests for limits and stalls change single
// fields of the returned copy.
UpdaterSettings TestInstaller::settingsFor(const QString& baseUrl) const
{
    UpdaterSettings settings;
    settings.updateServerBaseUrl = baseUrl;
    settings.trustedKeys = QStringList { devPublicKey() };
    settings.tempDir = m_temp;
    settings.stallTimeoutMs = 20000;
    return settings;
}

InstallRun TestInstaller::install(const UpdaterSettings& settings, const QString& packageUrl)
{
    InstallRun run;
    // Declared after run, so it is destroyed first. Its handlers hold references to run and must
    // not outlive it.
    Updater updater(settings);
    connect(&updater, &Updater::finished, this, [&run, &updater](bool success) {
        ++run.finishedCount;
        run.success = success;
        run.fault = updater.lastInstallFault();
    });
    connect(&updater, &Updater::progress, this, [&run](qlonglong received, qlonglong total) {
        run.progress.append({ received, total });
    });
    // Delivered only if something turns the event loop before installBasePackage returns.
    QMetaObject::invokeMethod(
        this, [&run] { run.eventsDuringStart = true; }, Qt::QueuedConnection);
    updater.installBasePackage(m_game, packageUrl);
    // Taken before this function turns the event loop, so a count above 0 here can come only from
    // a signal emitted inside the call.
    run.finishedDuringStart = run.finishedCount > 0;
    // The wait below also delivers the queued call and sets the flag. The value as it was on
    // return is therefore kept and written back at the end.
    const bool eventsDuringStart = run.eventsDuringStart;
    // On a timeout run goes back with a finishedCount of 0, which the callers' comparison with 1
    // turns into a failure.
    if (!QTest::qWaitFor([&run] { return run.finishedCount > 0; }, 90000))
        return run;
    // A second signal would follow from the event loop.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    run.eventsDuringStart = eventsDuringStart;
    return run;
}

// A failing QVERIFY in here marks the test as failed but returns only from this helper; the
// calling test goes on with its next line. The same holds for checkInstalled().
void TestInstaller::checkLog(const QStringList& expected)
{
    const QByteArray bytes = readFile(m_game + QStringLiteral("/install_log.txt"));
    const QString formatError = logFormatError(bytes);
    QVERIFY2(formatError.isEmpty(), qPrintable(formatError));
    // Split after the format check, when CR LF is known to be the only line end. "a\r\nb\r\n"
    // gives "a", "b" and an empty text, and the last of these is dropped.
    m_logLines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
    m_logLines.removeLast(); // after the last CR LF
    const bool matches = linesMatch(m_logLines, 0, expected, 0);
    if (!matches) {
        // QVERIFY would report no more than a false condition, so both lists are printed to show
        // where they part.
        qWarning().noquote() << QStringLiteral("install log:\n") + m_logLines.join(QLatin1Char('\n'));
        qWarning().noquote() << QStringLiteral("expected:\n") + expected.join(QLatin1Char('\n'));
    }
    QVERIFY(matches);
}

void TestInstaller::checkInstalled()
{
    // Goes through the source files only, so extra files in the game folder, such as the install
    // log, do not matter. It includes data/gta.dat and thus proves that the older copy was
    // overwritten.
    for (const QString& file : fileList(m_source))
        QVERIFY2(readFile(m_game + QLatin1Char('/') + file) == readFile(m_source + QLatin1Char('/') + file),
            qPrintable(file));
}

// The extractor counts as present only when both of its files are there. The rows with one half
// expect the same downloads as the row with none.
void TestInstaller::installs_data()
{
    QTest::addColumn<bool>("exeInTemp");
    QTest::addColumn<bool>("dllInTemp");
    QTest::newRow("extractor absent") << false << false;
    QTest::newRow("extractor present") << true << true;
    QTest::newRow("only 7z.exe present") << true << false;
    QTest::newRow("only 7z.dll present") << false << true;
}

void TestInstaller::installs()
{
    QFETCH(bool, exeInTemp);
    QFETCH(bool, dllInTemp);
    const bool present = exeInTemp && dllInTemp;
    if (!present)
        QVERIFY(putSignedExtractor(m_www));
    QVERIFY(putSignedExtractor(m_temp, exeInTemp, dllInTemp));
    // Non-ASCII in the URL: the log holds it as UTF-8.
    const QString archive = m_www + QStringLiteral("/año/base.7z");
    QVERIFY(writeFile(archive, m_archive));
    QVERIFY(signWithDevKey(archive));

    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const QString packageUrl = nginx.baseUrl() + QStringLiteral("/año/base.7z");
    const InstallRun run = install(settingsFor(nginx.baseUrl()), packageUrl);

    QVERIFY(!run.finishedDuringStart);
    // The window's thread never waits in a download of its own.
    QVERIFY(!run.eventsDuringStart);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(run.success);
    checkInstalled();
    // After a success the temporary folder is empty: the archive, the extractor and their
    // signatures are gone, also when the extractor was there beforehand.
    QCOMPARE(fileList(m_temp), QStringList());
    QVERIFY(!run.progress.isEmpty());
    const qlonglong size = m_archive.size();
    QCOMPARE(run.progress.last(), qMakePair(size, size));

    QStringList expected {
        QStringLiteral("=== Vendramoria Installer Log ==="),
        QStringLiteral("Directorio: ") + m_game,
        QStringLiteral("URL del paquete: ") + packageUrl,
        QString(),
    };
    if (!present) {
        expected << QStringLiteral("[INFO] Descargando 7z.exe y 7z.dll...")
                 << QStringLiteral("[OK] 7z.exe descargado correctamente.")
                 << QStringLiteral("[OK] 7z.dll descargado correctamente.") << QString()
                 << QStringLiteral("[INFO] Archivos 7z listos. Continuando con la extracción...");
    }
    // The "..." entries leave room for 7-Zip's own wording. Between the heading for errors and the
    // exit code just one empty line is allowed, so any error text from 7-Zip fails the row.
    expected << QStringLiteral("[OK] Descarga completada. Extrayendo con 7z...") << QString()
             << QStringLiteral("--- SALIDA 7z ---") << QStringLiteral("...") << QStringLiteral("Everything is Ok")
             << QStringLiteral("...") << QString() << QStringLiteral("--- ERRORES 7z ---") << QString()
             << QStringLiteral("Código de salida: 0") << QStringLiteral("[OK] Extracción completada correctamente.");
    checkLog(expected);
    // Searched in the raw bytes, so the accented letter and the line end are checked as they are
    // stored, without decoding.
    QVERIFY(readFile(m_game + QStringLiteral("/install_log.txt")).contains("Código de salida: 0\r\n"));

    const int extractorRequests = nginx.accessLog("/7z.exe").size() + nginx.accessLog("/7z.dll").size();
    // Two requests even when one half was already there: an incomplete extractor is fetched whole.
    QCOMPARE(extractorRequests, present ? 0 : 2);
}

void TestInstaller::badExtractorIsNeverRun_data()
{
    QTest::addColumn<bool>("fromServer"); // else already in the temporary folder
    QTest::addColumn<QString>("file");
    QTest::addColumn<Spoil>("spoil");
    // Runs after signing, so the signature file stays in place but no longer fits the content.
    const Spoil altered = [](const QString& path, const QString&) { return flipLastByte(path); };
    QTest::newRow("served 7z.exe altered after signing") << true << "7z.exe" << altered;
    QTest::newRow("served 7z.dll altered after signing") << true << "7z.dll" << altered;
    QTest::newRow("7z.exe in temp altered") << false << "7z.exe" << altered;
    QTest::newRow("7z.exe signed by another key") << false << "7z.exe" << Spoil(signedByAnotherKey);
}

void TestInstaller::badExtractorIsNeverRun()
{
    QFETCH(bool, fromServer);
    QFETCH(QString, file);
    QFETCH(Spoil, spoil);
    // The rows with fromServer false leave m_www without an extractor, so the first installation
    // has to work with the altered pair in the temporary folder.
    const QString folder = fromServer ? m_www : m_temp;
    QVERIFY(putSignedExtractor(folder));
    QVERIFY(spoil(folder + QLatin1Char('/') + file, m_root->filePath(QStringLiteral("keys"))));
    QVERIFY(writeFile(m_www + QStringLiteral("/base.7z"), m_archive));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));

    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const InstallRun run = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));

    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    // The "..." covers the extractor's download lines, which appear only in the rows where it
    // comes from the server.
    checkLog({ QStringLiteral("=== Vendramoria Installer Log ==="), QStringLiteral("..."),
        QStringLiteral("[OK] Descarga completada. Extrayendo con 7z..."),
        QStringLiteral("[ERROR] No se pudo iniciar 7z.exe") });
    // Nothing extracted; the extractor is gone, the archive stays for the next try.
    QCOMPARE(readFile(m_game + QStringLiteral("/data/gta.dat")), QByteArray("old data, longer than the new one\n"));
    QVERIFY(!QFile::exists(m_game + QStringLiteral("/gta_sa.exe")));
    // Both extractor files are removed although just one was spoiled, so the next installation
    // sees an absent extractor and fetches a matching pair.
    QCOMPARE(fileList(m_temp), QStringList({ QStringLiteral("base.7z"), QStringLiteral("base.7z.minisig") }));

    // Once the server has a good extractor, the next installation fetches it again.
    QVERIFY(putSignedExtractor(m_www));
    const InstallRun again = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));
    QVERIFY(again.success);
    checkLog({ QStringLiteral("..."), QStringLiteral("[INFO] Descargando 7z.exe y 7z.dll..."), QStringLiteral("..."),
        QStringLiteral("[OK] Extracción completada correctamente.") });
    checkInstalled();
}

// The fault names are interpreted in the test function: missing sets no route, stall stops in the
// middle of the body, endless does not end it, and oversize pads it. An empty error matches
// whatever reason the log gives, because every text contains the empty text.
void TestInstaller::extractorDownloadFails_data()
{
    QTest::addColumn<QString>("failingFile");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error"); // empty: any text
    QTest::newRow("7z.exe missing") << "7z.exe"
                                    << "missing" << QString();
    QTest::newRow("7z.exe signature missing") << "7z.exe.minisig"
                                              << "missing" << QString();
    QTest::newRow("7z.dll missing") << "7z.dll"
                                    << "missing" << QString();
    QTest::newRow("7z.dll stalls") << "7z.dll"
                                   << "stall" << QString();
    // The signature gives the size: a byte more is a wrong file.
    QTest::newRow("7z.exe endless") << "7z.exe"
                                    << "endless" << QStringLiteral("body longer than the expected");
    QTest::newRow("7z.exe signature endless") << "7z.exe.minisig"
                                              << "endless" << QStringLiteral("more than the allowed 16384 bytes");
    QTest::newRow("7z.dll signature over 16 KiB") << "7z.dll.minisig"
                                                  << "oversize" << QStringLiteral("more than the allowed 16384 bytes");
}

void TestInstaller::extractorDownloadFails()
{
    QFETCH(QString, failingFile);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QVERIFY(putSignedExtractor(m_www));
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    for (const QString& name : { QStringLiteral("7z.exe"), QStringLiteral("7z.exe.minisig"), QStringLiteral("7z.dll"),
             QStringLiteral("7z.dll.minisig") }) {
        // The file under test gets no route here. In the missing rows it stays that way, and for
        // the other faults a route is added below.
        if (name != failingFile)
            server.setRoute(QLatin1Char('/') + name, ScriptedResponse::ok(readFile(m_www + QLatin1Char('/') + name)));
    }
    ScriptedResponse response = ScriptedResponse::ok(readFile(m_www + QLatin1Char('/') + failingFile));
    if (fault == QLatin1String("stall")) {
        // Ten bytes arrive and then nothing more, so the stall timeout of 1.5 s set below has to
        // end the download.
        response.stallAfterBytes = 10;
        server.setRoute(QLatin1Char('/') + failingFile, response);
    } else if (fault == QLatin1String("endless")) {
        response.endlessBody = true;
        server.setRoute(QLatin1Char('/') + failingFile, response);
    } else if (fault == QLatin1String("oversize")) {
        // A good signature padded past the limit, its length not announced.
        response.body += QByteArray(16 * 1024, '\n');
        // With no length announced, the limit cannot be applied at the head and has to be noticed
        // while the bytes are counted.
        response.omitContentLength = true;
        server.setRoute(QLatin1Char('/') + failingFile, response);
    }
    UpdaterSettings settings = settingsFor(server.baseUrl());
    settings.stallTimeoutMs = 1500;
    const InstallRun run = install(settings, server.baseUrl() + QStringLiteral("/base.7z"));

    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    // 7z.exe and its signature are fetched before 7z.dll, so the success line for 7z.exe is in the
    // log exactly when the failing file belongs to 7z.dll.
    const bool dllFails = failingFile.startsWith(QLatin1String("7z.dll"));
    QStringList expected { QStringLiteral("..."), QStringLiteral("[INFO] Descargando 7z.exe y 7z.dll...") };
    if (dllFails)
        expected << QStringLiteral("[OK] 7z.exe descargado correctamente.");
    expected << QStringLiteral("^[ERROR] Falló la descarga de ") + failingFile + QStringLiteral(": ");
    checkLog(expected);
    // A refused copy is named with its address first, then why.
    QVERIFY2(m_logLines.last().contains(error), qPrintable(m_logLines.last()));
    // The fixed text and the file name add up to the length of a line without a reason. A longer
    // line proves that a reason follows, also in the rows that do not say which.
    QVERIFY(m_logLines.last().size() > QStringLiteral("[ERROR] Falló la descarga de : ").size() + failingFile.size());
    QVERIFY(!QFile::exists(tempFile(failingFile)));
    QCOMPARE(fileList(m_temp).filter(QStringLiteral(".part")), QStringList());
    // The extractor comes first, so its failure must end the installation before the archive or
    // its signature is requested.
    QCOMPARE(server.requestCount(QStringLiteral("/base.7z")), 0);
    QCOMPARE(server.requestCount(QStringLiteral("/base.7z.minisig")), 0);
}

// Each row gives one file an answer that is too long, or leaves too little disk space for a good
// one. The signature has a fixed limit of 16384 bytes, while the archive is held to the size its
// signature states.
void TestInstaller::archiveOverItsLimit_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::newRow("signature endless") << "base.7z.minisig"
                                       << "endless" << QStringLiteral("more than the allowed 16384 bytes");
    QTest::newRow("signature over 16 KiB") << "base.7z.minisig"
                                           << "oversize" << QStringLiteral("more than the allowed 16384 bytes");
    // The signature gives the archive's size: more than it is a wrong
    // file, refused at the head when announced, before the disk's limit.
    QTest::newRow("archive endless") << "base.7z"
                                     << "endless" << QStringLiteral("body longer than the expected");
    QTest::newRow("archive over the limit, length announced")
        << "base.7z"
        << "oversize" << QStringLiteral("size mismatch: the server announces");
    QTest::newRow("archive endless, disk nearly full") << "base.7z"
                                                       << "disk" << QStringLiteral("body longer than the expected");
    QTest::newRow("archive announced, folder far too small") << "base.7z"
                                                             << "tiny" << QStringLiteral("not enough free space in ");
}

// Whatever a server sends, a download stops at its limit; nothing of it stays.
void TestInstaller::archiveOverItsLimit()
{
    QFETCH(QString, file);
    QFETCH(QString, fault);
    QFETCH(QString, error);
    // With a complete extractor in place the installation goes straight to the archive, so the
    // failure can only concern the archive or its signature.
    QVERIFY(putSignedExtractor(m_temp));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(signWithDevKey(archive));
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    server.setRoute(QStringLiteral("/base.7z"), ScriptedResponse::ok(m_archive));
    const QByteArray signature = readFile(archive + QStringLiteral(".minisig"));
    server.setRoute(QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(signature));

    UpdaterSettings settings = settingsFor(server.baseUrl());
    // The good archive of about 350000 bytes fits into this 1 MiB, so the limit alone would not
    // refuse it. The oversize row adds another 1 MiB and exceeds it.
    settings.maxArchiveBytes = 1024 * 1024;
    ScriptedResponse response = ScriptedResponse::ok(file == QLatin1String("base.7z") ? m_archive : signature);
    // In the tiny row neither branch applies: the answer stays correct and announces its true
    // size, so the lack of space is the sole reason to refuse it.
    if (fault == QLatin1String("oversize"))
        response.body += QByteArray(file == QLatin1String("base.7z") ? 1024 * 1024 : 16 * 1024, '\n');
    else if (fault != QLatin1String("tiny"))
        response.endlessBody = true;
    if (fault == QLatin1String("disk")) {
        // About 64 MiB left above the reserve, so that other writers on the
        // disk meanwhile do not leave none; the size limit stays far away.
        settings.maxArchiveBytes = 256 * 1024 * 1024;
        // The folder must exist before QStorageInfo is asked, since free space is looked up for an
        // existing path.
        QVERIFY(QDir().mkpath(m_temp));
        settings.minFreeDiskBytes = QStorageInfo(m_temp).bytesAvailable() - 64 * 1024 * 1024;
        // A disk with less than 64 MiB free would give a negative reserve; the row then fails here
        // instead of testing something else.
        QVERIFY(settings.minFreeDiskBytes > 0);
    } else if (fault == QLatin1String("tiny")) {
        settings.maxArchiveBytes = 256 * 1024 * 1024;
        // 2^50 bytes must stay free, which is far more than a test machine has. The shift is done
        // in 64 bits because it would overflow an int.
        settings.minFreeDiskBytes = qint64(1) << 50;
    }
    server.setRoute(QLatin1Char('/') + file, response);

    const InstallRun run = install(settings, server.baseUrl() + QStringLiteral("/base.7z"));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    const QString line10 = QStringLiteral("[ERROR] Fallo al descargar paquete base: ");
    checkLog({ QStringLiteral("..."), QLatin1Char('^') + line10 });
    const QString last = m_logLines.last();
    QVERIFY2(last.contains(error), qPrintable(last));
    // The room needed, and where (an endless archive whose signed size fits
    // is refused as a wrong file before the disk's limit).
    const bool room = error.startsWith(QLatin1String("not enough free space"));
    if (room && (fault == QLatin1String("disk") || fault == QLatin1String("tiny")))
        QVERIFY2(last.contains(error + QDir::toNativeSeparators(m_temp) + QLatin1Char(':')), qPrintable(last));
    if (room && fault == QLatin1String("disk")) {
        const QString needs = QStringLiteral("needs more than ");
        const qint64 allowed
            = last.mid(last.indexOf(needs) + needs.size()).section(QLatin1Char(' '), 0, 0).toLongLong();
        QVERIFY2(allowed > 0 && allowed < 256 * 1024 * 1024, qPrintable(last));
    }
    if (fault == QLatin1String("tiny")) {
        // Both figures are demanded: the size of the archive as the room it needs, and the reserve
        // exactly as it was set.
        QVERIFY2(last.contains(QStringLiteral("needs %1 bytes and %2 bytes must stay free")
                                   .arg(m_archive.size())
                                   .arg(settings.minFreeDiskBytes)),
            qPrintable(last));
    }
    // The extractor survives, while the archive, its signature and any partial file are gone;
    // fileList() would also show hidden leftovers.
    QCOMPARE(fileList(m_temp),
        QStringList({ QStringLiteral("7z.dll"), QStringLiteral("7z.dll.minisig"), QStringLiteral("7z.exe"),
            QStringLiteral("7z.exe.minisig") }));
    QVERIFY(!QFile::exists(m_game + QStringLiteral("/gta_sa.exe")));
}

// The two signature rows write the same beginning of the log line but must differ in kind: altered
// content with a trusted key is not the same problem as sound content signed by an unknown key.
void TestInstaller::archiveFails_data()
{
    QTest::addColumn<Spoil>("spoil"); // done to the served archive
    QTest::addColumn<QString>("errorText"); // empty: the download's own text
    QTest::addColumn<ServerProblem::Kind>("kind"); // what the operator is told
    QTest::addColumn<QString>("file"); // and about which file
    using Kind = ServerProblem::Kind;
    QTest::newRow("archive missing (404)")
        << Spoil([](const QString& path, const QString&) { return QFile::remove(path); }) << QString() << Kind::Missing
        << "/base.7z";
    QTest::newRow("signature missing (404)")
        << Spoil([](const QString& path, const QString&) { return QFile::remove(path + QStringLiteral(".minisig")); })
        << QString() << Kind::Missing << "/base.7z.minisig";
    QTest::newRow("archive altered after signing")
        << Spoil([](const QString& path, const QString&) { return flipLastByte(path); })
        << QStringLiteral("firma no válida: ") << Kind::ChangedAfterSigning << "/base.7z";
    QTest::newRow("signed by another key")
        << Spoil(signedByAnotherKey) << QStringLiteral("firma no válida: ") << Kind::UntrustedKey << "/base.7z";
}

void TestInstaller::archiveFails()
{
    QFETCH(Spoil, spoil);
    QFETCH(QString, errorText);
    QFETCH(ServerProblem::Kind, kind);
    QFETCH(QString, file);
    // The extractor is already there, so the log holds no download lines for it and can be given
    // below without any "...".
    QVERIFY(putSignedExtractor(m_temp));
    const QString archive = m_www + QStringLiteral("/base.7z");
    QVERIFY(writeFile(archive, m_archive));
    QVERIFY(signWithDevKey(archive));
    QVERIFY(spoil(archive, m_root->filePath(QStringLiteral("keys"))));

    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const InstallRun run = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));

    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    const QString line10 = QStringLiteral("[ERROR] Fallo al descargar paquete base: ");
    checkLog({ QStringLiteral("=== Vendramoria Installer Log ==="), QStringLiteral("^Directorio: "),
        QStringLiteral("^URL del paquete: "), QString(), QLatin1Char('^') + line10 + errorText });
    // In the 404 rows errorText is empty, so this is what demands that some reason follows the
    // fixed text.
    QVERIFY(m_logLines.last().size() > line10.size() + errorText.size());
    // The archive is gone, the checked extractor stays for the next try.
    QCOMPARE(fileList(m_temp),
        QStringList({ QStringLiteral("7z.dll"), QStringLiteral("7z.dll.minisig"), QStringLiteral("7z.exe"),
            QStringLiteral("7z.exe.minisig") }));
    QVERIFY(!QFile::exists(m_game + QStringLiteral("/gta_sa.exe")));

    // The same fetch names the file at fault and what the operator does.
    TransferEngine engine;
    SignedArchiveSettings settings;
    settings.archiveUrl = nginx.baseUrl() + QStringLiteral("/base.7z");
    // A folder of its own, so nothing from the installation above can be taken up and the fetch
    // meets the fault afresh.
    settings.archivePath = m_root->filePath(QStringLiteral("again/base.7z"));
    settings.trustedKeys = QStringList { devPublicKey() };
    QVERIFY(QDir().mkpath(m_root->filePath(QStringLiteral("again"))));
    // Fetches the archive without Updater, because finished reports just success or failure, while
    // this result names the kind of problem and the file.
    const SignedArchiveResult result = SignedArchive(engine, settings).fetchArchive({});
    // Must stay ahead of the two checks below, which dereference problem; a failure here returns
    // before they do.
    QVERIFY(result.problem.has_value());
    QCOMPARE(result.problem->kind, kind);
    QVERIFY2(result.problem->file.endsWith(file), qPrintable(result.problem->file));
}

// 7-Zip waits for a file that only a timer of the test's own event loop
// writes, so the extraction ends well only if that loop turns while it runs.
void TestInstaller::extractionKeepsEventLoopTurning()
{
    const QString started = m_root->filePath(QStringLiteral("extractor-started"));
    const QString gate = m_root->filePath(QStringLiteral("gate"));
    const QString extractor = tempFile(QStringLiteral("7z.exe"));
    // Reports its start by creating the first file, polls for the second every 0.05 s and then
    // becomes the real 7-Zip with the same arguments. After 200 polls, about 10 s, it gives up
    // with code 7, so a blocked event loop shows as a failed installation and not as a hanging
    // test.
    const QString script = QStringLiteral("#!/bin/sh\n"
                                          ": > '%1'\n"
                                          "i=0\n"
                                          "while [ ! -e '%2' ]; do\n"
                                          "    i=$((i + 1)); [ $i -gt 200 ] && exit 7\n"
                                          "    sleep 0.05\n"
                                          "done\n"
                                          "exec '%3' \"$@\"\n")
                               .arg(started, gate, sevenZipPath());
    // Only the library half is put in place; the script written next takes the name 7z.exe. It is
    // signed with the trusted key, so it passes the signature check and is really started.
    QVERIFY(putSignedExtractor(m_temp, false, true));
    QVERIFY(writeFile(extractor, script.toUtf8()));
    QVERIFY(signWithDevKey(extractor));
    QVERIFY(writeFile(m_www + QStringLiteral("/base.7z"), m_archive));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));

    QTimer timer;
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [&] {
        // The gate opens only once the script has reported its start. The timer runs from before
        // the download, and without this condition it would open the gate too early and prove
        // nothing.
        if (QFileInfo::exists(started) && !QFileInfo::exists(gate))
            writeFile(gate, QByteArray());
    });
    timer.start();
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const InstallRun run = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));

    // Shows that the script was really started and waited for, and that the installation did not
    // succeed some other way.
    QVERIFY(QFileInfo::exists(gate));
    QVERIFY(run.success);
    checkInstalled();
}

// A well-signed file that is no program: reported as not started, and
// everything stays in the temporary folder for the next installation.
void TestInstaller::signedExtractorThatCannotStart()
{
    QVERIFY(putSignedExtractor(m_temp, false, true));
    QVERIFY(writeFile(tempFile(QStringLiteral("7z.exe")), randomBytes(4096, 3)));
    // The signature is good, so the file gets past the check and fails when it is started. The log
    // line is the same as for a badly signed extractor; the difference is that here the extractor
    // files are kept.
    QVERIFY(signWithDevKey(tempFile(QStringLiteral("7z.exe"))));
    QVERIFY(writeFile(m_www + QStringLiteral("/base.7z"), m_archive));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));

    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const InstallRun run = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));

    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    checkLog({ QStringLiteral("..."), QStringLiteral("[OK] Descarga completada. Extrayendo con 7z..."),
        QStringLiteral("[ERROR] No se pudo iniciar 7z.exe") });
    QCOMPARE(fileList(m_temp),
        QStringList({ QStringLiteral("7z.dll"), QStringLiteral("7z.dll.minisig"), QStringLiteral("7z.exe"),
            QStringLiteral("7z.exe.minisig"), QStringLiteral("base.7z"), QStringLiteral("base.7z.minisig") }));
}

void TestInstaller::archiveRefusedBy7zip()
{
    QVERIFY(putSignedExtractor(m_temp));
    const QString archive = m_www + QStringLiteral("/base.7z");
    QVERIFY(writeFile(archive, "this is no 7-Zip archive\n"));
    // Signs the text file, so size and signature are in order and the refusal has to come from
    // 7-Zip itself, as exit code 2.
    QVERIFY(signWithDevKey(archive));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const InstallRun run = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));

    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    // 7-Zip's complaint is expected twice: once in the section for its error output and once more
    // after "Detalles: ", where the installer repeats it.
    checkLog({ QStringLiteral("=== Vendramoria Installer Log ==="), QStringLiteral("^Directorio: "),
        QStringLiteral("^URL del paquete: "), QString(),
        QStringLiteral("[OK] Descarga completada. Extrayendo con 7z..."), QString(),
        QStringLiteral("--- SALIDA 7z ---"), QStringLiteral("..."), QString(), QStringLiteral("--- ERRORES 7z ---"),
        QStringLiteral("..."), QStringLiteral("Is not archive"), QStringLiteral("..."),
        QStringLiteral("Código de salida: 2"), QStringLiteral("[ERROR] Error al extraer paquete base. Código: 2"),
        QStringLiteral("^Detalles: "), QStringLiteral("..."), QStringLiteral("Is not archive"),
        QStringLiteral("...") });
    // The downloads stay for the next installation.
    QCOMPARE(fileList(m_temp),
        QStringList({ QStringLiteral("7z.dll"), QStringLiteral("7z.dll.minisig"), QStringLiteral("7z.exe"),
            QStringLiteral("7z.exe.minisig"), QStringLiteral("base.7z"), QStringLiteral("base.7z.minisig") }));
}

void TestInstaller::endsBeforeDownloading_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("install log cannot be created") << "game dir";
    QTest::newRow("temporary folder unusable") << "temp dir";
}

void TestInstaller::endsBeforeDownloading()
{
    QFETCH(QString, fault);
    // A regular file where a folder is needed. Nothing can be created below it, not even with root
    // rights, which would get past a folder that is merely write-protected.
    const QString blocker = m_root->filePath(QStringLiteral("a-file"));
    QVERIFY(writeFile(blocker, "x"));
    ScriptedHttpServer server;
    QVERIFY(server.start());
    UpdaterSettings settings = settingsFor(server.baseUrl());
    if (fault == QLatin1String("game dir"))
        m_game = blocker + QStringLiteral("/GameBase");
    else
        settings.tempDir = blocker;

    const InstallRun run = install(settings, server.baseUrl() + QStringLiteral("/base.7z"));
    // The failure is known without any network traffic, and still the signal must come after the
    // call has returned.
    QVERIFY(!run.finishedDuringStart);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    QCOMPARE(server.totalRequestCount(), 0);
    if (fault == QLatin1String("temp dir")) {
        // The first file the installer tries to create is 7z.exe, so that is the path the log must
        // name. The heading for the download is already written, although the server received no
        // request.
        checkLog({ QStringLiteral("..."), QStringLiteral("[INFO] Descargando 7z.exe y 7z.dll..."),
            QStringLiteral("[ERROR] No se pudo crear archivo: ") + blocker + QStringLiteral("/7z.exe") });
    }
}

void TestInstaller::archiveWithoutLength()
{
    QVERIFY(putSignedExtractor(m_temp));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(signWithDevKey(archive));
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    ScriptedResponse response = ScriptedResponse::ok(m_archive);
    // Without a Content-Length the server says nothing about the size, so the total in the
    // progress reports must come from elsewhere.
    response.omitContentLength = true;
    server.setRoute(QStringLiteral("/base.7z"), response);
    server.setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));

    const InstallRun run = install(settingsFor(server.baseUrl()), server.baseUrl() + QStringLiteral("/base.7z"));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(run.success);
    checkInstalled();
    QVERIFY(!run.progress.isEmpty());
    // The size is known all the same: the signature claims it.
    for (const auto& report : run.progress)
        QCOMPARE(report.second, qlonglong(m_archive.size()));
    QCOMPARE(run.progress.last().first, qlonglong(m_archive.size()));
}

// One row lets the server send just the rest, the other makes it ignore the range and send
// everything again. In the second the client has to notice this and not append the whole file to
// its first half.
void TestInstaller::archiveResumesAfterReset_data()
{
    QTest::addColumn<bool>("honourRange");
    QTest::newRow("server honours the range") << true;
    QTest::newRow("server sends the whole file again") << false;
}

void TestInstaller::archiveResumesAfterReset()
{
    QFETCH(bool, honourRange);
    // Stored, so the archive is as large as its random content.
    QVERIFY(writeFile(m_source + QStringLiteral("/models/big.img"), randomBytes(3 * 1024 * 1024, 3)));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(make7zArchive(m_source, archive, { QStringLiteral("-mx0") }));
    // The archive has been built again, so the bytes kept by init() are out of date. Both these
    // bytes and the signature must belong to the new file.
    m_archive = readFile(archive);
    QVERIFY(signWithDevKey(archive));
    QVERIFY(putSignedExtractor(m_temp));

    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    ScriptedResponse broken = ScriptedResponse::ok(m_archive).header("ETag", "\"base-v1\"");
    // The archive has about 3.5 MB, so the connection breaks after roughly 1.75 MB, long after the
    // first data has reached the client.
    broken.resetAfterBytes = m_archive.size() / 2;
    ScriptedResponse rest = ScriptedResponse::ok(m_archive).header("ETag", "\"base-v1\"");
    rest.honourRange = honourRange;
    // Answers in the order of the requests: the first one breaks off, the second one is complete.
    server.setRoute(QStringLiteral("/base.7z"), QVector<ScriptedResponse> { broken, rest });
    server.setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));

    const InstallRun run = install(settingsFor(server.baseUrl()), server.baseUrl() + QStringLiteral("/base.7z"));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(run.success);
    checkInstalled();

    const QVector<RecordedRequest> requests = server.requests(QStringLiteral("/base.7z"));
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.at(0).header("Range").isEmpty());
    QVERIFY(requests.at(1).header("Range").startsWith("bytes="));
    // A range starting at 0 would mean that the first half was thrown away. The exact start is
    // left open, because data still under way when a connection is reset may be lost.
    QVERIFY(requests.at(1).header("Range") != "bytes=0-");
    // If-Range ties the range to the file version already half received; had the file changed, a
    // server would send it whole instead of a rest that does not fit.
    QCOMPARE(requests.at(1).header("If-Range"), QByteArray("\"base-v1\""));
    // Whole-file figures throughout.
    const qlonglong size = m_archive.size();
    for (const auto& report : run.progress)
        QCOMPARE(report.second, size);
    QCOMPARE(run.progress.last().first, size);
}

// A run killed at half the archive left its partial file: the next one goes
// on from there, and what else killed runs left goes first.
void TestInstaller::archiveTakenUpAfterKill()
{
    QVERIFY(writeFile(m_source + QStringLiteral("/models/big.img"), randomBytes(3 * 1024 * 1024, 3)));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(make7zArchive(m_source, archive, { QStringLiteral("-mx0") }));
    m_archive = readFile(archive);
    QVERIFY(signWithDevKey(archive));
    QVERIFY(putSignedExtractor(m_temp));
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    server.setRoute(QStringLiteral("/base.7z"), ScriptedResponse::ok(m_archive).header("ETag", "\"base-v1\""));
    server.setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));
    const QString url = server.baseUrl() + QStringLiteral("/base.7z");
    const int half = m_archive.size() / 2;
    // Rebuilds what a killed run leaves behind: the first half under the partial name, and next to
    // it a file with the address on one line and the ETag on the next. If the downloader changes
    // these names or this layout, the test has to follow.
    QVERIFY(writeFile(tempFile(QStringLiteral(".base.7z.part")), m_archive.left(half)));
    QVERIFY(writeFile(tempFile(QStringLiteral(".base.7z.part.info")), QUrl(url).toEncoded() + "\n\"base-v1\"\n"));
    // Partial files with a random part in the name cannot be continued and must be removed. The
    // last file below looks similar but does not start with the name of an installer download, so
    // it must survive.
    QVERIFY(writeFile(tempFile(QStringLiteral(".base.7z.Xy12Ab.part")), QByteArray(1024 * 1024, 'x')));
    QVERIFY(writeFile(tempFile(QStringLiteral(".base.7z.minisig.Cd34Ef.part")), "stale"));
    QVERIFY(writeFile(tempFile(QStringLiteral(".other.part")), "not the installer's"));

    const InstallRun run = install(settingsFor(server.baseUrl()), url);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(run.success);
    checkInstalled();
    const QVector<RecordedRequest> requests = server.requests(QStringLiteral("/base.7z"));
    QCOMPARE(requests.size(), 1);
    // The range starts exactly where the partial file ends. For an archive of 3500000 bytes this
    // would be "bytes=1750000-".
    QCOMPARE(requests.first().header("Range"), "bytes=" + QByteArray::number(half) + '-');
    QCOMPARE(requests.first().header("If-Range"), QByteArray("\"base-v1\""));
    // The bytes taken over from the earlier run are included, so the final report shows the whole
    // archive and not just its second half.
    QCOMPARE(run.progress.last(), qMakePair(qlonglong(m_archive.size()), qlonglong(m_archive.size())));
    QCOMPARE(fileList(m_temp), QStringList { QStringLiteral(".other.part") });
}

void TestInstaller::ownerDestroyedDuringDownload()
{
    QVERIFY(putSignedExtractor(m_temp));
    const QString archive = m_root->filePath(QStringLiteral("base.7z"));
    QVERIFY(signWithDevKey(archive));
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(server.start(options));
    ScriptedResponse slow = ScriptedResponse::ok(m_archive);
    // After 1000 bytes the server falls silent, so the download cannot finish before the updater
    // is deleted.
    slow.stallAfterBytes = 1000;
    server.setRoute(QStringLiteral("/base.7z"), slow);
    server.setRoute(
        QStringLiteral("/base.7z.minisig"), ScriptedResponse::ok(readFile(archive + QStringLiteral(".minisig"))));

    // The launcher quitting while the archive arrives: no crash, no signal.
    auto* updater = new Updater(settingsFor(server.baseUrl()));
    int finished = 0;
    connect(updater, &Updater::finished, this, [&finished] { ++finished; });
    bool progressed = false;
    connect(updater, &Updater::progress, this, [&progressed] { progressed = true; });
    updater->installBasePackage(m_game, server.baseUrl() + QStringLiteral("/base.7z"));
    // Waits for the first progress report, so the deletion hits a running transfer and not its
    // preparation.
    QTRY_VERIFY_WITH_TIMEOUT(progressed, 20000);
    delete updater;
    // Delivers whatever the deleted updater may have left in the event queue; a late signal would
    // be counted here, before the check.
    QCoreApplication::processEvents();
    QCOMPARE(finished, 0);
    QVERIFY(!QFile::exists(tempFile(QStringLiteral("base.7z"))));
}

// The launcher quitting while 7-Zip runs: 7-Zip is ended at once, not waited
// for, and no signal follows.
void TestInstaller::ownerDestroyedDuringExtraction()
{
#ifndef Q_OS_LINUX
    QSKIP("follows the extractor through /proc");
#else
    const QString pidFile = m_root->filePath(QStringLiteral("extractor.pid"));
    QVERIFY(putSignedExtractor(m_temp, false, true));
    // The process number is written under another name and then moved, so the file is complete as
    // soon as it exists. exec keeps the number, so the sleeping process is the very one the
    // updater started.
    QVERIFY(writeFile(tempFile(QStringLiteral("7z.exe")),
        QStringLiteral("#!/bin/sh\necho $$ > '%1.new' && mv '%1.new' '%1'\nexec sleep 300\n").arg(pidFile).toUtf8()));
    QVERIFY(signWithDevKey(tempFile(QStringLiteral("7z.exe"))));
    QVERIFY(writeFile(m_www + QStringLiteral("/base.7z"), m_archive));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);

    auto* updater = new Updater(settingsFor(nginx.baseUrl()));
    int finished = 0;
    connect(updater, &Updater::finished, this, [&finished] { ++finished; });
    updater->installBasePackage(m_game, nginx.baseUrl() + QStringLiteral("/base.7z"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
    const qint64 extractor = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(extractor > 0);
    const ProcessReaper reaper(extractor);
    // Makes sure that the process is alive beforehand; otherwise the check after the deletion
    // would pass without proving anything.
    QVERIFY(isProcessRunning(extractor));

    delete updater;
    // Checked before the event loop turns again, so the destructor itself must have ended the
    // process.
    QVERIFY(!isProcessRunning(extractor));
    QCoreApplication::processEvents();
    QCOMPARE(finished, 0);
#endif
}

void TestInstaller::brokenExtractionKeepsArchive_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("launcher ends while 7-Zip writes") << true;
    QTest::newRow("7-Zip fails half way") << false;
}

// An extraction that does not end well leaves the checked archive for the
// next start, which unpacks it without a download; what 7-Zip wrote half
// way never appears under a real name.
void TestInstaller::brokenExtractionKeepsArchive()
{
#ifndef Q_OS_LINUX
    QSKIP("follows the extractor through /proc");
#else
    // With killed the updater is deleted while the script sleeps; otherwise the script ends with
    // code 2 and the installation fails in the usual way. Both must leave the same files behind.
    QFETCH(bool, killed);
    const QString pidFile = m_root->filePath(QStringLiteral("extractor.pid"));
    QVERIFY(putSignedExtractor(m_temp, false, true));
    // Writes the start of a file where 7-Zip unpacks to, then waits to be ended, or fails.
    QVERIFY(writeFile(tempFile(QStringLiteral("7z.exe")),
        QStringLiteral("#!/bin/sh\nout=${4#-o}\nhead -c 1000 '%1' > \"$out/gta_sa.exe\"\n"
                       "echo $$ > '%2.new' && mv '%2.new' '%2'\n%3\n")
            .arg(m_source + QStringLiteral("/gta_sa.exe"), pidFile,
                killed ? QStringLiteral("exec sleep 300") : QStringLiteral("exit 2"))
            .toUtf8()));
    QVERIFY(signWithDevKey(tempFile(QStringLiteral("7z.exe"))));
    QVERIFY(writeFile(m_www + QStringLiteral("/base.7z"), m_archive));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const QString url = nginx.baseUrl() + QStringLiteral("/base.7z");

    if (killed) {
        auto* updater = new Updater(settingsFor(nginx.baseUrl()));
        updater->installBasePackage(m_game, url);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
        const qint64 extractor = readFile(pidFile).trimmed().toLongLong();
        QVERIFY(extractor > 0);
        const ProcessReaper reaper(extractor);
        delete updater;
    } else {
        const InstallRun run = install(settingsFor(nginx.baseUrl()), url);
        QCOMPARE(run.finishedCount, 1);
        QVERIFY(!run.success);
    }
    // The script did write a gta_sa.exe into the folder it was told to use. That the game folder
    // has none shows that unpacking goes to a separate place first.
    QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/gta_sa.exe")));
    QVERIFY(QFileInfo::exists(tempFile(QStringLiteral("base.7z"))));
    // One download so far. The same count after the second installation proves that the kept
    // archive was used.
    QCOMPARE(nginx.accessLog("/base.7z").size(), 1);

    // The next start, with a sound extractor.
    QVERIFY(putSignedExtractor(m_temp));
    const InstallRun run = install(settingsFor(nginx.baseUrl()), url);
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(run.success);
    QCOMPARE(nginx.accessLog("/base.7z").size(), 1);
    checkInstalled();
    // The folder used for unpacking, including what the broken run left in it, is gone after a
    // success.
    QVERIFY(!QFileInfo::exists(m_game + QStringLiteral("/.vendramoria-unpack")));
    QCOMPARE(fileList(m_temp), QStringList());
    // Progress ends at the full size although nothing was downloaded, so a progress display still
    // reaches its end.
    QCOMPARE(run.progress.last(), qMakePair(qlonglong(m_archive.size()), qlonglong(m_archive.size())));
    checkLog({ QStringLiteral("..."),
        QStringLiteral("[INFO] Paquete base ya descargado y verificado, se extrae sin descargarlo de nuevo."),
        QStringLiteral("[OK] Descarga completada. Extrayendo con 7z..."), QStringLiteral("...") });
#endif
}

// The game folder's disk cannot hold the unpacked game the signed file
// manifest describes: refused before anything is downloaded.
void TestInstaller::noRoomToUnpack()
{
    QVERIFY(putSignedExtractor(m_www));
    QVERIFY(writeFile(m_www + QStringLiteral("/base.7z"), m_archive));
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/base.7z")));
    // 2^50 is 1125899906842624, the figure expected in the log below. JSON numbers are stored as
    // double, which holds a power of two exactly.
    const QJsonObject file { { QStringLiteral("path"), QStringLiteral("gta_sa.exe") },
        { QStringLiteral("size"), double(qint64(1) << 50) },
        { QStringLiteral("hash"), QStringLiteral("0123456789abcdef0123456789abcdef01234567") } };
    const QJsonObject manifest { { QStringLiteral("baseUrl"), QStringLiteral("https://example.invalid/") },
        { QStringLiteral("files"), QJsonArray { file } } };
    QVERIFY(writeFile(m_www + QStringLiteral("/manifest.json"), QJsonDocument(manifest).toJson()));
    // Archive, extractor and manifest are present and properly signed, so the missing room is the
    // one thing that can stop this installation.
    QVERIFY(signWithDevKey(m_www + QStringLiteral("/manifest.json")));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);
    const QByteArray old = readFile(m_game + QStringLiteral("/data/gta.dat"));

    const InstallRun run = install(settingsFor(nginx.baseUrl()), nginx.baseUrl() + QStringLiteral("/base.7z"));
    QCOMPARE(run.finishedCount, 1);
    QVERIFY(!run.success);
    // Tells a full disk apart from other failures, which the success flag alone cannot do.
    QCOMPARE(run.fault, LocalFault::NoRoom);
    checkLog({ QStringLiteral("..."),
        QStringLiteral("^[ERROR] No hay espacio suficiente en el disco: not enough free space in ")
            + QDir::toNativeSeparators(m_game) + QStringLiteral(": the unpacked game needs 1125899906842624 bytes") });
    QVERIFY(nginx.accessLog("/base.7z").isEmpty());
    // The temporary folder has no extractor, and still it is not requested: the check for room
    // comes before that download too.
    QVERIFY(nginx.accessLog("/7z.exe").isEmpty());
    QCOMPARE(fileList(m_temp), QStringList());
    // The log is the only thing added to the game folder; the older game file is still there and,
    // as compared next, unchanged.
    QCOMPARE(fileList(m_game), QStringList({ QStringLiteral("data/gta.dat"), QStringLiteral("install_log.txt") }));
    QCOMPARE(readFile(m_game + QStringLiteral("/data/gta.dat")), old);
}

// The extractor runs in the temporary folder: folders given relative to the
// caller's working directory must still reach the right places.
void TestInstaller::relativeFolders()
{
    QVERIFY(putSignedExtractor(m_www));
    const QString archive = m_www + QStringLiteral("/base.7z");
    QVERIFY(writeFile(archive, m_archive));
    QVERIFY(signWithDevKey(archive));
    NginxServer nginx(m_www);
    VENDRAMORIA_START_NGINX(nginx);

    const QString previous = QDir::currentPath();
    // The working directory belongs to the whole process. The guard restores it also when a check
    // returns early; otherwise later tests would start in a folder that cleanup() has deleted.
    const auto restore = qScopeGuard([&previous] { QDir::setCurrent(previous); });
    // From here "temp" means m_temp and "Games/GameBase" means m_game, so the checks below can go
    // on using the absolute paths.
    QVERIFY(QDir::setCurrent(m_root->path()));
    UpdaterSettings settings = settingsFor(nginx.baseUrl());
    settings.tempDir = QStringLiteral("temp");
    InstallRun run;
    {
        // install() is not used because it passes the absolute m_game. The block ends the updater
        // before the results are examined.
        Updater updater(settings);
        connect(&updater, &Updater::finished, this, [&run](bool success) {
            ++run.finishedCount;
            run.success = success;
        });
        updater.installBasePackage(QStringLiteral("Games/GameBase"), nginx.baseUrl() + QStringLiteral("/base.7z"));
        QVERIFY(QTest::qWaitFor([&run] { return run.finishedCount > 0; }, 90000));
    }
    QVERIFY(run.success);
    checkInstalled();
    // Had the extractor taken the relative game folder from its own working folder, the game would
    // have landed here.
    QVERIFY(!QFileInfo::exists(m_temp + QStringLiteral("/Games")));
}

// Starts without a graphical application, so no display is needed, but with the event loop that
// the updater's signals and the timers depend on.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
