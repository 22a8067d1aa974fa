#pragma once

#include "protocol/Item.h"

// What the setup page is made of at the moment it is rebuilt.
struct SetupState {
    bool python = false;  // the runtime is installed
    bool libs = false;    // the libraries are installed
    bool mumu = false;    // the emulator was found
    bool busy = false;    // an installation is running
    QString status;
    QString error;
};

// What the build names on the setup page.
struct SetupNames {
    QString pythonVersion;  // X.Y of the runtime, in its heading
    QString emulatorSite;   // the emulator vendor's site
    QString platform;       // the build's platform word: the page names the user's system by it
    QString emulatorName;   // the emulator, in its heading and its line
};

// The ids of the setup page's buttons: what pressing each does is the
// model's (Model::clicked).
namespace SetupId {
inline constexpr QLatin1String installPython{"install_python"};
inline constexpr QLatin1String installLibs{"install_libs"};
inline constexpr QLatin1String getMuMu{"get_mumu"};  // opens the emulator's download page
inline constexpr QLatin1String recheck{"recheck"};
inline constexpr QLatin1String continueOn{"continue"};  // on to the loader
}  // namespace SetupId

// The page's opening line: where the host runs on Linux ("linux-..."), the
// words that are true there; elsewhere the words given for the Mac.
QString introLine(const QString& platform);

// The host's own page: what is present, what can be installed, and the way
// on to the loader.
Items setupPage(const SetupState& state, const SetupNames& names);
