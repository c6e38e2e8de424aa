#pragma once

#include <QString>

// Where an archive is unpacked before its files take their real names: a
// hidden folder inside the output folder (so on the same volume, where a
// rename moves a file in one step). A killed, crashed or failed extraction
// leaves nothing truncated under a real name, only this folder, which the
// next extraction, or the verification's sweep, removes.
class UnpackStaging final {
public:
    explicit UnpackStaging(const QString& outputDir);

    QString path() const { return m_path; }
    // Removes what an earlier run left there and creates the folder afresh.
    bool prepare(QString* error);
    // Once the archive has been unpacked whole: makes what is in the folder
    // durable (one flush of the file system), gives every file its real name
    // in the output folder (replacing what is there), makes the names
    // durable, then removes the folder. The files at the folder's top level
    // come last, so an installation's mark ("gta_sa.exe") appears only once
    // everything under it is in place. On failure the files not yet moved
    // stay in the folder and *error says why.
    bool publish(QString* error);

    // The folder's name, and whether a path relative to the output folder lies in it.
    static QString folderName();
    static bool isStagingPath(const QString& relativePath);
    // Removes a folder an earlier run left in outputDir.
    static void removeLeftover(const QString& outputDir);

private:
    QString m_outputDir;
    QString m_path;
};
