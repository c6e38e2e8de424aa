#include "sampstatus.h"

// Placeholder until the query is written: reports nothing.
SampStatus::SampStatus(QObject *parent)
    : QObject(parent)
{
}

void SampStatus::startMonitoring(const QString &, quint16)
{
}

void SampStatus::checkServer()
{
}

void SampStatus::onReadyRead()
{
}
