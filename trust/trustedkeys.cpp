/*
 * Splits one compiled-in string into the key list.
 */
#include "trust/trustedkeys.h"

QStringList TrustedSigningKeys()
{
    // Doubled or trailing spaces yield no empty keys.
    return QStringLiteral(VENDRAMORIA_TRUSTED_KEYS).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}
