// Terminal detection for the access log's colour mode.
#pragma once

namespace mcpbridge::platform {

// Standard output is a terminal: isatty(1); on Windows a console (GetConsoleMode), or the
// pseudo-terminal pipe of a Cygwin or MSYS terminal emulator.
bool stdoutIsTerminal();

}  // namespace mcpbridge::platform
