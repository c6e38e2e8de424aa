/*
 * Turns the manifest's JSON bytes into its four texts, without checking what they say.
 */
#include "selfupdate/updatemanifest.h"

#include <QJsonDocument>
#include <QJsonObject>

std::optional<UpdateManifest> parseUpdateManifest(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    // Malformed JSON gives a null document, so it ends here just like a top-level array.
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    return UpdateManifest {
        object.value(QLatin1String("version")).toString(),
        object.value(QLatin1String("url")).toString(),
        object.value(QLatin1String("changelog")).toString(),
        object.value(QLatin1String("date")).toString(),
    };
}
