#include "commands.h"

#include <QTextStream>

int runQuery(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return 2;
}
