#pragma once

// Development builds only: adds the CA certificates of the PEM file named by
// VENDRAMORIA_DEV_CA to the process-wide TLS trust, for the local community
// stack and the end-to-end tests. A release build trusts exactly what the
// system trusts, and this does nothing there.
void applyDevelopmentTrust();
