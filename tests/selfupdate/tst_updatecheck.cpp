/*
 * Runs the launcher's self-update from manifest to handover against local servers and checks the
 * outcome, the events shown and the files left behind. An nginx server publishes manifests and
 * signed launchers from one folder, while a scripted server produces the broken or slow answers.
 * Most tests publish a manifest, build settings that point at it, call runSelfUpdate() with a
 * recording view and handover, and then read the recordings and the folders. The servers live for
 * the whole run, whereas the application and state folders are new for each test. The last two
 * tests look at the real dialog.
 */
#include "net/temporaryname.h"
#include "platform/handover.h"
#include "selfupdate/launcherupdate.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/updaterdialog.h"
#include "tests/support/devkey.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using Outcome = SelfUpdateResult::Outcome;

// The release the manifests offer by default. settings() claims 10.25.6 is running, so this one
// counts as newer.
const QString Version = QStringLiteral("10.25.7");
// The tests' update check gives up after this, whatever the server does.
constexpr int CheckBudgetMs = 2000;
// This text and the next are compared exactly with what the update shows, so a change of wording
// there has to be repeated here.
const QString DownloadFailed = QStringLiteral("Error al descargar la actualización.");
const QString CreateFailed = QStringLiteral("No se pudo crear el archivo de actualización.");

// Test bytes that differ from one 256-byte block to the next, so a lost or misplaced block shows
// in a comparison. Without the shifted part the sequence would repeat: byte 256 would equal byte
// 0, but i >> 8 is 1 there and makes it 1. At the size used here, i * 131 stays near 412 million
// and fits an int.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131) ^ (i >> 8));
    return data;
}

// Everything the update shows, in order: "status:TEXT", "progress:N", "open", "close".
class RecordingView final : public UpdateProgressView {
public:
    QStringList events;
    void open() override { events << QStringLiteral("open"); }
    void setStatus(const QString& text) override { events << QStringLiteral("status:") + text; }
    void setProgress(int percent) override
    {
        const QString event = QStringLiteral("progress:") + QString::number(percent);
        // Repeats are dropped, so the list does not depend on how often the same percentage is
        // reported: 0, 0, 1 gives two events. On an empty list value(-1) returns an empty string,
        // so the first percentage is recorded.
        if (events.value(events.size() - 1) != event)
            events << event;
    }
    void repaint() override { }
    void close() override { events << QStringLiteral("close"); }
};

// Writes nothing but notes what it was handed; start() succeeds as told.
class RecordingHandover final : public Handover {
public:
    explicit RecordingHandover(bool starts = true)
        : m_starts(starts)
    {
    }
    QString scriptFileName() const override { return QStringLiteral("update_launcher.test"); }
    QString scriptText(const HandoverRequest& request) const override
    {
        *m_request = request;
        // Built from the two manifest fields alone, so handsOver() can find them again in the
        // script file and prove that this text was written unchanged.
        return QStringLiteral("script for ") + request.changelog + QLatin1Char(' ') + request.date;
    }
    // Notes the path before it answers, so a refused start still leaves a trace. An empty
    // m_started therefore means that start() was never called, which several tests rely on.
    bool start(const QString& scriptPath, const HandoverRequest&) const override
    {
        *m_started = scriptPath;
        return m_starts;
    }
    // Held through pointers because the overrides are const: they may not change a member, but
    // they may write to what it points at.
    std::shared_ptr<HandoverRequest> m_request = std::make_shared<HandoverRequest>();
    std::shared_ptr<QString> m_started = std::make_shared<QString>();

private:
    bool m_starts;
};

QByteArray manifestJson(const QJsonObject& object)
{
    return QJsonDocument(object).toJson();
}

// A complete manifest for one launcher URL. The changelog and date are plain values that
// handsOver() replaces with more awkward ones.
QJsonObject manifestFor(const QString& url, const QString& version = Version)
{
    return QJsonObject { { QStringLiteral("version"), version }, { QStringLiteral("url"), url },
        { QStringLiteral("changelog"), QStringLiteral("https://u.example/updates/changelog.txt") },
        { QStringLiteral("date"), QStringLiteral("16/12/2026") } };
}

} // namespace

// Qt Test runs these slots in the order they are declared, and some tests depend on it:
// newFileCannotBeCreated() reads an access log that it does not clear, and dialogDuringUpdate()
// replaces a route that slowDownloadEndsWithTheRoad() needs.
class TestUpdateCheck : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void noUpdate_data();
    void noUpdate();
    void downloadFails_data();
    void downloadFails();
    void slowDownloadEndsWithTheRoad();
    void releaseWithoutItsVersion();
    void newFileCannotBeCreated();
    void scriptCannotBeWritten();
    void scriptDoesNotStart();
    void handsOver();
    void installsOnce();
    void progress_data();
    void progress();

    void dialogTexts();
    void dialogDuringUpdate();

private:
    // Settings for the current test's folders. Without a handover a new recording one is used, for
    // tests that do not look at it.
    SelfUpdateSettings settings(const QString& manifestUrl, std::shared_ptr<Handover> handover = {}) const;
    // Publishes manifest as www/NAME.json; its URL.
    QString publishManifest(const QString& name, const QByteArray& json) const;
    // Hidden entries are included because the partial download's name starts with a dot, and
    // folders because some tests put one in the way. QDir sorts by name, so the result can be
    // compared with a fixed list.
    QStringList appDirEntries() const
    {
        return QDir(m_app->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Declared before the servers, so it is destroyed after them and nginx never outlives the
    // folder it serves.
    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<QTemporaryDir> m_app;
    std::unique_ptr<QTemporaryDir> m_state;
    std::unique_ptr<NginxServer> m_nginx;
    std::unique_ptr<ScriptedHttpServer> m_faults;
    // The bytes of nearly every launcher published here, kept to compare with the file the update
    // writes.
    QByteArray m_executable;
};

// Builds everything the tests share: first trust in the test certificate, then the signed files,
// then the two servers. The launchers differ in one respect each, mostly in the signature, so a
// refused one can only have been refused for that.
void TestUpdateCheck::initTestCase()
{
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    QVERIFY(!devPublicKey().isEmpty());
    m_www.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid());
    const QString www = m_www->path();
    // 3,145,745 bytes: the odd 17 leave a short last block, and the size lies far beyond the
    // 100,000 bytes after which the stall and reset routes break off.
    m_executable = pattern(3 * 1024 * 1024 + 17);
    // The new launcher, signed for its version; others signed wrongly.
    QVERIFY(writeFile(www + QStringLiteral("/Vendramoria.exe"), m_executable));
    QVERIFY(signWithDevKey(www + QStringLiteral("/Vendramoria.exe"), QStringLiteral("Vendramoria 10.25.7")));
    QVERIFY(writeFile(www + QStringLiteral("/old.exe"), m_executable));
    // A good signature from the trusted key, but its comment names 10.25.6 while the manifest
    // offers 10.25.7. Just the version check can refuse it.
    QVERIFY(signWithDevKey(www + QStringLiteral("/old.exe"), QStringLiteral("Vendramoria 10.25.6")));
    QVERIFY(writeFile(www + QStringLiteral("/unsigned.exe"), m_executable));
    QVERIFY(writeFile(www + QStringLiteral("/tampered.exe"), m_executable));
    QVERIFY(signWithDevKey(www + QStringLiteral("/tampered.exe"), QStringLiteral("Vendramoria 10.25.7")));
    // One byte is added after signing, so the signature file itself is in order and the mismatch
    // shows once the content has been checked against it.
    QVERIFY(writeFile(www + QStringLiteral("/tampered.exe"), m_executable + "x"));
    // A valid signature over the right bytes, made with a key that settings() does not list as
    // trusted.
    TestKeyPair other;
    QVERIFY(makeKeyPair(www + QStringLiteral("/keys"), &other));
    QVERIFY(writeFile(www + QStringLiteral("/otherkey.exe"), m_executable));
    QVERIFY(
        signWithKey(other.secretKeyPath, www + QStringLiteral("/otherkey.exe"), QStringLiteral("Vendramoria 10.25.7")));
    QVERIFY(writeFile(www + QStringLiteral("/legacy.exe"), m_executable));
    // The last argument asks for a legacy signature. Key, content and version are all right, so
    // the refusal in downloadFails() is due to the signature's form.
    QVERIFY(signWithKey(
        devSecretKeyPath(), www + QStringLiteral("/legacy.exe"), QStringLiteral("Vendramoria 10.25.7"), true));
    QVERIFY(writeFile(www + QStringLiteral("/garbage.exe"), m_executable));
    QVERIFY(writeFile(www + QStringLiteral("/garbage.exe.minisig"), "untrusted comment: x\nnot a signature\n"));

    m_nginx.reset(new NginxServer(www));
    VENDRAMORIA_START_NGINX(*m_nginx);

    // Faults nginx can't make. The check blocks this thread: the server runs on its own.
    m_faults.reset(new ScriptedHttpServer);
    ScriptedHttpServer::Options options;
    options.ownThread = true;
    QVERIFY(m_faults->start(options));
    // This signature fits every route below that serves m_executable, as it covers the same bytes.
    // Those downloads can then fail through the transfer and not through the check.
    const QByteArray signature = readFile(www + QStringLiteral("/Vendramoria.exe.minisig"));
    // The lambda is called on the spot, which builds the response inside the argument. The URL
    // string in this body is never closed, so no part of it can be parsed as a finished manifest.
    m_faults->setRoute(QStringLiteral("/manifest-endless.json"), [] {
        ScriptedResponse r = ScriptedResponse::ok("{\"version\":\"10.25.7\",\"url\":\"");
        r.endlessBody = true;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/manifest-silent.json"), [] {
        ScriptedResponse r;
        r.noResponse = true;
        return r;
    }());
    // One byte every 300 ms: never quiet for long, never done.
    m_faults->setRoute(QStringLiteral("/manifest-trickle.json"), [] {
        ScriptedResponse r = ScriptedResponse::ok(QByteArray(4096, ' '));
        r.trickleMs = 300;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/manifest-headers.json"), [] {
        // Far past both the head's size and its field count (the scripted
        // server is too slow for the 100,000 lines of a real flood).
        ScriptedResponse r = ScriptedResponse::ok("{}");
        // A line such as "X-Filler-1000: " with its 40 letters and line end takes 57 bytes, which
        // makes about 170 kB for the 3000 fields.
        for (int i = 0; i < 3000; ++i)
            r.header("X-Filler-" + QByteArray::number(i), QByteArray(40, 'x'));
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/sigtrickle.exe"), ScriptedResponse::ok(m_executable));
    // The executable behind this signature is served normally. The update has to give up on the
    // signature alone, before the dialog opens.
    m_faults->setRoute(QStringLiteral("/sigtrickle.exe.minisig"), [signature] {
        ScriptedResponse r = ScriptedResponse::ok(signature);
        r.trickleMs = 300;
        return r;
    }());
    // One byte every 50 ms is never silent for the 500 ms of the stall timeout, so this route has
    // to be ended by the low-speed rule, at about 20 bytes a second.
    m_faults->setRoute(QStringLiteral("/trickle.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        r.trickleMs = 50;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/trickle.exe.minisig"), ScriptedResponse::ok(signature));
    m_faults->setRoute(QStringLiteral("/slow.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        r.trickleMs = 50;
        r.trickleBytes = 256; // 5 KB/s: above the low-speed rule, ten minutes for the file
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/slow.exe.minisig"), ScriptedResponse::ok(signature));
    // Goes on after the real content, so the size cap has to stop it. downloadFails() lowers that
    // cap to twice the real size to get there quickly.
    m_faults->setRoute(QStringLiteral("/endless.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        r.endlessBody = true;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/endless.exe.minisig"), ScriptedResponse::ok(signature));
    // Falls silent with the connection open, unlike /reset.exe, which breaks it. Both leave
    // 100,000 good bytes that a later start can go on from.
    m_faults->setRoute(QStringLiteral("/stall.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        r.stallAfterBytes = 100000;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/stall.exe.minisig"), ScriptedResponse::ok(signature));
    m_faults->setRoute(QStringLiteral("/reset.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        r.resetAfterBytes = 100000;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/reset.exe.minisig"), ScriptedResponse::ok(signature));
    // Announces more than any launcher may be, then sends nothing.
    m_faults->setRoute(QStringLiteral("/huge.exe"), [] {
        ScriptedResponse r = ScriptedResponse::ok(QByteArray(10, 'x'));
        r.header("Content-Length", QByteArray::number(513LL * 1024 * 1024));
        // Holds back even the ten bytes, so the announced 537,919,488 are all the update has to
        // judge by.
        r.stallAfterBytes = 0;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/huge.exe.minisig"), ScriptedResponse::ok(signature));
    m_faults->setRoute(QStringLiteral("/bigsig.exe"), ScriptedResponse::ok(m_executable));
    m_faults->setRoute(QStringLiteral("/bigsig.exe.minisig"), [signature] {
        // The real signature followed by 16 KiB of line ends. As no length is announced, the
        // excess can only be noticed by counting what arrives.
        ScriptedResponse r = ScriptedResponse::ok(signature + QByteArray(16 * 1024, '\n'));
        r.omitContentLength = true;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/chunked.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        // A good download whose size is unknown until it ends, used by progress() to see what the
        // bar does without a total.
        r.omitContentLength = true;
        return r;
    }());
    m_faults->setRoute(QStringLiteral("/chunked.exe.minisig"), ScriptedResponse::ok(signature));
}

// Each test, and each data row, starts with empty folders. Otherwise a partial download or a
// remembered installation from one row would change the outcome of the next.
void TestUpdateCheck::init()
{
    m_app.reset(new QTemporaryDir);
    QVERIFY(m_app->isValid());
    m_state.reset(new QTemporaryDir);
    QVERIFY(m_state->isValid());
}

void TestUpdateCheck::cleanup()
{
    m_app.reset();
    m_state.reset();
}

SelfUpdateSettings TestUpdateCheck::settings(const QString& manifestUrl, std::shared_ptr<Handover> handover) const
{
    SelfUpdateSettings settings;
    settings.manifestUrl = manifestUrl;
    settings.currentVersion = QStringLiteral("10.25.6");
    settings.appDir = m_app->path();
    settings.appFile = m_app->filePath(QStringLiteral("Vendramoria.exe"));
    // Passed through to the handover request and compared there. The recording handover neither
    // waits for this process nor touches it.
    settings.processId = 4242;
    settings.trustedKeys = QStringList { devPublicKey() };
    settings.handover = handover ? std::move(handover) : std::make_shared<RecordingHandover>();
    settings.stateDir = m_state->path();
    settings.checkBudgetMs = CheckBudgetMs;
    // Short limits, so that the stalled and trickled routes fail within seconds: half a second of
    // silence or a slow one-second window ends an attempt, and there are two attempts.
    settings.downloadLimits.stallTimeoutMs = 500;
    settings.downloadLimits.lowSpeedWindowMs = 1000;
    settings.downloadLimits.maxAttempts = 2;
    settings.failurePauseMs = 0;
    settings.installPauseMs = 0;
    return settings;
}

// A later call with the same name replaces the file, so tests can share the name "manifest". The
// manifest always comes from nginx, even when the launcher it names is on the fault server.
QString TestUpdateCheck::publishManifest(const QString& name, const QByteArray& json) const
{
    writeFile(m_www->filePath(name + QStringLiteral(".json")), json);
    return m_nginx->baseUrl() + QLatin1Char('/') + name + QStringLiteral(".json");
}

void TestUpdateCheck::noUpdate_data()
{
    QTest::addColumn<QString>("where"); // "nginx", "faults" or "closed"
    // Its meaning depends on the first column: the JSON to publish for nginx, a path on the fault
    // server, and unused for "closed".
    QTest::addColumn<QByteArray>("manifest");
    // A download killed half way, left by an earlier start: removed once the
    // manifest shows that no newer release is published.
    QTest::addColumn<bool>("leftoverGone");
    const QByteArray url = "\"url\":\"https://localhost/V.exe\"";
    QTest::newRow("same version") << "nginx" << QByteArray("{\"version\":\"10.25.6\"," + url + "}") << true;
    // Versions have to be compared by number: as text, "9.0" would sort after "10.25.6" and pass
    // for an update.
    QTest::newRow("older version") << "nginx" << QByteArray("{\"version\":\"9.0\"," + url + "}") << true;
    QTest::newRow("version missing") << "nginx" << QByteArray("{" + url + "}") << true;
    QTest::newRow("version not a string") << "nginx" << QByteArray("{\"version\":11," + url + "}") << true;
    QTest::newRow("version junk") << "nginx" << QByteArray("{\"version\":\"10.x\"," + url + "}") << true;
    // From here on no manifest object could be read, so nothing is known about the published
    // release and the leftover has to stay. The rows above did deliver an object, even where its
    // version is of no use.
    QTest::newRow("not JSON") << "nginx" << QByteArray("<html>upgrade now</html>") << false;
    QTest::newRow("not an object") << "nginx" << QByteArray("[{\"version\":\"11.0\"}]") << false;
    // An empty manifest on nginx publishes nothing, so the URL stays at /missing.json.
    QTest::newRow("HTTP error") << "nginx" << QByteArray() << false;
    QTest::newRow("no server") << "closed" << QByteArray() << false;
    QTest::newRow("endless manifest") << "faults" << QByteArray("/manifest-endless.json") << false;
    QTest::newRow("silent server") << "faults" << QByteArray("/manifest-silent.json") << false;
    QTest::newRow("trickled manifest") << "faults" << QByteArray("/manifest-trickle.json") << false;
    QTest::newRow("header flood") << "faults" << QByteArray("/manifest-headers.json") << false;
}

void TestUpdateCheck::noUpdate()
{
    QFETCH(QString, where);
    QFETCH(QByteArray, manifest);
    QFETCH(bool, leftoverGone);
    // Planted under the names the update itself would use, so that it recognises them as its own
    // unfinished download.
    const QString partial = TemporaryName::partialPath(newExecutablePath(m_app->path()));
    QVERIFY(writeFile(partial, "half an executable"));
    QVERIFY(writeFile(TemporaryName::partialInfoPath(newExecutablePath(m_app->path())), "its validator"));
    QString url = m_nginx->baseUrl() + QStringLiteral("/missing.json");
    // Names the file after the row, "same version" becoming same-version.json, so each row has a
    // manifest of its own.
    if (where == QLatin1String("nginx") && !manifest.isEmpty())
        url = publishManifest(
            QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')), manifest);
    else if (where == QLatin1String("faults"))
        url = m_faults->baseUrl() + QString::fromLatin1(manifest);
    else if (where == QLatin1String("closed"))
        url = QStringLiteral("https://127.0.0.1:9/updates/manifest.json");

    RecordingView view;
    QElapsedTimer clock;
    clock.start();
    const SelfUpdateResult result = runSelfUpdate(settings(url), view);
    // Start-up waits for the check's budget at most, whatever the server does
    // (the margin is for the transfer thread's start and end).
    QVERIFY2(clock.elapsed() < CheckBudgetMs + 3000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(result.outcome == Outcome::NoUpdate, qPrintable(result.detail));
    QVERIFY(result.goOn());
    // Not even "open" is recorded: a start without an update shows the player nothing.
    QVERIFY(view.events.isEmpty());
    // One comparison serves both cases: the folder must be empty where the leftover goes, and must
    // not be where it stays.
    QCOMPARE(appDirEntries().isEmpty(), leftoverGone);
}

void TestUpdateCheck::downloadFails_data()
{
    QTest::addColumn<QString>("url"); // "/x" on nginx, "faults:/x" on the fault server, or a whole URL
    // A release refused by its signature is refused before the dialog opens:
    // it would otherwise flash at every start.
    QTest::addColumn<bool>("opensDialog");
    QTest::addColumn<bool>("kept"); // cut short, the executable's bytes stay for the next start
    QTest::newRow("not found") << "/missing.exe" << false << false;
    // This URL and the next match neither prefix, so they reach the manifest as they are and the
    // update has to refuse them itself.
    QTest::newRow("empty url") << "" << false << false;
    QTest::newRow("not http") << "file:///bin/sh" << false << false;
    QTest::newRow("signature missing") << "/unsigned.exe" << false << false;
    // The one signature fault that opens the dialog: key and version are right, and the content
    // can be judged only after the download.
    QTest::newRow("content changed") << "/tampered.exe" << true << false;
    QTest::newRow("other key") << "/otherkey.exe" << false << false;
    QTest::newRow("signature garbage") << "/garbage.exe" << false << false;
    QTest::newRow("legacy signature") << "/legacy.exe" << false << false;
    QTest::newRow("signed for another version") << "/old.exe" << false << false;
    QTest::newRow("stalls") << "faults:/stall.exe" << true << true;
    QTest::newRow("connection reset") << "faults:/reset.exe" << true << true;
    QTest::newRow("executable over the cap") << "faults:/huge.exe" << true << false;
    QTest::newRow("signature over the cap") << "faults:/bigsig.exe" << false << false;
    QTest::newRow("signature trickled") << "faults:/sigtrickle.exe" << false << false;
    QTest::newRow("executable trickled") << "faults:/trickle.exe" << true << true;
    // Nothing is kept here or for the file over the cap, as a file that is too large is no use to
    // resume. The interrupted transfers above do keep their bytes.
    QTest::newRow("endless executable") << "faults:/endless.exe" << true << false;
}

void TestUpdateCheck::downloadFails()
{
    QFETCH(QString, url);
    QFETCH(bool, opensDialog);
    QFETCH(bool, kept);
    if (url.startsWith(QLatin1Char('/')))
        url = m_nginx->baseUrl() + url;
    else if (url.startsWith(QLatin1String("faults:")))
        url = m_faults->baseUrl() + url.mid(7);
    const QString manifest = publishManifest(QStringLiteral("manifest"), manifestJson(manifestFor(url)));

    RecordingView view;
    auto handover = std::make_shared<RecordingHandover>();
    SelfUpdateSettings values = settings(manifest, handover);
    // 6,291,490 bytes, which leaves room for the real file in the other rows.
    values.maxExecutableBytes = 2 * m_executable.size(); // the endless body passes it soon
    const SelfUpdateResult result = runSelfUpdate(values, view);
    QVERIFY2(result.outcome == Outcome::DownloadFailed, qPrintable(result.detail));
    QVERIFY(result.goOn());
    if (opensDialog) {
        QCOMPARE(view.events.value(0), QStringLiteral("open"));
        QCOMPARE(view.events.value(1), QStringLiteral("status:Actualizando a versión 10.25.7..."));
        // Only the two ends of the list are compared, because the number of progress events
        // between them depends on how the bytes arrive.
        QCOMPARE(view.events.mid(view.events.size() - 2),
            QStringList({ QStringLiteral("status:") + DownloadFailed, QStringLiteral("close") }));
        QVERIFY(!view.events.contains(QStringLiteral("status:Instalando actualización...")));
    } else {
        QCOMPARE(view.events, QStringList());
    }
    // Nothing was handed over; a partial file stays only when its bytes may serve the next start.
    const QStringList partial { QStringLiteral(".Vendramoria_new.exe.part"),
        QStringLiteral(".Vendramoria_new.exe.part.info") };
    // The order matches the sorted listing: the .part file comes before its .part.info. The list
    // also shows that no script and no finished executable were left.
    QCOMPARE(appDirEntries(), kept ? partial : QStringList());
    QVERIFY(handover->m_started->isEmpty());
}

// A release signed without its version in the trusted comment: the operator
// reads which signature and how to sign it again.
void TestUpdateCheck::releaseWithoutItsVersion()
{
    const QString url = m_nginx->baseUrl() + QStringLiteral("/old.exe");
    const QString manifest = publishManifest(QStringLiteral("manifest"), manifestJson(manifestFor(url)));
    RecordingView view;
    const SelfUpdateResult result = runSelfUpdate(settings(manifest), view);
    QCOMPARE(result.outcome, Outcome::DownloadFailed);
    QVERIFY2(result.detail.contains(url + QStringLiteral(".minisig")), qPrintable(result.detail));
    // The comment that was found, told apart from the wanted one below by its version. The -t is
    // minisign's option for the trusted comment, so the operator can copy it into the signing
    // command.
    QVERIFY2(result.detail.contains(QStringLiteral("\"Vendramoria 10.25.6\"")), qPrintable(result.detail));
    QVERIFY2(result.detail.contains(QStringLiteral("-t \"Vendramoria 10.25.7\"")), qPrintable(result.detail));
}

void TestUpdateCheck::newFileCannotBeCreated()
{
    QVERIFY(QDir().mkpath(newExecutablePath(m_app->path()))); // a folder where the file would go
    const QString manifest = publishManifest(
        QStringLiteral("manifest"), manifestJson(manifestFor(m_nginx->baseUrl() + QStringLiteral("/Vendramoria.exe"))));
    RecordingView view;
    const SelfUpdateResult result = runSelfUpdate(settings(manifest), view);
    QCOMPARE(result.outcome, Outcome::FileFailed);
    QVERIFY(result.goOn());
    QCOMPARE(view.events.mid(view.events.size() - 2),
        QStringList({ QStringLiteral("status:") + CreateFailed, QStringLiteral("close") }));
    // The obstacle is noticed before the executable is asked for. The log is not cleared first, so
    // no test that runs earlier may fetch this path from m_nginx.
    QVERIFY(m_nginx->accessLog(QByteArrayLiteral("/Vendramoria.exe")).isEmpty());
}

void TestUpdateCheck::scriptCannotBeWritten()
{
    auto handover = std::make_shared<RecordingHandover>();
    // A folder under the script's name makes writing the script fail, after the download has
    // already succeeded.
    QVERIFY(QDir().mkpath(m_app->filePath(handover->scriptFileName())));
    const QString manifest = publishManifest(
        QStringLiteral("manifest"), manifestJson(manifestFor(m_nginx->baseUrl() + QStringLiteral("/Vendramoria.exe"))));
    RecordingView view;
    const SelfUpdateResult result = runSelfUpdate(settings(manifest, handover), view);
    QCOMPARE(result.outcome, Outcome::ScriptFailed);
    QVERIFY(result.goOn());
    QCOMPARE(view.events.mid(view.events.size() - 3),
        QStringList({ QStringLiteral("status:Instalando actualización..."), QStringLiteral("status:") + CreateFailed,
            QStringLiteral("close") }));
    // The finished executable has been removed again, since without a script nothing would ever
    // put it in place.
    QCOMPARE(appDirEntries(), QStringList { handover->scriptFileName() }); // only the folder that was in the way
    QVERIFY(handover->m_started->isEmpty());
}

void TestUpdateCheck::scriptDoesNotStart()
{
    auto handover = std::make_shared<RecordingHandover>(false);
    const QString manifest = publishManifest(
        QStringLiteral("manifest"), manifestJson(manifestFor(m_nginx->baseUrl() + QStringLiteral("/Vendramoria.exe"))));
    RecordingView view;
    const SelfUpdateResult result = runSelfUpdate(settings(manifest, handover), view);
    QCOMPARE(result.outcome, Outcome::StartFailed);
    QVERIFY(result.goOn());
    QCOMPARE(view.events.last(), QStringLiteral("close"));
    // The start was tried and refused, which tells this case from scriptCannotBeWritten(). The
    // next line shows that the script and the new executable were both taken away again.
    QVERIFY(!handover->m_started->isEmpty());
    QVERIFY(appDirEntries().isEmpty());
    // Not installed, so not remembered as installed either.
    QVERIFY(QDir(m_state->path()).isEmpty());
}

void TestUpdateCheck::handsOver()
{
    // The request count at the end covers this run alone, whatever earlier tests fetched.
    m_nginx->clearAccessLog();
    auto handover = std::make_shared<RecordingHandover>();
    QJsonObject object = manifestFor(m_nginx->baseUrl() + QStringLiteral("/Vendramoria.exe"));
    // A space and a percent sign, and below a date in words: both fields have to reach the
    // handover exactly as the manifest gives them, without decoding or reformatting.
    object.insert(QStringLiteral("changelog"), QStringLiteral("https://u.example/notas 100%.txt"));
    object.insert(QStringLiteral("date"), QStringLiteral("16 de diciembre"));
    const QString manifest = publishManifest(QStringLiteral("manifest"), manifestJson(object));
    RecordingView view;
    const SelfUpdateResult result = runSelfUpdate(settings(manifest, handover), view);
    QVERIFY2(result.outcome == Outcome::HandedOver, qPrintable(result.detail));
    QVERIFY(!result.goOn());
    QCOMPARE(view.events.value(0), QStringLiteral("open"));
    QCOMPARE(view.events.value(1), QStringLiteral("status:Actualizando a versión 10.25.7..."));
    // The bar is set to 0 before any bytes count, so it never shows an old value.
    QCOMPARE(view.events.value(2), QStringLiteral("progress:0"));
    QCOMPARE(view.events.mid(view.events.size() - 2),
        QStringList({ QStringLiteral("status:Instalando actualización..."), QStringLiteral("close") }));

    const QString newFile = newExecutablePath(m_app->path());
    QCOMPARE(readFile(newFile), m_executable);
    const HandoverRequest& request = *handover->m_request;
    QCOMPARE(request.appFile, m_app->filePath(QStringLiteral("Vendramoria.exe")));
    QCOMPARE(request.newFile, newFile);
    QCOMPARE(request.appDir, m_app->path());
    QCOMPARE(request.changelog, QStringLiteral("https://u.example/notas 100%.txt"));
    QCOMPARE(request.date, QStringLiteral("16 de diciembre"));
    QCOMPARE(request.processId, qint64(4242));
    const QString script = m_app->filePath(handover->scriptFileName());
    QCOMPARE(*handover->m_started, script);
    // The file on disk is what scriptText() returned, and the path given to start() above is that
    // same file.
    QCOMPARE(readFile(script), QByteArray("script for https://u.example/notas 100%.txt 16 de diciembre"));
    // Plain GETs without content coding.
    const QVector<NginxLogEntry> requests = m_nginx->accessLog(QByteArrayLiteral("/Vendramoria.exe"));
    // One entry means that the file was fetched in a single transfer, with no retry and no request
    // just to learn its size.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().status, 200);
}

// A download slow enough for days but fast enough for the low-speed rule:
// the update as a whole gives up, start-up goes on, and the bytes stay.
void TestUpdateCheck::slowDownloadEndsWithTheRoad()
{
    const QString manifest = publishManifest(
        QStringLiteral("manifest"), manifestJson(manifestFor(m_faults->baseUrl() + QStringLiteral("/slow.exe"))));
    RecordingView view;
    SelfUpdateSettings values = settings(manifest);
    // At 256 bytes every 50 ms about 15 kB arrive in these 3 seconds, out of more than 3 MB, so
    // this limit is certain to end the download.
    values.roadBudgetMs = 3000;
    QElapsedTimer clock;
    clock.start();
    const SelfUpdateResult result = runSelfUpdate(values, view);
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(result.outcome == Outcome::DownloadFailed, qPrintable(result.detail));
    QVERIFY(result.goOn());
    // The wording shows which limit struck: the overall budget and not the stall or low-speed
    // rule, which would also give DownloadFailed.
    QVERIFY2(result.detail.contains(QLatin1String("no complete answer within")), qPrintable(result.detail));
    QVERIFY2(elapsed < 10000, qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed)));
    // The bytes received stay with their info file, so a later start need not begin again from
    // nothing.
    QCOMPARE(appDirEntries(),
        (QStringList {
            QStringLiteral(".Vendramoria_new.exe.part"), QStringLiteral(".Vendramoria_new.exe.part.info") }));
}

void TestUpdateCheck::installsOnce()
{
    // The published launcher says it is 10.25.6, the manifest 10.25.7: once
    // installed it finds the same release newer than itself at every start.
    const QString exe = m_www->filePath(QStringLiteral("forgotten.exe"));
    QVERIFY(writeFile(exe, m_executable));
    QVERIFY(signWithDevKey(exe, QStringLiteral("Vendramoria 10.25.7")));
    const QString manifest = publishManifest(
        QStringLiteral("manifest"), manifestJson(manifestFor(m_nginx->baseUrl() + QStringLiteral("/forgotten.exe"))));
    // The file must exist from the start, because the later steps compare what lies here with what
    // was handed over.
    const QString appFile = settings(manifest).appFile;
    QVERIFY(writeFile(appFile, "the old launcher"));
    m_nginx->clearAccessLog();
    using Swap = InstalledUpdate::Settled::Swap;
    // Runs one update and then removes the script file, which the recording handover never
    // executes. Otherwise it would still be in the folder at the listing near the end.
    const auto handOver = [&] {
        RecordingView view;
        const SelfUpdateResult result = runSelfUpdate(settings(manifest), view);
        QFile::remove(m_app->filePath(RecordingHandover().scriptFileName()));
        return result;
    };
    SelfUpdateResult result = handOver();
    QVERIFY2(result.outcome == Outcome::HandedOver, qPrintable(result.detail));
    QCOMPARE(result.previousSwap, Swap::None);

    // The script's move never worked (an antivirus held the file): it put
    // the old launcher back and removed the new file. That start looks for
    // nothing, or it would hand the release over again at once.
    QVERIFY(QFile::remove(newExecutablePath(m_app->path())));
    // With the old launcher in place and the new file gone, this run reports the failed swap
    // instead of checking for updates. One run in between is enough: the next one tries again.
    RecordingView fellBack;
    result = runSelfUpdate(settings(manifest), fellBack);
    QCOMPARE(result.outcome, Outcome::SwapFailed);
    QCOMPARE(result.previousSwap, Swap::NotSwapped);
    QVERIFY(result.goOn());
    QVERIFY(fellBack.events.isEmpty());
    // Still the one download from the first handover, so this start fetched nothing.
    QCOMPARE(m_nginx->accessLog(QByteArrayLiteral("/forgotten.exe")).size(), 1);

    // The player's next start tries the release again, and this time the swap works.
    result = handOver();
    QVERIFY2(result.outcome == Outcome::HandedOver, qPrintable(result.detail));
    QCOMPARE(result.previousSwap, Swap::None);
    QCOMPARE(m_nginx->accessLog(QByteArrayLiteral("/forgotten.exe")).size(), 2);
    // Does by hand what the script does when the swap works. The old file has to go first, as
    // QFile::rename does not overwrite an existing one.
    QVERIFY(QFile::remove(appFile));
    QVERIFY(QFile::rename(newExecutablePath(m_app->path()), appFile));

    // The new launcher confirms it, and then never installs it again.
    for (const Swap found : { Swap::Installed, Swap::None }) {
        RecordingView again;
        result = runSelfUpdate(settings(manifest), again);
        QVERIFY2(result.outcome == Outcome::AlreadyInstalled, qPrintable(result.detail));
        QCOMPARE(result.previousSwap, found);
        QVERIFY(result.goOn());
        QVERIFY(again.events.isEmpty());
    }
    QCOMPARE(appDirEntries(), QStringList { QStringLiteral("Vendramoria.exe") });
    // Two downloads for the two handovers: the starts that found it installed did not fetch the
    // executable.
    QCOMPARE(m_nginx->accessLog(QByteArrayLiteral("/forgotten.exe")).size(), 2);
    // The warning has to name both versions, the one offered and the one running, because their
    // disagreement is what the operator must see.
    const QString line = result.logLine(QStringLiteral("10.25.6"));
    QVERIFY2(line.startsWith(QLatin1String("[WARN]")) && line.contains(QLatin1String("10.25.7"))
            && line.contains(QLatin1String("10.25.6")),
        qPrintable(line));

    // A fixed file, signed again, is another release.
    QVERIFY(writeFile(exe, m_executable + "fixed"));
    QVERIFY(signWithDevKey(exe, QStringLiteral("Vendramoria 10.25.7")));
    RecordingView fixed;
    result = runSelfUpdate(settings(manifest), fixed);
    QVERIFY2(result.outcome == Outcome::HandedOver, qPrintable(result.detail));
    QCOMPARE(readFile(newExecutablePath(m_app->path())), m_executable + "fixed");
}

void TestUpdateCheck::progress_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("sizeKnown");
    QTest::newRow("size announced") << "throttled:/Vendramoria.exe" << true;
    QTest::newRow("size not announced") << "faults:/chunked.exe" << false;
}

void TestUpdateCheck::progress()
{
    QFETCH(QString, url);
    QFETCH(bool, sizeKnown);
    // On loopback a whole file can arrive at once: the known size comes slowly.
    NginxServer::Options slow;
    // At 4 MiB a second the 3 MB file takes about three quarters of a second, time enough for
    // percentages between 0 and 100.
    slow.limitRateBytesPerSecond = 4 * 1024 * 1024;
    NginxServer throttled(m_www->path(), slow);
    if (url.startsWith(QLatin1String("faults:"))) {
        url = m_faults->baseUrl() + url.mid(7);
    } else {
        // Started only for the row that needs it. It serves the same folder as m_nginx, which
        // still delivers the manifest.
        QVERIFY2(throttled.start(), qPrintable(throttled.errorText()));
        // Drops the ten characters of "throttled:", leaving the path.
        url = throttled.baseUrl() + url.mid(10);
    }
    const QString manifest = publishManifest(QStringLiteral("manifest"), manifestJson(manifestFor(url)));
    RecordingView view;
    const SelfUpdateResult result = runSelfUpdate(settings(manifest), view);
    QVERIFY2(result.outcome == Outcome::HandedOver, qPrintable(result.detail));

    // What the bar shows while the file arrives, up to the install step.
    const int installing = view.events.indexOf(QStringLiteral("status:Instalando actualización..."));
    QList<int> values;
    for (const QString& event : view.events.mid(0, installing)) {
        if (event.startsWith(QLatin1String("progress:")))
            values << event.mid(9).toInt();
    }
    // The bar may pause but never goes back, even though the download may report its state many
    // times.
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    QCOMPARE(values.first(), 0);
    QCOMPARE(view.events.value(installing - 1), QStringLiteral("progress:100"));
    // Without a size the bar stays at 0 until the end; with one it moves on the way.
    const bool between = std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v < 100; });
    QCOMPARE(between, sizeKnown);
    if (!sizeKnown) {
        // Asked without content coding, so the bytes counted are the file's.
        const QVector<RecordedRequest> requests = m_faults->requests(QStringLiteral("/chunked.exe"));
        // Checked before last(), which must not be called on an empty list.
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.last().header("Accept-Encoding"), QByteArray("identity"));
    }
}

void TestUpdateCheck::dialogTexts()
{
    UpdaterDialog dialog;
    // The parts are found by object name, so renaming one in the dialog makes the pointer null and
    // fails the check below.
    const auto* status = dialog.findChild<QLabel*>(QStringLiteral("lblStatus"));
    const auto* percent = dialog.findChild<QLabel*>(QStringLiteral("lblPercent"));
    const auto* bar = dialog.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    const auto* close = dialog.findChild<QPushButton*>(QStringLiteral("btnClose"));
    QVERIFY(status && percent && bar && close);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Actualizando..."));
    QCOMPARE(
        dialog.findChild<QLabel*>(QStringLiteral("lblTitle"))->text(), QStringLiteral("Actualizando Vendramoria..."));
    QCOMPARE(status->text(), QStringLiteral("Descargando archivos..."));
    QCOMPARE(percent->text(), QStringLiteral("0%"));
    QCOMPARE(bar->value(), 0);
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);

    dialog.show();
    dialog.setStatus(QStringLiteral("Instalando actualización..."));
    dialog.setProgress(100);
    QCOMPARE(status->text(), QStringLiteral("Instalando actualización..."));
    QCOMPARE(bar->value(), 100);
    QCOMPARE(percent->text(), QStringLiteral("100%"));
    // Meaningful only because the dialog has been shown: a child of a hidden window is never
    // visible. The button stays hidden even at 100%.
    QVERIFY(!close->isVisible());
}

void TestUpdateCheck::dialogDuringUpdate()
{
    // The download stalls for a moment, long enough to look at the dialog.
    m_faults->setRoute(QStringLiteral("/slow.exe"), [this] {
        ScriptedResponse r = ScriptedResponse::ok(m_executable);
        // Shorter than the 500 ms stall timeout, so the download still succeeds, and long enough
        // for about fifteen ticks of the 20 ms timer below.
        r.delayMs = 300;
        return r;
    }());
    // Read from disk again, as the signature was a local variable of initTestCase(). It fits
    // because the route serves the same bytes.
    m_faults->setRoute(QStringLiteral("/slow.exe.minisig"),
        ScriptedResponse::ok(readFile(m_www->filePath(QStringLiteral("Vendramoria.exe.minisig")))));
    const QString manifest = publishManifest(
        QStringLiteral("manifest"), manifestJson(manifestFor(m_faults->baseUrl() + QStringLiteral("/slow.exe"))));
    QWidget parent;
    bool seen = false;
    QTimer look;
    look.setInterval(20);
    // Fires while runSelfUpdateWithDialog() below has not yet returned, so it also shows that
    // events are handled during the update. The dialog is found as a child of parent.
    connect(&look, &QTimer::timeout, &parent, [&] {
        const auto* dialog = parent.findChild<UpdaterDialog*>();
        // Once a look has succeeded the later ticks do nothing. A look that came too early leaves
        // seen false, and the next tick tries again.
        if (!dialog || seen)
            return;
        seen = dialog->isVisible() && dialog->isModal()
            && dialog->findChild<QLabel*>(QStringLiteral("lblStatus"))->text()
                == QStringLiteral("Actualizando a versión 10.25.7...");
        // Neither Escape nor closing the window hides it while the update runs.
        auto* shown = const_cast<UpdaterDialog*>(dialog);
        QTest::keyClick(shown, Qt::Key_Escape);
        shown->close();
        // Still visible after both attempts to dismiss it, or this look does not count.
        seen = seen && shown->isVisible();
    });
    look.start();
    const SelfUpdateResult result = runSelfUpdateWithDialog(settings(manifest), &parent);
    QVERIFY2(result.outcome == Outcome::HandedOver, qPrintable(result.detail));
    QVERIFY(seen);
    // The dialog has been destroyed by the time the call returns, not merely hidden, so it does
    // not pile up under the parent.
    QVERIFY(!parent.findChild<UpdaterDialog*>());
}

// Not the guiless variant used by the other tests: the dialog's widgets need a QApplication.
QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
