/*
 * Checks the dialog shown while a job runs: its first texts, its image, the progress values it
 * takes, and what becomes of reports sent from a worker thread. The earlier tests call the dialog
 * directly. The later ones go through JobReports, which posts to the GUI thread by way of a relay
 * object, so a report takes effect when the event loop runs and is lost if its receiver has gone
 * by then. The working folder is saved before and restored after each test, because the dialog
 * looks for its image relative to it.
 */
#include "gamefiles/jobreports.h"
#include "mainwindow/loadingdialog.h"

#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <memory>

class TestLoadingDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void freshDialog();
    void iconFromWorkingFolder_data();
    void iconFromWorkingFolder();
    void setIconoKeepsImageOnBadPath();
    void outOfRangeProgressIgnored();
    void queuedReportsWaitForEventLoop();
    void reportsAfterDetachAreDropped();
    void reportsToDestroyedDialogAreDropped();

private:
    static QLabel* label(LoadingDialog& d, const char* name) { return d.findChild<QLabel*>(QLatin1String(name)); }
    static QProgressBar* bar(LoadingDialog& d) { return d.findChild<QProgressBar*>(QStringLiteral("progressBar")); }
    // VENDRAMORIA_BINARY_DIR has to be a string literal, since it is joined to the path by the
    // compiler.
    static QString shippedGif() { return QStringLiteral(VENDRAMORIA_BINARY_DIR "/bin/images/loading.gif"); }

    // The working folder belongs to the whole process. cleanup() puts it back after a failed check
    // too, so a changed folder does not reach the next test.
    QString m_oldCwd;
};

void TestLoadingDialog::init()
{
    m_oldCwd = QDir::currentPath();
}

void TestLoadingDialog::cleanup()
{
    QDir::setCurrent(m_oldCwd);
}

void TestLoadingDialog::freshDialog()
{
    LoadingDialog dialog;
    // The constructor's texts replace the form's "Inicializando...".
    QCOMPARE(label(dialog, "lblEstado")->text(), QStringLiteral("Preparando entorno..."));
    QCOMPARE(label(dialog, "lblTitulo")->text(), QStringLiteral("Conectando con Vendramoria Roleplay..."));
    QCOMPARE(bar(dialog)->value(), 0);
    QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!dialog.isModal());
}

// "images/loading.gif" is a path relative to the working folder, not a resource;
// the build puts an animated one beside the launcher, shown as its first frame.
void TestLoadingDialog::iconFromWorkingFolder_data()
{
    QTest::addColumn<bool>("beside");
    QTest::newRow("launcher folder") << true;
    QTest::newRow("elsewhere") << false;
}

void TestLoadingDialog::iconFromWorkingFolder()
{
    QFETCH(bool, beside);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    QVERIFY(QDir::setCurrent(beside ? QStringLiteral(VENDRAMORIA_BINARY_DIR "/bin") : elsewhere.path()));

    LoadingDialog dialog;
    QLabel* icon = label(dialog, "lblIcono");
    // A QMovie would play the animation; the first frame is set as a plain pixmap instead.
    QCOMPARE(icon->movie(), nullptr);
    // The minimum size holds the place of the image, so the layout is the same when no file is
    // found.
    QVERIFY(icon->minimumSize().width() >= 100 && icon->minimumSize().height() >= 80);
    if (!beside) {
        QVERIFY(icon->pixmap(Qt::ReturnByValue).isNull());
        return;
    }
    QImageReader reader(shippedGif());
    QVERIFY2(reader.imageCount() > 1, "the shipped loading.gif is animated");
    // The first read() of an animated file gives its first frame. imageCount() above makes sure
    // that there are more, without which the comparison would prove nothing about the choice of
    // frame.
    const QImage first = reader.read();
    QVERIFY(!first.isNull());
    // Both sides are brought to one format, because a QPixmap may store the pixels in another one
    // than the reader delivered, and images of different formats do not compare equal.
    const QImage shown = icon->pixmap(Qt::ReturnByValue).toImage();
    QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
        first.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TestLoadingDialog::setIconoKeepsImageOnBadPath()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QImage red(8, 8, QImage::Format_ARGB32);
    red.fill(Qt::red);
    const QString redPath = dir.filePath(QStringLiteral("red.png"));
    QVERIFY(red.save(redPath));
    QFile notImage(dir.filePath(QStringLiteral("text.png")));
    QVERIFY(notImage.open(QIODevice::WriteOnly));
    notImage.write("not an image");
    notImage.close();

    LoadingDialog dialog;
    dialog.setIcono(redPath);
    QLabel* icon = label(dialog, "lblIcono");
    QCOMPARE(icon->pixmap(Qt::ReturnByValue).toImage().pixelColor(4, 4), QColor(Qt::red));

    // Two ways to fail: a file that exists but holds no image, and a path without a file. Neither
    // may blank the label, so the middle pixel of the 8 by 8 image stays red.
    dialog.setIcono(notImage.fileName());
    dialog.setIcono(dir.filePath(QStringLiteral("missing.png")));
    QCOMPARE(icon->pixmap(Qt::ReturnByValue).toImage().pixelColor(4, 4), QColor(Qt::red));
}

void TestLoadingDialog::outOfRangeProgressIgnored()
{
    LoadingDialog dialog;
    dialog.setProgress(42);
    // Both values lie one step outside 0 to 100. They are dropped, not clamped: clamping would
    // leave the bar at 0 after the -1, not at 42.
    dialog.setProgress(101);
    dialog.setProgress(-1);
    QCOMPARE(bar(dialog)->value(), 42);
}

// A worker's reports by name change the dialog only once the GUI thread runs
// its event loop, in the order they were posted.
void TestLoadingDialog::queuedReportsWaitForEventLoop()
{
    LoadingDialog dialog;
    QObject relay;
    auto reports = std::make_shared<JobReports>(&relay, &dialog);
    // Calls by name and calls through JobReports are mixed here. Both end up in the event queue of
    // the GUI thread, which keeps the order of posting, so 10 comes before 20 and 30.
    // waitForFinished() does not run that queue, so the dialog is still untouched afterwards.
    QtConcurrent::run([&dialog, reports] {
        QMetaObject::invokeMethod(&dialog, "setProgress", Qt::QueuedConnection, Q_ARG(int, 10));
        QMetaObject::invokeMethod(&dialog, "setEstado", Qt::QueuedConnection, Q_ARG(QString, QStringLiteral("uno")));
        reports->setProgress(20);
        reports->setEstado(QStringLiteral("dos"));
        reports->setProgress(30);
    }).waitForFinished();

    QCOMPARE(bar(dialog)->value(), 0);
    QCOMPARE(label(dialog, "lblEstado")->text(), QStringLiteral("Preparando entorno..."));

    QList<int> seen;
    // Records each change, not just the last value, so a report that was lost, merged or swapped
    // would show in the list.
    connect(bar(dialog), &QProgressBar::valueChanged, this, [&seen](int v) { seen << v; });
    QCoreApplication::processEvents();
    QCOMPARE(seen, (QList<int> { 10, 20, 30 }));
    QCOMPARE(label(dialog, "lblEstado")->text(), QStringLiteral("dos"));
}

void TestLoadingDialog::reportsAfterDetachAreDropped()
{
    LoadingDialog dialog;
    auto relay = std::make_unique<QObject>();
    auto reports = std::make_shared<JobReports>(relay.get(), &dialog);
    // Posted but not yet delivered: the event loop does not run until the end of the test.
    reports->setProgress(15);
    QVERIFY(!reports->stopRequested());
    // Must come before the relay is destroyed, since a report sent later would otherwise be posted
    // to a dead object. It also makes stopRequested() true, which tells the job to stop.
    reports->detach();
    QVERIFY(reports->stopRequested());
    relay.reset(); // takes the report already posted with it
    QtConcurrent::run([reports] { reports->setProgress(25); }).waitForFinished();
    QCoreApplication::processEvents();
    // Neither value arrived: 15 went with the relay, and 25 was dropped because of detach().
    QCOMPARE(bar(dialog)->value(), 0);
}

// Closing the launcher can destroy the dialog while the job still reports.
void TestLoadingDialog::reportsToDestroyedDialogAreDropped()
{
    QObject relay;
    auto* dialog = new LoadingDialog;
    auto reports = std::make_shared<JobReports>(&relay, dialog);
    QFuture<void> job = QtConcurrent::run([reports] {
        for (int i = 0; i <= 100; ++i) {
            reports->setProgress(i);
            reports->setEstado(QString::number(i));
        }
    });
    // Deleted while the worker may still be in its loop. How many of the 202 reports were posted
    // by then varies from run to run, and the test has to hold for each split.
    delete dialog;
    job.waitForFinished();
    QCoreApplication::processEvents(); // with ASan, a report reaching the dialog shows here
    // Losing the dialog is no request to stop; that takes a detach(), as in the test before.
    QVERIFY(!reports->stopRequested());
}

QTEST_MAIN(TestLoadingDialog)
#include "tst_loadingdialog.moc"
