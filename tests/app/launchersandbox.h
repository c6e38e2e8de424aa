#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Runs the built launcher as a separate process with a home, configuration,
// data, application data and temporary folder of its own, the SA-MP client's
// settings in a test location (a registry key of its own on Windows), a game folder that holds the game
// only when asked, and every server on a closed loopback port.
class LauncherSandbox final {
public:
    explicit LauncherSandbox(bool gameInstalled);
    ~LauncherSandbox();
    LauncherSandbox(const LauncherSandbox&) = delete;
    LauncherSandbox& operator=(const LauncherSandbox&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QProcessEnvironment environment() const { return m_environment; }
    void setEnvironment(const QString& name, const QString& value) { m_environment.insert(name, value); }

    // The named server of the running launcher (a socket path on POSIX).
    QString instanceServer() const;
    QString logFile() const;
    QString sampSettingsLocation() const { return m_sampSettings; }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    std::unique_ptr<QProcess> start(const QStringList& arguments = {}) const;
    // True when a launcher answers under the instance name.
    bool instanceAnswers() const;

    static QString launcherPath();

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    QString m_sampSettings;
};
