/*
 * Writes and parses the "file:PATH size:BYTES" claim at the start of a trusted comment. sizeOf
 * does the parsing in steps, each with its own error text, and mismatch builds on it to compare
 * the size as well. The signature itself is not checked here.
 */
#include "trust/fileclaim.h"

namespace {

const QString filePrefix = QStringLiteral("file:");
const QString sizePrefix = QStringLiteral(" size:");

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The path the comment names: what follows "file:" up to its first blank.
QString claimedPath(const QString& comment)
{
    if (!comment.startsWith(filePrefix))
        return QString();
    const int end = comment.indexOf(QLatin1Char(' '), filePrefix.size());
    // For "file:a.7z size:12" the blank is at 9 and the prefix is 5 long, so 4 characters are
    // taken: "a.7z". Without a blank, -1 takes the rest.
    return comment.mid(filePrefix.size(), end < 0 ? -1 : end - filePrefix.size());
}

} // namespace

QString FileClaim::comment(const QString& path, qint64 size)
{
    return filePrefix + path + sizePrefix + QString::number(size);
}

qint64 FileClaim::sizeOf(const QString& trustedComment, const QString& path, QString* error)
{
    const QString head = filePrefix + path + sizePrefix;
    if (!trustedComment.startsWith(filePrefix)) {
        *error = QStringLiteral("the signature names no file (trusted comment %1), expected \"file:%2 size:BYTES\"")
                     .arg(quoted(trustedComment.left(80)), path);
        return -1;
    }
    // Compared as a whole before the size is looked at, so that a claim for another file gets its
    // own message.
    if (claimedPath(trustedComment) != path) {
        *error = QStringLiteral("the signature is for another file: %1, not %2")
                     .arg(quoted(claimedPath(trustedComment)), quoted(path));
        return -1;
    }
    if (!trustedComment.startsWith(head)) {
        *error = QStringLiteral("the signature names no size for %1 (trusted comment %2)")
                     .arg(quoted(path), quoted(trustedComment.left(80)));
        return -1;
    }
    int end = head.size();
    while (end < trustedComment.size() && trustedComment.at(end).isDigit())
        ++end;
    const QString digits = trustedComment.mid(head.size(), end - head.size());
    // The number must end at a blank, a tab or the end of the comment: "size:12x" is refused, not
    // read as 12.
    const bool ended = end == trustedComment.size() || trustedComment.at(end) == QLatin1Char(' ')
        || trustedComment.at(end) == QLatin1Char('\t');
    bool ok = false;
    // Any 18-digit number fits a qint64. Longer ones skip the conversion and leave ok false, as
    // does an empty run of digits.
    const qint64 size = digits.size() <= 18 ? digits.toLongLong(&ok) : -1;
    if (!ok || !ended) {
        *error = QStringLiteral("the signature names no size for %1 (trusted comment %2)")
                     .arg(quoted(path), quoted(trustedComment.left(80)));
        return -1;
    }
    return size;
}

QString FileClaim::mismatch(const QString& trustedComment, const QString& path, qint64 size)
{
    QString error;
    const qint64 claimed = sizeOf(trustedComment, path, &error);
    // A claimed size is never negative, since a minus sign is not a digit, so -1 can only mean an
    // error.
    if (claimed < 0)
        return error;
    if (claimed != size)
        return QStringLiteral("the signature is for another size of %1: %2 bytes, not %3")
            .arg(quoted(path))
            .arg(claimed)
            .arg(size);
    return QString();
}
