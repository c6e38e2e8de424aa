/*
 * Runs one base package installation from the console. The arguments become updater settings, the
 * updater's signals are turned into lines on stderr, and its finished signal sets the exit code
 * and ends the event loop that runInstall blocks in. The signals are connected before the
 * installation starts, so that early reports are not lost.
 */
#include "gamefiles/updater.h"
#include "platform/devtrust.h"
#include "tools/commands.h"

#include <QCoreApplication>
#include <QTextStream>

// install DIR BASE_URL [--temp DIR]: the launcher's own first-run
// installation of BASE_URL + "/base.7z" (extractor from BASE_URL) into DIR,
// without a window and without the verification that follows it.
int runInstall(const QStringList& args)
{
    QTextStream err(stderr);
    DirAndServerArgs parsed;
    if (!parseDirAndServer(args, "install", parsed))
        return 2;
    applyDevelopmentTrust();
    useMirrors(parsed.baseUrl);

    UpdaterSettings settings = UpdaterSettings::builtIn();
    settings.updateServerBaseUrl = parsed.baseUrl;
    while (settings.updateServerBaseUrl.endsWith(QLatin1Char('/')))
        settings.updateServerBaseUrl.chop(1);
    settings.tempDir = parsed.tempDir;

    Updater updater(settings);
    // Neither counter can start at a real value, or the first line, for 0, would be left out.
    int lastPercent = -1;
    qlonglong lastMiB = -1;
    QObject::connect(&updater, &Updater::progress, &updater, [&](qlonglong received, qlonglong total) {
        if (total > 0) {
            const int percent = static_cast<int>(received * 100 / total);
            if (percent != lastPercent) {
                lastPercent = percent;
                err << percent << "% (" << received / 1048576 << " MB / " << total / 1048576 << " MB)\n";
                err.flush();
            }
        } else if (received / (64 * 1048576) != lastMiB) {
            // With no known total, a line appears once per 64 MiB step: 130 MiB received is step
            // 2, and the next line comes at 192.
            lastMiB = received / (64 * 1048576);
            err << received / 1048576 << " MB\n";
            err.flush();
        }
    });
    QObject::connect(&updater, &Updater::waitingForFolder, &updater, [&] {
        err << "waiting: another verification or installation is using " << parsed.dir << '\n';
        err.flush();
    });
    int exitCode = 1;
    QObject::connect(&updater, &Updater::finished, &updater, [&exitCode](bool success) {
        exitCode = success ? 0 : 1;
        QCoreApplication::quit();
    });
    updater.installBasePackage(parsed.dir, settings.updateServerBaseUrl + QStringLiteral("/base.7z"));
    QCoreApplication::exec();
    err << (exitCode == 0 ? "installed\n" : "installation failed\n");
    return exitCode;
}
