#pragma once

#include <QStringList>

// The servers a download tries: the build's own, and the deployment's
// backup when the build's server is exactly the deployment's main server.
QStringList downloadServers(const QString& server, const QString& main, const QString& backup);

// The build's: its server, main server and backup.
QStringList bakedDownloadServers();
