// The desktop program `ostrel`.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"

// Whatever program_main returns becomes the exit status; nothing else happens here.
int main(int argc, char** argv) { return ostrel::desktop::program_main(argc, argv); }
