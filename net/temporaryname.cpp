/*
 * Builds and recognises the names of temporary files kept beside a target. The names and the sweep
 * share the two suffix constants, so changing one changes both together.
 */
#include "net/temporaryname.h"

#include <QFileInfo>

namespace {

const QLatin1String partSuffix(".part");
const QLatin1String infoSuffix(".info");

QString hiddenBeside(const QString& targetPath)
{
    const QFileInfo target(targetPath);
    // The path is made absolute, so a later change of working directory does not alter the result.
    return target.absolutePath() + QStringLiteral("/.") + target.fileName();
}

} // namespace

namespace TemporaryName {

QString partialPath(const QString& targetPath)
{
    return hiddenBeside(targetPath) + partSuffix;
}

QString partialInfoPath(const QString& targetPath)
{
    return partialPath(targetPath) + infoSuffix;
}

QString uniqueTemplate(const QString& targetPath)
{
    return hiddenBeside(targetPath) + QStringLiteral(".XXXXXX") + partSuffix;
}

bool isTemporaryName(const QString& fileName)
{
    // The length test refuses a bare ".part" (5 characters) while ".a.part" (7) passes.
    return fileName.startsWith(QLatin1Char('.'))
        && (fileName.endsWith(partSuffix) || fileName.endsWith(partSuffix + infoSuffix)) && fileName.size() > 6;
}

QStringList nameFilters()
{
    return { QStringLiteral(".*") + partSuffix, QStringLiteral(".*") + partSuffix + infoSuffix };
}

} // namespace TemporaryName
