#pragma once

#include <QByteArray>
#include <QString>

// What the launcher remembers of the last update it installed: the bytes of
// that release's ".minisig" file, kept in the launcher's application-data
// folder. A published release whose signature is the remembered one has been
// installed already, whatever version numbers the manifest and the launcher
// claim; installing it again would only start the same launcher again.
class InstalledUpdate final {
public:
    explicit InstalledUpdate(const QString& folder); // empty: nothing is remembered

    QByteArray signature() const; // empty when none is remembered
    bool isInstalled(const QByteArray& signature) const;
    // Replaces what is remembered (atomically); restore() puts the previous back.
    bool remember(const QByteArray& signature, QString* error);
    void restore();

    QString path() const { return m_path; }

private:
    QString m_path;
    QByteArray m_previous;
    bool m_changed = false;
};
