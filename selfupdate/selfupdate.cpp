#include "selfupdate.h"

// No self-update yet: there is never a newer launcher.
bool checkForLauncherUpdate(QWidget*)
{
    return true;
}
