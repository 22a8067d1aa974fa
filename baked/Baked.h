#pragma once

// Settings fixed when the host is built (CMake cache variables ORVIK_*),
// compiled into one generated source. Each is UTF-8 text.
namespace Baked {

extern const char server[];         // main server's base URL, scheme and host, no trailing "/"
extern const char mainServer[];     // the deployment's main server: with it, `server` has the backup
extern const char backupServer[];   // the deployment's backup server
extern const char cert[];           // the main server's certificate, PEM
extern const char releaseKey[];     // Ed25519 public key that signs core releases, base64
extern const char pythonSha[];      // SHA-256 of the runtime download, lower-case hex
extern const char libsSha[];        // SHA-256 of the libraries download, lower-case hex
extern const char platform[];       // platform word sent to the servers and the loader
extern const char pythonVersion[];  // X.Y of the runtime, for lib/pythonX.Y/site-packages
extern const char downloadCap[];    // decimal bytes past which a runtime download cannot be the archive
extern const char emulatorSite[];   // the emulator vendor's site, as the setup page names it
extern const char emulatorPage[];   // https address of the emulator's download page
extern const char loader[];         // the loader's source with the deployment's constants, standard
                                    // base64 without line breaks

}  // namespace Baked
