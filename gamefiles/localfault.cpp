/*
 * Turns a local fault into the Spanish text shown to the player.
 */
#include "gamefiles/localfault.h"

QString localFaultText(LocalFault fault)
{
    // There is no default case, so a compiler can warn when a new fault has no text; None falls
    // through to the null string.
    switch (fault) {
    case LocalFault::NoRoom:
        return QStringLiteral("No hay espacio suficiente en el disco para los archivos del juego. Libera espacio e "
                              "inténtalo de nuevo.");
    case LocalFault::WriteFailed:
        return QStringLiteral("No se pudieron escribir los archivos del juego en el disco. Cierra los programas que "
                              "los estén usando e inténtalo de nuevo.");
    case LocalFault::None:
        break;
    }
    return QString();
}
