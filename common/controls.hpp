// Code points that text shown to a person must never carry as they are: the
// C1 controls (U+0080..U+009F, which terminals act on) and the bidirectional
// formatting controls (which reorder what is shown around them).
#pragma once

#include <string>
#include <string_view>

namespace qortext {

bool is_hidden_control(char32_t code);

// `text` with each such code point (in UTF-8) written as \uXXXX: what JSON
// and TOML strings read back as the same code point. Everything else is
// left as it is, so this is for text that is already JSON or TOML.
std::string escape_hidden_controls(std::string_view text);

}  // namespace qortext
