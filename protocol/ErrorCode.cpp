/*
 * Formats any number, listed constant or not: 124 gives "Error 124".
 */
#include "ErrorCode.h"

QString ErrorCode::text(int code)
{
    return QStringLiteral("Error %1").arg(code);
}
