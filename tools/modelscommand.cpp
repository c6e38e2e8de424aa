#include "gamefiles/jobreports.h"
#include "gamefiles/modelcache.h"
#include "net/transferengine.h"
#include "platform/devtrust.h"
#include "tools/commands.h"

#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtConcurrent>

#include <memory>

namespace {

// Takes the job's reports where the play command's loading dialog would.
class ConsoleReports final : public QObject {
    Q_OBJECT
public slots:
    void setEstado(const QString& text)
    {
        QTextStream err(stderr);
        err << text << '\n';
    }
    void setProgress(int value)
    {
        QTextStream err(stderr);
        err << value << "%\n";
    }
};

} // namespace

// models DIR BASE_URL [--temp DIR]: the play command's model-cache job, with
// DIR as the cache folder and the archive and extractor from BASE_URL +
// "/models", checked against the launcher's trusted keys. The archive and the
// extractor go to a temporary folder of their own (or to --temp).
int runModels(const QStringList& args)
{
    QTextStream err(stderr);
    DirAndServerArgs parsed;
    if (!parseDirAndServer(args, "models", parsed))
        return 2;
    QString tempDir = parsed.tempDir;
    QTemporaryDir ownTemp;
    if (tempDir.isEmpty()) {
        if (!ownTemp.isValid()) {
            err << "models failed: no temporary folder: " << ownTemp.errorString() << '\n';
            return 1;
        }
        tempDir = ownTemp.path();
    } else if (!QDir().mkpath(tempDir)) {
        err << "models failed: cannot create " << tempDir << '\n';
        return 1;
    }
    applyDevelopmentTrust();
    useMirrors(parsed.baseUrl);

    QString baseUrl = parsed.baseUrl;
    while (baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.chop(1);
    ModelCacheSettings settings = ModelCacheSettings::builtIn();
    settings.cacheDir = QDir(parsed.dir).absolutePath();
    settings.archivePath = tempDir + QStringLiteral("/models.7z");
    settings.baseUrl = baseUrl + QStringLiteral("/models");

    ConsoleReports console;
    QObject relay;
    const auto reports = std::make_shared<JobReports>(&relay, &console);
    QFutureWatcher<ModelCacheResult> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &watcher, [] { QCoreApplication::quit(); });
    // On a pool thread, as for the play command; the extractor lands in tempDir.
    watcher.setFuture(
        QtConcurrent::run(&fetchModelCache, std::make_shared<TransferEngine>(), settings, tempDir, reports));
    QCoreApplication::exec();
    reports->detach();

    const ModelCacheResult result = watcher.result();
    switch (result.outcome) {
    case ModelCacheResult::Outcome::Extracted:
        err << "extracted into " << settings.cacheDir << '\n';
        return 0;
    case ModelCacheResult::Outcome::UpToDate:
        err << "up to date: " << settings.cacheDir << '\n';
        return 0;
    case ModelCacheResult::Outcome::DownloadFailed:
    case ModelCacheResult::Outcome::NotTrusted:
    case ModelCacheResult::Outcome::ExtractionFailed:
    case ModelCacheResult::Outcome::Stopped:
        break;
    }
    err << "models failed: " << result.errorText << '\n';
    return 1;
}

#include "modelscommand.moc"
