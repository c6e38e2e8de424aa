/*
 * Reduces a path to its last component.
 */
#include "platform/processtable.h"

QString imageNameOf(const QString& path)
{
    // Without a separator both searches give -1, and mid(0) returns the whole text.
    const int cut = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}
