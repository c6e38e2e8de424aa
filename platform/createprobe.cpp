/*
 * Answers by really opening the path for writing; a missing parent folder fails too, since QFile
 * creates none.
 */
#include "platform/createprobe.h"

#include <QFile>

bool canCreateFile(const QString& path, QString* error)
{
    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error)
            *error = probe.errorString();
        return false;
    }
    probe.close();
    probe.remove();
    return true;
}
