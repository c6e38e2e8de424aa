/*
 * Runs a small query server with made-up server details until it is told to stop. Options
 * overwrite the defaults in the server info, which is complete before the server is built from it;
 * after that the event loop does the answering. Bad options return 2, a failed listen 1 and a
 * requested stop 0.
 */
#include "platform/gamelayout.h"
#include "platform/stopsignal.h"
#include "status/sampqueryserver.h"
#include "tools/commands.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

int usage()
{
    QTextStream(stderr) << "usage: vendramoria-tool serve-query [--bind 127.0.0.1] [--port 7777] [--players N] "
                           "[--max M] [--hostname TEXT]\n";
    return 2;
}

// Leaves value as it was on failure. The range is checked before the cast, which would turn 70000
// into 4464.
bool readNumber(const QString& text, quint16& value)
{
    bool ok = false;
    const uint number = text.toUInt(&ok);
    if (!ok || number > 65535)
        return false;
    value = static_cast<quint16>(number);
    return true;
}

} // namespace

// serve-query: answers the SA-MP query for the local community stack and the
// tests until SIGINT or SIGTERM. Port 0 picks a free port; the first line on
// stdout tells the address and port it listens on.
int runServeQuery(const QStringList& args)
{
    QHostAddress bindAddress(QHostAddress::LocalHost);
    quint16 port = GameLayout::ServerPort;
    SampServerInfo info;
    info.hostname = QStringLiteral("Vendramoria");
    info.gameMode = QStringLiteral("Roleplay");
    info.language = QStringLiteral("Español");
    bool maxGiven = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& option = args.at(i);
        // Each option takes a value, so a name in last place is an error whatever it is.
        if (i + 1 >= args.size())
            return usage();
        const QString value = args.at(++i);
        if (option == QLatin1String("--bind")) {
            // Takes a literal IP address; a host name is not looked up and gets the usage line.
            if (!bindAddress.setAddress(value))
                return usage();
        } else if (option == QLatin1String("--port")) {
            if (!readNumber(value, port))
                return usage();
        } else if (option == QLatin1String("--players")) {
            if (!readNumber(value, info.players))
                return usage();
        } else if (option == QLatin1String("--max")) {
            if (!readNumber(value, info.maxPlayers))
                return usage();
            maxGiven = true;
        } else if (option == QLatin1String("--hostname")) {
            info.hostname = value;
        } else {
            return usage();
        }
    }
    // Done after the loop, so that the order of the options doesn't matter: --players 250 alone
    // gives a maximum of 250, --players 20 gives 100.
    if (!maxGiven)
        info.maxPlayers = qMax<quint16>(100, info.players);

    SampQueryServer server(info);
    if (!server.listen(bindAddress, port)) {
        QTextStream(stderr) << "cannot listen on " << bindAddress.toString() << ':' << port << ": "
                            << server.errorString() << '\n';
        return 1;
    }
    // Set up before the address is printed, so that a caller can ask for a stop as soon as it has
    // read that line.
    onStopRequest([] { QCoreApplication::quit(); });
    QTextStream out(stdout);
    // Asks the server for its port, as the requested one may be 0. Qt::endl also flushes: a reader
    // on a pipe would otherwise wait for the line while the event loop runs.
    out << "listening on " << server.address().toString() << ':' << server.port() << Qt::endl;
    QCoreApplication::exec();
    out << "stopped" << Qt::endl;
    return 0;
}
