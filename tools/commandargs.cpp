/*
 * Splits off the folder, server and temporary folder for install and models, and sets the
 * process-wide choice of servers from the main URL, the configured mirrors and those of the
 * remembered manifest. Both commands parse first, then pass the parsed URL to useMirrors before
 * they start a transfer.
 */
#include "tools/commands.h"

#include "gamefiles/rememberedmanifest.h"
#include "net/serverchoice.h"
#include "platform/builtinvalues.h"
#include "trust/trustedkeys.h"

#include <QTextStream>

bool parseDirAndServer(const QStringList& args, const char* command, DirAndServerArgs& out)
{
    QStringList positional;
    QString tempDir;
    for (int i = 0; i < args.size(); ++i) {
        // A --temp with nothing after it counts as positional, so DIR BASE_URL --temp makes three
        // and gets the usage line.
        if (args.at(i) == QLatin1String("--temp") && i + 1 < args.size())
            tempDir = args.at(++i);
        else
            positional << args.at(i);
    }
    if (positional.size() != 2 || positional.at(0).startsWith(QLatin1Char('-'))) {
        QTextStream err(stderr);
        err << "usage: vendramoria-tool " << command << " DIR BASE_URL [--temp DIR]\n";
        return false;
    }
    out.dir = positional.at(0);
    out.baseUrl = positional.at(1);
    out.tempDir = tempDir;
    return true;
}

void useMirrors(const QString& mainBaseUrl)
{
    // The launcher's own remembered manifest when given its data folder: its mirrors, and its version as the mark.
    const RememberedManifest remembered(ApplicationDataDir(), TrustedSigningKeys());
    ServerChoice::setForProcess(
        std::make_shared<ServerChoice>(mainBaseUrl, UpdateServerMirrors(), remembered.newest().manifest.mirrors));
}
