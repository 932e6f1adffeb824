// ombrix-run --install-gnome-extension (Linux builds with the GNOME desktop).
#pragma once

namespace runner {

// Installs and enables the extension for the user; the exit status.
int installGnomeExtension();

} // namespace runner
