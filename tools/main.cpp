/*
 * Picks the command named by the first argument from a table and returns its exit code as the
 * program's. The same table yields the general usage text, printed with exit code 2 when the name
 * is missing or unknown.
 */
#include "tools/commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

struct Command {
    const char* name;
    int (*run)(const QStringList&);
    const char* usage;
};

// A new command needs its entry here and its declaration in commands.h; the usage text lists
// entries in this order.
const Command commands[] = {
    { "query", runQuery, "query HOST[:PORT]" },
    { "serve-query", runServeQuery,
        "serve-query [--bind 127.0.0.1] [--port 7777] [--players N] [--max M] [--hostname TEXT]" },
    { "manifest", runManifest,
        "manifest DIR --base-url URL [--mirror URL]... [--blocks-from MIB] [--block-size KIB] [--no-blocks]" },
    { "verify", runVerify, "verify DIR MANIFEST_URL [--report-loop]" },
    { "install", runInstall, "install DIR BASE_URL [--temp DIR]" },
    { "models", runModels, "models DIR BASE_URL [--temp DIR]" },
};

int usage()
{
    QTextStream err(stderr);
    err << "usage: vendramoria-tool COMMAND ...\n";
    for (const Command& command : commands)
        err << "       vendramoria-tool " << command.usage << '\n';
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // A console tool needs no GLib main loop; Qt's own dispatcher wakes
    // threads far less often when downloads hand data across threads.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // The variable above has to be set by now: constructing the application creates the event
    // dispatcher, which looks at it.
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.isEmpty())
        return usage();
    // Taken out of the list, so that a command sees just what follows its name.
    const QString name = args.takeFirst();
    for (const Command& command : commands) {
        if (name == QLatin1String(command.name))
            return command.run(args);
    }
    return usage();
}
