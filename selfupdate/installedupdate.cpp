#include "selfupdate/installedupdate.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

// A .minisig file is a few hundred bytes; anything larger is not ours.
constexpr qint64 MaxRememberedBytes = 16 * 1024;

} // namespace

InstalledUpdate::InstalledUpdate(const QString& folder)
    : m_path(folder.isEmpty() ? QString() : folder + QStringLiteral("/last-update.minisig"))
{
}

QByteArray InstalledUpdate::signature() const
{
    if (m_path.isEmpty())
        return {};
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxRememberedBytes)
        return {};
    return file.readAll();
}

bool InstalledUpdate::isInstalled(const QByteArray& signature) const
{
    return !signature.isEmpty() && signature == this->signature();
}

bool InstalledUpdate::remember(const QByteArray& signature, QString* error)
{
    if (m_path.isEmpty()) {
        *error = QStringLiteral("no application-data folder");
        return false;
    }
    const QByteArray previous = this->signature();
    QDir().mkpath(m_path.left(m_path.lastIndexOf(QLatin1Char('/'))));
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(signature) != signature.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    if (!m_changed)
        m_previous = previous;
    m_changed = true;
    return true;
}

void InstalledUpdate::restore()
{
    if (!m_changed)
        return;
    m_changed = false;
    if (m_previous.isEmpty()) {
        QFile::remove(m_path);
        return;
    }
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly) && file.write(m_previous) == m_previous.size())
        file.commit();
}
