#include "commands.h"

#include <QTextStream>

int runServeQuery(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return 2;
}
