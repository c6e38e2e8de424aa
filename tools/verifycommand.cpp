#include "gamefiles/updater.h"
#include "platform/devtrust.h"
#include "platform/terminal.h"
#include "tools/commands.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

// The one progress line on a terminal, kept below the log lines.
struct ProgressLine {
    bool terminal = false;
    bool logOnTerminal = false; // stderr is a terminal too
    QByteArray text;

    void erase() const
    {
        if (terminal && !text.isEmpty()) {
            std::fputs("\r\033[K", stdout);
            std::fflush(stdout);
        }
    }
    void draw() const
    {
        if (terminal && !text.isEmpty()) {
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        }
    }
};

ProgressLine* progressLine = nullptr;
QtMessageHandler defaultHandler = nullptr;
QMutex consoleMutex; // the sweep logs from a pool thread

void logHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&consoleMutex);
    // Log lines on the same terminal go above the progress line.
    const bool sameTerminal = progressLine && progressLine->logOnTerminal;
    if (sameTerminal)
        progressLine->erase();
    defaultHandler(type, context, message);
    if (sameTerminal)
        progressLine->draw();
}

QByteArray barText(int current, int total, const QString& name)
{
    constexpr int width = 30;
    const int filled = total > 0 ? current * width / total : width;
    QByteArray line = "\r[" + QByteArray(filled, '#') + QByteArray(width - filled, '.') + "] "
        + QByteArray::number(current) + '/' + QByteArray::number(total) + ' ';
    QByteArray file = name.toUtf8();
    const int room = 79 - line.size() + 1;
    if (file.size() > room)
        file = "..." + file.right(room - 3);
    return line + file;
}

} // namespace

// verify DIR MANIFEST_URL: the launcher's own verification and repair of DIR,
// without a window, with the mirrors of VENDRAMORIA_UPDATE_MIRRORS and of the manifest. Log lines go to stderr; exit 0
// when DIR matches the manifest at the end, 1 otherwise.
int runVerify(const QStringList& args)
{
    QStringList positional;
    bool reportLoop = false;
    for (const QString& arg : args) {
        if (arg == QLatin1String("--report-loop"))
            reportLoop = true;
        else
            positional << arg;
    }
    if (positional.size() != 2 || positional.at(0).startsWith(QLatin1Char('-'))
        || positional.at(1).startsWith(QLatin1Char('-'))) {
        QTextStream(stderr) << "usage: vendramoria-tool verify DIR MANIFEST_URL [--report-loop]\n";
        return 2;
    }
    applyDevelopmentTrust();
    // The manifest lies at the top of the update tree.
    const QString manifestUrl = positional.at(1);
    useMirrors(manifestUrl.left(manifestUrl.lastIndexOf(QLatin1Char('/'))));

    // --report-loop: how long the event loop was kept from running at most,
    // the launcher's window would have been frozen that long.
    QElapsedTimer sinceTick;
    qint64 longestPause = 0;
    QTimer ticker;
    if (reportLoop) {
        QObject::connect(&ticker, &QTimer::timeout, [&] { longestPause = qMax(longestPause, sinceTick.restart()); });
        sinceTick.start();
        ticker.start(5);
    }

    ProgressLine line;
    line.terminal = isTerminal(stdout);
    line.logOnTerminal = line.terminal && isTerminal(stderr);
    progressLine = &line;
    defaultHandler = qInstallMessageHandler(logHandler);

    Updater updater(UpdaterSettings::builtIn());
    QElapsedTimer sinceDraw;
    QObject::connect(&updater, &Updater::fileChecked, &updater, [&](int current, int total, const QString& fileName) {
        if (!line.terminal) {
            QTextStream(stdout) << current << '/' << total << ' ' << fileName << '\n';
            return;
        }
        // Redrawing for every small file would cost more than checking it.
        if (current < total && sinceDraw.isValid() && sinceDraw.elapsed() < 100)
            return;
        sinceDraw.start();
        QMutexLocker lock(&consoleMutex);
        line.text = barText(current, total, fileName);
        line.draw();
    });
    QObject::connect(&updater, &Updater::waitingForFolder, &updater, [&positional] {
        QMutexLocker lock(&consoleMutex);
        QTextStream(stderr) << "waiting: another verification or installation is using " << positional.at(0) << '\n';
    });
    bool matches = false;
    QObject::connect(&updater, &Updater::verificationFinished, &updater, [&matches](bool ok) {
        matches = ok;
        QCoreApplication::quit();
    });
    updater.verifyFiles(positional.at(0), positional.at(1));
    QCoreApplication::exec();

    {
        QMutexLocker lock(&consoleMutex);
        if (line.terminal && !line.text.isEmpty())
            std::fputs("\n", stdout);
        line.text.clear();
        progressLine = nullptr;
    }
    qInstallMessageHandler(defaultHandler);

    QTextStream out(stdout);
    const VerificationResult& result = updater.lastVerification();
    if (result.filesChecked) {
        out << "replaced: " << result.replaced << '\n';
        out << "failed: " << result.failed << '\n';
        out << "fetched: " << result.bytesFetched << " bytes\n";
    }
    // What the operator has to fix on the server, file by file.
    for (const ServerProblem& problem : result.problems)
        out << "server problem: " << problem.text() << '\n';
    if (matches)
        out << "the folder matches the manifest\n";
    else if (!result.filesChecked)
        out << "the folder was not checked: no usable manifest\n";
    else
        out << "the folder does not match the manifest\n";
    if (reportLoop)
        out << "longest event loop pause: " << longestPause << " ms\n";
    return matches ? 0 : 1;
}
