/*
 * Asks one game server for its status and prints the first answer, or that it is offline. The
 * status object reports through a signal, and a local event loop turns that into a blocking call
 * whose result is the exit code.
 */
#include "platform/gamelayout.h"
#include "status/sampstatus.h"
#include "tools/commands.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTextStream>

// query HOST[:PORT]: the launcher's own status query, once. The last line is
// what the main window's label would show; exit 0 online, 1 offline.
int runQuery(const QStringList& args)
{
    QTextStream out(stdout);
    const auto usage = [] {
        QTextStream(stderr) << "usage: vendramoria-tool query HOST[:PORT]\n";
        return 2;
    };
    if (args.size() != 1)
        return usage();
    QString host = args.first();
    quint16 port = GameLayout::ServerPort;
    // Splits at the first colon: "host:" leaves an empty port and "::1" leaves ":1", neither of
    // which is a number, so both get the usage line.
    const int colon = host.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        bool ok = false;
        const uint value = host.mid(colon + 1).toUInt(&ok);
        if (!ok || value == 0 || value > 65535)
            return usage();
        port = static_cast<quint16>(value);
        host.truncate(colon);
    }
    if (host.isEmpty() || host.startsWith(QLatin1Char('-')))
        return usage();

    SampStatus status;
    QEventLoop loop;
    bool done = false;
    int exitCode = 1;
    QObject::connect(&status, &SampStatus::statusUpdated, &loop, [&](const QString& ping, const QString& text) {
        // Monitoring may report again before the loop has ended; the first report alone is printed
        // and decides the exit code.
        if (done)
            return;
        done = true;
        const bool offline = ping == QLatin1String("-") && text == QLatin1String("Servidor apagado");
        if (!offline)
            out << "ping " << ping << '\n';
        out << text << '\n';
        exitCode = offline ? 1 : 0;
        loop.quit();
    });
    status.startMonitoring(host, port);
    // A report made during startMonitoring has already called quit, which does nothing to a loop
    // not yet running; entering it then would wait for another report.
    if (!done)
        loop.exec();
    return exitCode;
}
