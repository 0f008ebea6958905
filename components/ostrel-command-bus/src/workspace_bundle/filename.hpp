// The file name offered for an exported workspace bundle.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::bus::workspace_bundle::filename {

inline constexpr std::string_view kSuffix = ".ostrel-workspace.json";
inline constexpr std::size_t kMaxStemBytes = 180;

// The workspace name trimmed of Unicode white space, with every run of separators (control
// characters, white space, and " * / : < > ? \ |) made one '-', cut before the character
// that would pass 180 bytes, then trimmed of ' ', '.' and '-'. An empty result, or one
// whose part before the first '.' is a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, COM or LPT with a superscript 1, 2 or 3; ASCII case ignored), gives "workspace".
// The suffix ".ostrel-workspace.json" follows. Never fails.
std::string suggested_file_name(std::string_view workspace_name);

}  // namespace ostrel::bus::workspace_bundle::filename
