#include "app/logfile.h"

#include <QDateTime>
#include <QDir>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>

LogFile::LogFile(const QString& path, qint64 maxBytes)
    : m_path(path)
    , m_maxBytes(maxBytes)
    , m_file(path)
{
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        m_size = m_file.size();
}

QString LogFile::olderPath() const
{
    QString older = m_path;
    if (older.endsWith(QLatin1String(".log")))
        older.chop(4);
    return older + QStringLiteral(".old.log");
}

void LogFile::append(const QByteArray& line)
{
    QMutexLocker lock(&m_mutex);
    if (m_size > 0 && m_size + line.size() > m_maxBytes)
        rotate();
    // Writing to a closed file would log a warning, and so come back here.
    if (!m_file.isOpen())
        return;
    m_file.write(line);
    // Unbuffered in effect: the last lines before a crash must reach the disk.
    m_file.flush();
    m_size += line.size();
}

void LogFile::rotate()
{
    m_file.close();
    QFile::remove(olderPath());
    QFile::rename(m_path, olderPath());
    // Truncate in case the rename failed (another program holds the old copy).
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        m_size = 0;
}

namespace {

// The message handler is a plain function, so the file it writes to is
// process-wide. It is never freed: worker threads may log until the very end.
std::atomic<LogFile*> messageLogFile { nullptr };
thread_local bool insideHandler = false;

const char* levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "debug";
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray text = qFormatLogMessage(type, context, message).toUtf8() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
    LogFile* file = messageLogFile.load();
    if (!file || insideHandler)
        return;
    insideHandler = true;
    const QByteArray stamp = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8();
    file->append(stamp + ' ' + levelName(type) + ' ' + text);
    insideHandler = false;
}

} // namespace

void installMessageLog()
{
    qInstallMessageHandler(handleMessage);
}

void openMessageLogFile(const QString& directory)
{
    if (messageLogFile.load() || directory.isEmpty() || !QDir().mkpath(directory))
        return;
    messageLogFile.store(new LogFile(QDir(directory).filePath(QStringLiteral("vendramoria.log")), 1024 * 1024));
}
