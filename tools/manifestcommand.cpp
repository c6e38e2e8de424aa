#include "commands.h"

#include <QTextStream>

int runManifest(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return 2;
}
