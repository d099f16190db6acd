#pragma once
// The shell completion scripts and the manual page, made from the command line's declarations
// (the same CLI11 tree the parser reads), so that neither can name an option the parser lacks
// nor miss one it has.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli_grammar.hpp"

namespace velmora::cli {

enum class Shell { Bash, Zsh, Fish };

// The names `velmora completions` accepts, in the order its help lists them.
const std::array<std::string_view, 3>& shell_names();
std::optional<Shell> shell_from_name(std::string_view name);

std::string completion_script(const ParserView& parser, Shell shell);
// Of a freshly declared parser.
std::string completion_script(Shell shell);

// velmora(1) in man(7) markup.
std::string manual_page(const ParserView& parser);
std::string manual_page();

}  // namespace velmora::cli
