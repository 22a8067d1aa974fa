/*
 * Redirects display and data through environment variables, treating an empty platform as unset.
 */
#include "Offscreen.h"

Offscreen::Offscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_DATA_HOME", m_data.path().toUtf8());
}
