#pragma once

#include <QString>

#include <memory>

class QLocalServer;

// Marks the one running launcher with a named local server that later
// launchers find. The running launcher is not told about them.
class SingleInstance final {
public:
    explicit SingleInstance(const QString& name);
    ~SingleInstance();

    // false: another launcher answers under the name. true: none did, and
    // this one now listens under it for as long as this object lives.
    bool claim();

private:
    QString m_name;
    std::unique_ptr<QLocalServer> m_server;
};
