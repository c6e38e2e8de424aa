#pragma once

class QAbstractSocket;

// Drops the connection with a TCP reset instead of an orderly close, so that
// the peer sees a real "connection reset".
void resetConnection(QAbstractSocket* socket);
