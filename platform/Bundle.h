#pragma once
// Where the running application lives. The updater is built as a bundle folder
// "<Name>.app/Contents/MacOS/<executable>"; a program outside one (a test binary) counts its own
// folder as its bundle. Safe to call from any thread.

#include <string>

namespace Velmoran::Platform
{

// The enclosing "<Name>.app" folder when `executable` sits at "<Name>.app/Contents/MacOS/";
// otherwise an empty string.
std::string BundleOfExecutable(const std::string& executable);

// The application bundle path (see above), or the one set by SetApplicationBundlePath. False
// when the executable's path cannot be read.
bool GetApplicationBundlePath(std::string& path);

// Points the bundle path elsewhere (tests); an empty path returns to the executable's own.
void SetApplicationBundlePath(const std::string& path);

// Where the bundle's executable lies, whether or not it is there: "<bundle>/Contents/MacOS/<Name>"
// for "<Name>.app", the path itself (without trailing '/') for anything else; empty for ".app".
std::string BundleExecutablePath(const std::string& bundle);

// The executable that launching the bundle (or, for a plain executable file, the file itself)
// runs: "<bundle>/Contents/MacOS/<Name>" for "<Name>.app". Empty when there is none.
std::string ExecutableOfBundle(const std::string& bundle);

} // namespace Velmoran::Platform
