#pragma once

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

// A log file kept below a size cap, so that a player can send it to support:
// when the next line would pass the cap, the file becomes the one older copy
// (replacing the previous one) and a new file begins. Safe to use from any thread.
class LogFile final {
public:
    LogFile(const QString& path, qint64 maxBytes);

    QString path() const { return m_path; }
    QString olderPath() const;

    void append(const QByteArray& line);

private:
    void rotate();

    const QString m_path;
    const qint64 m_maxBytes;
    QMutex m_mutex;
    QFile m_file;
    qint64 m_size = 0;
};

// Sends every log line of the process to stderr, and to the log file once
// openMessageLogFile has been called. Worker threads may log at any time.
void installMessageLog();

// Opens "vendramoria.log" (at most 1 MiB, plus one older file) in directory.
void openMessageLogFile(const QString& directory);
