#pragma once

#include <QByteArray>
#include <QString>

class MinisignVerifier;

// What the launcher remembers of its own updates, in its application-data
// folder, as the bytes of each release's ".minisig" file:
// - "pending-update.minisig": the release handed to the replacement script,
//   whose swap is not known to have worked yet;
// - "last-update.minisig": the last release known to be installed, because
//   the launcher's own file was found signed by it after a swap.
// A published release whose signature is the installed one is not installed
// again, whatever version numbers the manifest and the launcher claim;
// installing it again would only start the same launcher again. A release
// whose swap failed is not remembered, so a later start tries it again.
class InstalledUpdate final {
public:
    explicit InstalledUpdate(const QString& folder); // empty: nothing is remembered

    QByteArray signature() const; // the installed release's; empty when none is remembered
    bool isInstalled(const QByteArray& signature) const;

    // Notes the release about to be handed over (atomically); dropPending()
    // takes the note back when the handover did not start.
    bool notePending(const QByteArray& signature, QString* error);
    void dropPending();
    QByteArray pending() const;

    // What settle() found of a pending release.
    struct Settled {
        enum class Swap {
            None, // nothing was pending
            Installed, // the launcher's file is the pending release: it is remembered as installed
            NotSwapped, // the launcher's file is another one: the release is forgotten
        };
        Swap swap = Swap::None;
        QString release; // the pending release's trusted comment, when it could be read
        QString detail; // why NotSwapped, or why the installed release could not be remembered
    };
    // Settles a pending release against the launcher's own file appFile:
    // signed by it, the swap worked. The pending note is gone afterwards.
    Settled settle(const QString& appFile, const MinisignVerifier& verifier);

    QString path() const { return m_path; }
    QString pendingPath() const { return m_pendingPath; }

private:
    QString m_path;
    QString m_pendingPath;
};
