// Start-up of the desktop program: the build-metadata switch, the runtime, the application
// context (built on a thread of its own with an 8 MiB stack) and then the window shell.
#pragma once

namespace ostrel::desktop {

// The whole program; the process exit status.
int program_main(int argc, char** argv);

}  // namespace ostrel::desktop
