#pragma once

#include <QString>

// What a signature's trusted comment says of the file it signs. Every file
// the launcher takes from under the update server (the file manifest, the
// archives, the extractor) is signed with a comment that starts with
// "file:PATH size:BYTES": PATH under the server's root with "/" between
// folders, BYTES its exact size; more words may follow after a blank. A
// good signature over another file's claim is not this file's signature:
// the bytes of base.7z never pass as models/models.7z, a signed program
// never as 7z.exe. The only place that reads or writes such a comment.
class FileClaim final {
public:
    // The comment that claims path with size bytes.
    static QString comment(const QString& path, qint64 size);

    // The size the comment claims for path; -1 when it claims another file
    // or no size, with why in *error.
    static qint64 sizeOf(const QString& trustedComment, const QString& path, QString* error);

    // Empty when the comment claims exactly path and size; otherwise why not
    // ("another file", "another size").
    static QString mismatch(const QString& trustedComment, const QString& path, qint64 size);
};
