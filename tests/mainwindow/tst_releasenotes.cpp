/*
 * Tests the release notes from the bytes a server sends to the dialog a player reads: decoding,
 * fetching, line cutting, and the two ways the dialog is opened. One nginx server, started once
 * over a temporary folder, serves the fetch, cut, after-update and version-button tests, while a
 * scripted server plays the one that stalls. The calls that open the dialog return only once it is
 * closed, so those tests first arm a timer that finds the dialog, notes its contents and clicks it
 * shut. The notes are then compared after the call returns.
 */
#include "mainwindow/changelogdialog.h"
#include "mainwindow/mainwindow.h"
#include "mainwindow/releasenotes.h"
#include "tests/support/nginxserver.h"
#include "tests/support/scriptedhttpserver.h"
#include "tests/support/testca.h"
#include "tests/support/testfiles.h"
#include "tests/support/userfolders.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Filled from a timer callback through a plain pointer, so it must outlive the dialog it waits
// for. The parent is only compared, never dereferenced.
struct NotesSeen {
    bool shown = false;
    QString title;
    QString text;
    QWidget* parent = nullptr;
    Qt::WindowModality modality = Qt::NonModal;
};

// Closes the next release-notes dialog with its button, noting what it showed.
void closeNextNotes(NotesSeen* seen)
{
    // Owned by the application and used as its own connection context, so the callback cannot run
    // once the timer is gone.
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        ChangelogDialog* dialog = nullptr;
        // The dialog is created inside the call under test, which hands out no pointer to it, so
        // every widget is searched on each tick until a visible one turns up.
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* candidate = qobject_cast<ChangelogDialog*>(widget); candidate && candidate->isVisible())
                dialog = candidate;
        }
        if (!dialog)
            return;
        // Stopped before the click, so one arming closes exactly one dialog. Deletion is deferred
        // because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        // Everything is read before the click, since the dialog may be destroyed as soon as it
        // closes. The widgets are found by object name, so renaming one in the dialog breaks this
        // lookup.
        seen->shown = true;
        seen->title = dialog->findChild<QLabel*>(QStringLiteral("lblTitle"))->text();
        seen->text = dialog->findChild<QTextEdit*>(QStringLiteral("txtChangelog"))->toPlainText();
        seen->parent = dialog->parentWidget();
        seen->modality = dialog->windowModality();
        dialog->findChild<QPushButton*>(QStringLiteral("btnClose"))->click();
    });
    // The ticks are delivered by the event loop that runs while the dialog is open.
    timer->start(20);
}

} // namespace

class TestReleaseNotes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void dialog_data();
    void dialog();
    void longLinesCut_data();
    void longLinesCut();
    void notesText_data();
    void notesText();
    void fetch_data();
    void fetch();
    void longNotesAreCut();
    void silentServerGivesUp();

    void afterUpdate();
    void versionButton();

private:
    QString url(const QString& path) const { return m_nginx->baseUrl() + path; }

    // Declared before the server, so it is destroyed after it: nginx never outlives the folder it
    // serves.
    std::unique_ptr<QTemporaryDir> m_www;
    std::unique_ptr<NginxServer> m_nginx;
};

void TestReleaseNotes::initTestCase()
{
    // Trust comes before any fetch. A failure in this function makes Qt Test skip all the tests.
    QVERIFY2(TestCa::trustInProcess(), qPrintable(TestCa::errorText()));
    m_www.reset(new QTemporaryDir);
    QVERIFY(m_www->isValid());
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("updates/changelog.txt")),
        QStringLiteral("Vendramoria 10.25.7\n\n- <b>Nuevo</b> lanzador 🎮\n").toUtf8()));
    // The length is given because a plain literal would end at the zero: 5 bytes, the zero, then 8
    // bytes, as é takes two.
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("zero.txt")), QByteArray("antes\0después", 14)));
    m_nginx.reset(new NginxServer(m_www->path()));
    VENDRAMORIA_START_NGINX(*m_nginx);
}

void TestReleaseNotes::dialog_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("title");
    QTest::newRow("after an update") << QStringLiteral("- Arreglos\n- Mejoras") << QStringLiteral("Versión Actualizada")
                                     << QStringLiteral("16/12/2026")
                                     << QStringLiteral("Versión Actualizada — 16/12/2026");
    // Filling a title pattern one argument after another would replace the %1 and %2 that the
    // heading and date themselves contain.
    QTest::newRow("markers stay") << QString() << QStringLiteral("Notas %2") << QStringLiteral("%1 y %2")
                                  << QStringLiteral("Notas %2 — %1 y %2");
    QTest::newRow("markup as text") << QStringLiteral("<h1>Título</h1>\n<img src=x> & 🎮")
                                    << QStringLiteral("Notas de versión") << QStringLiteral("<b>hoy</b>")
                                    << QStringLiteral("Notas de versión — <b>hoy</b>");
}

void TestReleaseNotes::dialog()
{
    QFETCH(QString, text);
    QFETCH(QString, heading);
    QFETCH(QString, date);
    QFETCH(QString, title);
    ChangelogDialog dialog;
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("lblTitle"));
    auto* notes = dialog.findChild<QTextEdit*>(QStringLiteral("txtChangelog"));
    QVERIFY(notes->isReadOnly());
    QVERIFY(notes->toPlainText().isEmpty());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Notas de versión"));
    dialog.setChangelog(text, heading, date);
    QCOMPARE(label->text(), title);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(notes->toPlainText(), text);

    // Escape and the button both close it.
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    dialog.show();
    dialog.findChild<QPushButton*>(QStringLiteral("btnClose"))->click();
    QVERIFY(!dialog.isVisible());
    // Escape rejects a dialog, so Accepted here can only come from the button.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void TestReleaseNotes::longLinesCut_data()
{
    QTest::addColumn<QString>("text");
    const int longest = ChangelogDialog::LongestLine;
    QTest::newRow("1 MiB on one line") << QString(1024 * 1024, QLatin1Char('a'));
    QString words;
    while (words.size() < 3 * longest)
        words += QStringLiteral("palabra ");
    QTest::newRow("words") << QStringLiteral("- Cambios:\n") + words + QStringLiteral("\n- fin");
    // The emoji is two UTF-16 units, and the first is the last unit that fits in a line: a cut
    // made by counting alone would split the pair.
    QTest::newRow("emoji across the cut")
        << QString(longest - 1, QLatin1Char('a')) + QStringLiteral("🎮🎮") + QString(longest, QLatin1Char('b'));
    // Here the cut would fall between the e and its combining accent.
    QTest::newRow("accent across the cut")
        << QString(longest - 1, QLatin1Char('a')) + QStringLiteral("e\u0301") + QString(longest, QLatin1Char('b'));
}

void TestReleaseNotes::longLinesCut()
{
    QFETCH(QString, text);
    ChangelogDialog dialog;
    dialog.setChangelog(text, QStringLiteral("Versión Actualizada"), QStringLiteral("16/12/2026"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* notes = dialog.findChild<QTextEdit*>(QStringLiteral("txtChangelog"));
    // Painting at the top, and again after moving to the end, makes the widget lay out and draw
    // both ends of the long text.
    notes->grab();
    notes->moveCursor(QTextCursor::End);
    notes->grab();

    // Only line breaks were added, between whole characters, to make every line short.
    const QStringList shown = notes->toPlainText().split(QLatin1Char('\n'));
    const QStringList written = text.split(QLatin1Char('\n'));
    QVERIFY(shown.size() > written.size());
    QCOMPARE(shown.join(QString()), written.join(QString()));
    for (const QString& part : shown) {
        QVERIFY2(part.size() <= ChangelogDialog::LongestLine, qPrintable(QString::number(part.size())));
        // 0xd83c is the first half of the emoji's pair and 0x0301 the combining accent; either one
        // at these places means a character was split.
        QVERIFY(!part.endsWith(QChar(0xd83c)));
        QVERIFY(!part.startsWith(QChar(0x0301)));
    }
    // Only the "words" row has spaces. Its first line is the short "- Cambios:", so part 1 is the
    // first piece cut from the long line, and it must break after a whole word.
    if (text.contains(QLatin1Char(' ')))
        QVERIFY(shown.at(1).endsWith(QLatin1Char(' ')));
}

void TestReleaseNotes::notesText_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("utf-8") << QStringLiteral("ñ 🎮\r\nfin").toUtf8() << QStringLiteral("ñ 🎮\r\nfin");
    QTest::newRow("zero byte") << QByteArray("antes\0después", 14) << QStringLiteral("antes");
    QTest::newRow("zero first") << QByteArray("\0x", 2) << QString();
    // An unfinished sequence at the end is dropped without a trace, whereas an invalid byte, as in
    // the next row, becomes U+FFFD.
    QTest::newRow("half a character at the end") << QByteArray("fin \xc3") << QStringLiteral("fin ");
    QTest::newRow("not utf-8") << QByteArray("a\xff") << QStringLiteral("a\xfffd");
}

void TestReleaseNotes::notesText()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    QCOMPARE(releaseNotesText(body), text);
}

void TestReleaseNotes::fetch_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("text");
    QTest::newRow("notes") << "/updates/changelog.txt"
                           << QStringLiteral("Vendramoria 10.25.7\n\n- <b>Nuevo</b> lanzador 🎮\n");
    QTest::newRow("zero byte") << "/zero.txt" << QStringLiteral("antes");
    // From here on each row expects empty text, so a caller cannot tell a failed fetch from an
    // empty file.
    QTest::newRow("HTTP error") << "/missing.txt" << QString();
    QTest::newRow("no network") << "https://127.0.0.1:9/updates/changelog.txt" << QString();
    QTest::newRow("file scheme") << QStringLiteral("file://") + QDir::currentPath() << QString();
    // Qt's network access can read data URLs by itself, so "hola" would come back if the scheme
    // were let through.
    QTest::newRow("data scheme") << "data:text/plain,hola" << QString();
    QTest::newRow("empty") << "" << QString();
}

void TestReleaseNotes::fetch()
{
    QFETCH(QString, url);
    QFETCH(QString, text);
    // Rows starting with a slash are served by this test's nginx; the rest are used as they stand.
    // The local variable hides the method, hence the explicit this.
    if (url.startsWith(QLatin1Char('/')))
        url = this->url(url);
    QCOMPARE(fetchReleaseNotes(url), text);
}

void TestReleaseNotes::longNotesAreCut()
{
    // A two-byte character straddles the cap: it goes with the rest.
    const QByteArray body = QByteArray(int(MaxReleaseNotesBytes) - 1, 'a') + "é y más";
    QVERIFY(writeFile(m_www->filePath(QStringLiteral("long.txt")), body));
    const QString text = fetchReleaseNotes(url(QStringLiteral("/long.txt")));
    // The cap leaves room for only the first byte of é, and that half is dropped in decoding, so
    // one character less than the cap remains.
    QCOMPARE(text.size(), int(MaxReleaseNotesBytes) - 1);
    QVERIFY(text.endsWith(QLatin1Char('a')));
}

void TestReleaseNotes::silentServerGivesUp()
{
    ScriptedHttpServer server;
    ScriptedHttpServer::Options options;
    // The fetch holds this thread until it ends, so the server answers from its own.
    options.ownThread = true;
    QVERIFY(server.start(options));
    ScriptedResponse stall = ScriptedResponse::ok("Vendramoria 10.25.7\n");
    // Only 5 of the 20 bytes are sent. The partial text must not pass for notes, and the single
    // request shows there was no second try.
    stall.stallAfterBytes = 5;
    server.setRoute(QStringLiteral("/changelog.txt"), stall);
    QCOMPARE(fetchReleaseNotes(server.url(QStringLiteral("/changelog.txt")).toString(), 300), QString());
    QCOMPARE(server.requestCount(QStringLiteral("/changelog.txt")), 1);
}

void TestReleaseNotes::afterUpdate()
{
    NotesSeen seen;
    // Armed first, because the next call does not return before the dialog is closed.
    closeNextNotes(&seen);
    showUpdatedReleaseNotes(url(QStringLiteral("/updates/changelog.txt")), QStringLiteral("16/12/2026 %1"));
    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QStringLiteral("Versión Actualizada — 16/12/2026 %1"));
    QCOMPARE(seen.text, QStringLiteral("Vendramoria 10.25.7\n\n- <b>Nuevo</b> lanzador 🎮\n"));
    QCOMPARE(seen.parent, nullptr);
}

void TestReleaseNotes::versionButton()
{
    // The built-in update server is a closed loopback port here: no notes, the dialog all the same.
    MainWindow window;
    window.show();
    NotesSeen seen;
    closeNextNotes(&seen);
    window.findChild<QPushButton*>(QStringLiteral("btnVersion"))->click();
    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QStringLiteral("Notas de versión — Última actualización"));
    QCOMPARE(seen.text, QString());
    QCOMPARE(seen.parent, &window);
    QCOMPARE(seen.modality, Qt::ApplicationModal);

    // The first timer ended with its dialog, so a new one is needed. The shown flag is still true
    // from before; the new title is what proves that a second dialog was seen.
    closeNextNotes(&seen);
    window.showReleaseNotes(url(QStringLiteral("/updates/changelog.txt")), QStringLiteral("hoy"));
    QCOMPARE(seen.title, QStringLiteral("Notas de versión — hoy"));
    QCOMPARE(seen.text, QStringLiteral("Vendramoria 10.25.7\n\n- <b>Nuevo</b> lanzador 🎮\n"));
}

int main(int argc, char* argv[])
{
    // Nothing of the user's is read; the built-in update server is a closed loopback port.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Runs before the application object exists, so nothing reads the user's folders first. The
    // temporary home is declared earliest and so is removed last.
    isolateLauncher(home.path());
    QApplication app(argc, argv);
    TestReleaseNotes test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_releasenotes.moc"
