/*
 * Keeps two small signature files that carry an update across a restart. The signature is written
 * as pending before the replacement script runs; the next start calls settle(), which checks the
 * launcher's own file against it and, when it matches, copies the same bytes into the installed
 * note. isInstalled() later compares a published signature with that note.
 */
#include "selfupdate/installedupdate.h"

#include "trust/minisignverifier.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

// A .minisig file is a few hundred bytes; anything larger is not ours.
constexpr qint64 MaxRememberedBytes = 16 * 1024;

// A missing, unreadable or oversized note reads as empty, the same as no note.
QByteArray readNote(const QString& path)
{
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxRememberedBytes)
        return {};
    return file.readAll();
}

// QSaveFile replaces the note only at commit(), so a failed write leaves the earlier one intact.
// error must not be null.
bool writeNote(const QString& path, const QByteArray& bytes, QString* error)
{
    if (path.isEmpty()) {
        *error = QStringLiteral("no application-data folder");
        return false;
    }
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

// An empty folder keeps both paths empty instead of pointing them at the file system's root.
InstalledUpdate::InstalledUpdate(const QString& folder)
    : m_path(folder.isEmpty() ? QString() : folder + QStringLiteral("/last-update.minisig"))
    , m_pendingPath(folder.isEmpty() ? QString() : folder + QStringLiteral("/pending-update.minisig"))
{
}

QByteArray InstalledUpdate::signature() const
{
    return readNote(m_path);
}

bool InstalledUpdate::isInstalled(const QByteArray& signature) const
{
    // Without the empty check, an empty signature would equal the empty answer given when nothing
    // is remembered.
    return !signature.isEmpty() && signature == this->signature();
}

bool InstalledUpdate::notePending(const QByteArray& signature, QString* error)
{
    return writeNote(m_pendingPath, signature, error);
}

void InstalledUpdate::dropPending()
{
    if (!m_pendingPath.isEmpty())
        QFile::remove(m_pendingPath);
}

QByteArray InstalledUpdate::pending() const
{
    return readNote(m_pendingPath);
}

InstalledUpdate::Settled InstalledUpdate::settle(const QString& appFile, const MinisignVerifier& verifier)
{
    Settled settled;
    if (m_pendingPath.isEmpty() || !QFile::exists(m_pendingPath))
        return settled;
    const QByteArray pending = this->pending();
    // Read first, then dropped whatever the checks below say: each handover is settled once, so a
    // failed swap does not hold up later starts.
    dropPending();
    settled.swap = Settled::Swap::NotSwapped;
    const SignatureCheck comment = verifier.verifyTrustedComment(pending);
    if (comment.ok)
        settled.release = comment.trustedComment;
    // The launcher's own file tells whether the swap worked: the script's
    // exit, or which launcher it started, could lie or be lost.
    const SignatureCheck file = verifier.verifyFile(appFile, pending);
    if (!file.ok) {
        settled.detail = QStringLiteral("\"%1\": %2").arg(appFile, file.error);
        return settled;
    }
    settled.swap = Settled::Swap::Installed;
    QString error;
    // The swap still counts as Installed when this fails, but isInstalled() will not recognise the
    // release later.
    if (!writeNote(m_path, pending, &error))
        settled.detail = QStringLiteral("cannot note it in \"%1\": %2").arg(m_path, error);
    return settled;
}
