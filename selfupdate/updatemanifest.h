#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The update manifest ("updates/manifest.json"): the newest launcher.
struct UpdateManifest {
    QString version;
    QString url; // the new executable; its signature is url + ".minisig"
    QString changelog; // release notes URL, passed on to the new launcher
    QString date; // release date as display text, likewise
};

// Empty when the text is not a JSON object. A member that is missing or not
// a string reads as an empty text.
std::optional<UpdateManifest> parseUpdateManifest(const QByteArray& json);
