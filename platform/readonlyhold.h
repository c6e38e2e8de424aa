#pragma once

#include <QStringList>

#include <memory>

// Keeps files as they are from construction to destruction: on Windows each
// one is held open with sharing limited to reading, so no program can write,
// replace, rename or delete it meanwhile (the extractor between its signature
// check and the end of its run). POSIX holds nothing: there the extractor
// lives in a folder only the user can change.
class ReadOnlyHold final {
public:
    explicit ReadOnlyHold(const QStringList& paths);
    ~ReadOnlyHold();

    ReadOnlyHold(const ReadOnlyHold&) = delete;
    ReadOnlyHold& operator=(const ReadOnlyHold&) = delete;

    // False when a file could not be held (missing, or open for writing elsewhere).
    bool isHeld() const;

private:
    struct Handles;
    std::unique_ptr<Handles> m_handles;
};
