// The setup page as the model shows it: what this computer has (the
// runtime, its libraries, the emulator), the page's buttons, and the
// installations they start, which report here.

#include "Model.h"

#include "setup/Installer.h"
#include "setup/Prerequisites.h"
#include "setup/SetupPage.h"

#include <QDesktopServices>
#include <QUrl>

QString Model::stamp(const QString& part, const QString& sha) const
{
    return stampFile(runtime(), part, sha);
}

bool Model::havePython() const
{
    return interpreterPresent(python()) && stampPresent(stamp(QStringLiteral("python"), m_settings.install.pythonSha));
}

bool Model::haveLibs() const
{
    return havePython() && stampPresent(stamp(QStringLiteral("libs"), m_settings.install.libsSha));
}

bool Model::haveMuMu() const
{
    return emulatorPresent();
}

void Model::showNative()
{
    SetupState state;
    state.python = havePython();
    state.libs = haveLibs();
    state.mumu = haveMuMu();
    state.busy = m_busy;
    state.status = m_status;
    state.error = m_error;
    show(true, setupPage(state, m_settings.names));
}

void Model::clickedSetup(const Item& item)
{
    const QString& id = item.id;
    if (id == QLatin1String("install_python")) {
        install(QStringLiteral("python"));
    } else if (id == QLatin1String("install_libs")) {
        install(QStringLiteral("libs"));
    } else if (id == QLatin1String("get_mumu")) {
        QDesktopServices::openUrl(QUrl(m_settings.emulatorPage));
    } else if (id == QLatin1String("recheck")) {
        showNative();
    } else if (id == QLatin1String("continue")) {
        setError(QString());
        start();
    }
}

void Model::install(const QString& part)
{
    if (m_busy)
        return;  // one installation at a time
    InstallSettings settings = m_settings.install;
    if (settings.download.folder.isEmpty())
        settings.download.folder = downloadFolder(m_root);
    installPart(part, settings, runtime(), installReport());
}

// The status line is on the setup page: each new one is shown at once, and
// so is the page once the installation has ended (its part now installed).
InstallReport Model::installReport()
{
    return InstallReport{
        [this](bool running) { setBusy(running); },
        [this](const QString& line) {
            setStatus(line);
            showNative();
        },
        [this](const QString& line) { setError(line); },
        [this] { showNative(); },
    };
}
