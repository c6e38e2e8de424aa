/*
 * Decides whether one dotted version is newer than another. Parts are compared from the left as
 * digit strings, not converted to integers, so a long part cannot overflow. The first difference
 * decides.
 */
#include "selfupdate/versioncompare.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// Compares two runs of digits by value, whatever their length.
int compareNumbers(QString a, QString b)
{
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    // Without leading zeros the longer run is larger: 10 beats 9, though it sorts lower as text.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

bool isDottedVersion(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return pattern.match(text).hasMatch();
}

bool isNewerVersion(const QString& candidate, const QString& current)
{
    if (!isDottedVersion(candidate) || !isDottedVersion(current))
        return false;
    const QStringList a = candidate.split(QLatin1Char('.'));
    const QStringList b = current.split(QLatin1Char('.'));
    const QString zero(QLatin1Char('0'));
    for (int i = 0; i < qMax(a.size(), b.size()); ++i) {
        // For 10.25 against 10.25.1, i = 2 compares the filled-in 0 with 1.
        const int order = compareNumbers(a.value(i, zero), b.value(i, zero));
        if (order != 0)
            return order > 0;
    }
    return false;
}
