#pragma once

#include <QFile>
#include <QString>

// The installer's own record, "install_log.txt" in the game folder: UTF-8
// without a byte-order mark, every line ending with CR LF on every system
// (players send it to the community, who read it on Windows).
class InstallLog final {
public:
    // Creates the file anew; false when it cannot be opened for writing.
    bool open(const QString& path);
    bool isOpen() const { return m_file.isOpen(); }

    // Writes text as it stands, each line break as CR LF.
    void write(const QString& text);
    void flush();
    void close();

private:
    QFile m_file;
};
