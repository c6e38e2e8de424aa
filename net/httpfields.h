#pragma once

#include "net/transferrequest.h"

#include <QByteArray>

// Readers of the answer fields a transfer acts on; pure, no network.
namespace HttpFields {

constexpr int MaxRetryPauseMs = 30000;

// Retry-After as seconds or an HTTP date, in ms capped at MaxRetryPauseMs; -1 when absent or unreadable.
int retryAfterMs(const QByteArray& value);
// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); an invalid range when unreadable.
ContentRange contentRange(const QByteArray& value);

} // namespace HttpFields
