#include "commands.h"

#include <QTextStream>

int runVerify(const QStringList &)
{
    QTextStream(stderr) << "not available yet\n";
    return 2;
}
