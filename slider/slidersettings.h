#pragma once

#include <QString>
#include <QStringList>

// Where the news banner fetches its images and how often. The launcher uses
// builtIn(); tests pass their own server, cache folder and shorter lengths.
struct SliderSettings {
    QStringList images; // shown in turn, in this order
    QString cacheDir; // folder of the HTTP disk cache
    int tickMs = 3500; // a request goes out at every tick (and one at once)
    int requestTimeoutMs = 30000; // a request that receives nothing for this long fails

    static SliderSettings builtIn();
};
