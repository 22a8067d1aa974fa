// Installing a runtime part from the setup page.

#include "model/Model.h"

void Model::install(const QString& part)
{
    // Downloading, checking and unpacking a part come with the downloader;
    // until then the install buttons do nothing.
    Q_UNUSED(part);
}
