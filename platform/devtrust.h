#pragma once

#include <QString>

// Development builds only: adds the CA certificates of the PEM file named by
// VENDRAMORIA_DEV_CA to the process-wide TLS trust, for the local community
// stack and the end-to-end tests. A release build trusts exactly what the
// system trusts, and this does nothing there.
void applyDevelopmentTrust();

// Development builds only: the PEM file named by VENDRAMORIA_DEV_CA, which
// the launcher's transfers then trust instead of the system's store. Empty in
// a release build, and when the variable is not set.
QString developmentCaFile();
