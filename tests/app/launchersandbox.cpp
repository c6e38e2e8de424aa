/*
 * Prepares a temporary folder tree and an environment that points into it, then runs the launcher
 * with both. The constructor makes the folders and sets the variables; start() hands a copy of
 * m_environment to each process, so setEnvironment() affects only processes started after it. The
 * remaining methods look from outside at what such a process leaves or offers: its log file and
 * its instance server.
 */
#include "tests/app/launchersandbox.h"

#include "tests/support/userfolders.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>

// Starts from the system's environment, so that variables not replaced below, such as the search
// path, still reach the launcher.
LauncherSandbox::LauncherSandbox(bool gameInstalled)
    : m_environment(QProcessEnvironment::systemEnvironment())
{
    // Without a temporary folder nothing is redirected and the environment remains the system's,
    // so callers have to check isValid() before start().
    if (!m_dir.isValid())
        return;
    const QStringList folders
        = { QStringLiteral("home"), QStringLiteral("config"), QStringLiteral("data"), QStringLiteral("cache"),
              QStringLiteral("runtime"), QStringLiteral("tmp"), QStringLiteral("game"), QStringLiteral("appdata") };
    for (const QString& folder : folders)
        QDir().mkpath(m_dir.filePath(folder));
    // The XDG rules want the runtime folder open to its owner only, and mkpath() follows the umask
    // instead.
    QFile::setPermissions(
        m_dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (gameInstalled) {
        // Opening for writing creates the file, which stays empty: only its presence matters here.
        QFile game(m_dir.filePath(QStringLiteral("game/gta_sa.exe")));
        game.open(QIODevice::WriteOnly);
    }
    m_environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("cache")));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("runtime")));
    // The instance server lives in the temporary folder: each sandbox has its own.
    m_environment.insert(QStringLiteral("TMPDIR"), m_dir.filePath(QStringLiteral("tmp")));
    // Windows takes its temporary folder from TEMP and TMP, TMPDIR being the POSIX name; hence the
    // native separators.
    m_environment.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("tmp"))));
    m_environment.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(m_dir.filePath(QStringLiteral("tmp"))));
    // Windows keeps these outside the environment: the launcher takes them as values.
    m_sampSettings = testSampSettingsLocation(m_dir.path());
    m_environment.insert(QStringLiteral("VENDRAMORIA_SAMP_SETTINGS"), m_sampSettings);
    m_environment.insert(QStringLiteral("VENDRAMORIA_APP_DATA_DIR"), m_dir.filePath(QStringLiteral("appdata")));
    // Qt's offscreen platform lets the launcher open its windows without a display.
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_environment.insert(QStringLiteral("VENDRAMORIA_GAME_DIR"), m_dir.filePath(QStringLiteral("game")));
    m_environment.insert(QStringLiteral("VENDRAMORIA_SERVER_HOST"), QStringLiteral("127.0.0.1"));
    // Only a default: a test with a server of its own replaces it through setEnvironment() before
    // starting the launcher.
    m_environment.insert(QStringLiteral("VENDRAMORIA_UPDATE_URL"), QStringLiteral("https://127.0.0.1:9"));
    // A value from the developer's own shell would otherwise get through; a test that needs the
    // variable sets it itself.
    m_environment.remove(QStringLiteral("VENDRAMORIA_DEV_CA"));
}

LauncherSandbox::~LauncherSandbox()
{
    // m_dir deletes its own tree, but on Windows the settings are a registry key outside it. This
    // body runs before the members are destroyed, so the folder still exists here.
    removeTestSampSettings(m_sampSettings);
}

QString LauncherSandbox::instanceServer() const
{
#ifdef Q_OS_WIN
    // A named pipe: one name for the whole system.
    return QStringLiteral("com.Vendramoria.launcher");
#else
    // Qt puts a local server with a plain name into the temporary folder, which is TMPDIR for the
    // launcher. The test process has another TMPDIR, so it needs the full path.
    return m_dir.filePath(QStringLiteral("tmp/com.Vendramoria.launcher"));
#endif
}

QString LauncherSandbox::logFile() const
{
    return m_dir.filePath(QStringLiteral("appdata/vendramoria.log"));
}

// Returns without waiting, so a failed start shows only in the caller's waitForStarted(). The
// caller owns the process, and destroying a running QProcess kills it.
std::unique_ptr<QProcess> LauncherSandbox::start(const QStringList& arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setWorkingDirectory(m_dir.filePath(QStringLiteral("home")));
    process->start(launcherPath(), arguments);
    return process;
}

bool LauncherSandbox::instanceAnswers() const
{
    QLocalSocket probe;
    probe.connectToServer(instanceServer());
    // Being accepted is enough: nothing is sent, and the connection closes with the probe. The
    // call blocks for at most a second.
    return probe.waitForConnected(1000);
}

QString LauncherSandbox::launcherPath()
{
#ifdef VENDRAMORIA_LAUNCHER_PATH
    return QStringLiteral(VENDRAMORIA_LAUNCHER_PATH);
#else
    return QStringLiteral(VENDRAMORIA_BINARY_DIR "/bin/vendramoria");
#endif
}
