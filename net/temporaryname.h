#pragma once

#include <QString>
#include <QStringList>

// The names of the temporary files a download or a block repair writes
// beside its target: hidden, on the target's volume, ending in ".part". The
// one place the scheme is spelt; whatever makes, takes up or sweeps such
// files asks here, so a file one of them writes is one the others find.
//
// For a target "gta3.img":
//   ".gta3.img.part"         the fixed name, kept between runs to be taken up
//   ".gta3.img.part.info"    beside it: the address and validator of its bytes
//   ".gta3.img.XXXXXX.part"  a unique name (QTemporaryFile's template)
namespace TemporaryName {

QString partialPath(const QString& targetPath);
QString partialInfoPath(const QString& targetPath);
// For QTemporaryFile: the Xs become a name no other file in the folder has.
QString uniqueTemplate(const QString& targetPath);

// A file name (no folder) of any of the three kinds above.
bool isTemporaryName(const QString& fileName);
// Globs a folder walk finds every such name with; isTemporaryName() then
// tells the ones that are (the globs also match a lone ".part").
QStringList nameFilters();

} // namespace TemporaryName
