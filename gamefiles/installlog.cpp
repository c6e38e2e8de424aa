#include "gamefiles/installlog.h"

bool InstallLog::open(const QString& path)
{
    m_file.setFileName(path);
    // Binary mode: the CR LF pairs are written here, so Windows' text mode
    // must not add a second CR.
    return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void InstallLog::write(const QString& text)
{
    if (!m_file.isOpen())
        return;
    QString lines = text;
    // The extractor's own output may already carry CR LF on Windows.
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    lines.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    m_file.write(lines.toUtf8());
}

void InstallLog::flush()
{
    if (m_file.isOpen())
        m_file.flush();
}

void InstallLog::close()
{
    if (m_file.isOpen())
        m_file.close();
}
