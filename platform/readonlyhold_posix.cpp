/*
 * Holds no file, so isHeld() is true whatever the paths.
 */
#include "platform/readonlyhold.h"

struct ReadOnlyHold::Handles { };

ReadOnlyHold::ReadOnlyHold(const QStringList&) { }

ReadOnlyHold::~ReadOnlyHold() = default;

bool ReadOnlyHold::isHeld() const
{
    return true;
}
