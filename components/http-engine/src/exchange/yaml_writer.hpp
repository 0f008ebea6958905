// How the YAML writer of exported documents writes one string.
#pragma once

#include <string_view>

namespace ostrel::http::exchange {

enum class YamlStringStyle { Plain, SingleQuoted, DoubleQuoted, Literal };

// Double-quoted, with escapes, for text holding a carriage return, NEL (U+0085), LS (U+2028)
// or PS (U+2029), which readers of YAML 1.1 and 1.2 read differently or as a line feed;
// literal for other text holding a line feed; single-quoted for text that a YAML 1.2 core or a
// YAML 1.1 reader would take for something other than a string (booleans including
// yes/no/on/off, null, ~, the empty text, integers in any base, sexagesimal numbers, floats,
// .inf and .nan, dates, "<<" and "="); plain otherwise, where the emitter falls back to
// quotes by itself when YAML allows no plain scalar.
YamlStringStyle yaml_string_style(std::string_view s);

}  // namespace ostrel::http::exchange
