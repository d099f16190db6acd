#include "main/cli_docs.hpp"

#include <CLI/CLI.hpp>

#include <regex>
#include <sstream>
#include <vector>

#include "velmora_version.hpp"

namespace velmora::cli {
namespace {

// One option or positional argument as the documents show it.
struct OptionDoc {
  std::vector<std::string> shorts;  // "-t"
  std::vector<std::string> longs;   // "--theme"
  std::string positional;           // "INPUT"; empty for an option
  std::string value_name;           // "THEME"; empty for a flag
  std::string value_range;          // "1 to 60" from a range check; may be empty
  std::string description;
  std::string default_value;
  bool takes_value = false;
  bool repeatable = false;
  bool required = false;
  ValueHint hint;

  std::vector<std::string> names() const {
    std::vector<std::string> all = shorts;
    all.insert(all.end(), longs.begin(), longs.end());
    return all;
  }
};

struct CommandDoc {
  std::string name;  // empty for the program itself
  std::string description;
  std::string manual;
  std::vector<OptionDoc> options;
  std::vector<OptionDoc> positionals;
};

struct ProgramDoc {
  CommandDoc top;
  std::vector<CommandDoc> commands;

  std::vector<std::string> command_names() const {
    std::vector<std::string> names;
    for (const auto& c : commands) names.push_back(c.name);
    return names;
  }
};

// CLI11 appends each check's description to the value name after a colon ("N:UINT in [1 - 60]");
// a value name may hold colons of its own ("16:9|1:1|9:16"), so only a known check form is split.
void split_type_name(const std::string& full, OptionDoc& doc) {
  static const std::regex range(R"((.*):[A-Z]+ in \[(.+) - (.+)\])");
  std::smatch m;
  if (std::regex_match(full, m, range)) {
    doc.value_name = m[1];
    doc.value_range = std::string(m[2]) + " to " + std::string(m[3]);
  } else {
    doc.value_name = full;
  }
}

OptionDoc option_doc(const CLI::Option& opt, const ParserView& parser) {
  OptionDoc doc;
  for (const auto& s : opt.get_snames()) doc.shorts.push_back("-" + s);
  for (const auto& l : opt.get_lnames()) doc.longs.push_back("--" + l);
  if (!opt.nonpositional()) doc.positional = opt.get_name(true, false);
  doc.takes_value = opt.get_items_expected_max() > 0;
  if (doc.takes_value) split_type_name(opt.get_type_name(), doc);
  if (doc.value_name.empty() && !doc.positional.empty()) doc.value_name = doc.positional;
  doc.description = opt.get_description();
  doc.default_value = opt.get_default_str();
  doc.repeatable = opt.get_items_expected_max() > 1;
  doc.required = opt.get_required();
  if (auto it = parser.hints.find(&opt); it != parser.hints.end()) {
    doc.hint = it->second;
  } else if (doc.value_name == "FILE") {
    doc.hint.kind = ValueHint::Kind::Files;
  } else if (doc.value_name == "DIR") {
    doc.hint.kind = ValueHint::Kind::Directories;
  }
  return doc;
}

// Hidden options and sub-commands (those without a group) stay out of every document, as
// they stay out of the help.
CommandDoc command_doc(const CLI::App& app, const std::string& name, const ParserView& parser) {
  CommandDoc doc;
  doc.name = name;
  doc.description = app.get_description();
  if (auto it = parser.command_manual.find(&app); it != parser.command_manual.end()) doc.manual = it->second;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_group().empty()) continue;
    OptionDoc o = option_doc(*opt, parser);
    (o.positional.empty() ? doc.options : doc.positionals).push_back(std::move(o));
  }
  return doc;
}

ProgramDoc program_doc(const ParserView& parser) {
  ProgramDoc doc;
  doc.top = command_doc(parser.app, "", parser);
  for (const CLI::App* sub : parser.app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    doc.commands.push_back(command_doc(*sub, sub->get_name(), parser));
  }
  return doc;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string header_line(std::string_view comment) {
  return std::string(comment) + " Generated from the command-line parser of velmora " + kVersion +
         " (velmora completions); do not edit.\n";
}

// --- bash --------------------------------------------------------------------------------

// Text inside double quotes in bash.
std::string bash_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The completion of one value, as a bash statement.
std::string bash_value(const ValueHint& hint, const std::vector<std::string>& command_names) {
  switch (hint.kind) {
    case ValueHint::Kind::Words:
      return "COMPREPLY=($(compgen -W " + bash_quoted(join(hint.words, " ")) + " -- \"$cur\"))";
    case ValueHint::Kind::Commands:
      return "COMPREPLY=($(compgen -W " + bash_quoted(join(command_names, " ")) + " -- \"$cur\"))";
    case ValueHint::Kind::Files:
      return "_velmora_files " + std::string(hint.or_directory ? "1" : "0") +
             (hint.extensions.empty() ? "" : " " + join(hint.extensions, " "));
    case ValueHint::Kind::Directories: return "_velmora_dirs";
    case ValueHint::Kind::Free: break;
  }
  return "COMPREPLY=()";
}

std::string bash_script(const ProgramDoc& doc) {
  std::ostringstream s;
  s << header_line("#") << R"(# bash completion for velmora                              -*- shell-script -*-

# _velmora_files DIRS_TOO [EXT...]: file names with one of the extensions (any case; all files
# when none is given), and folders to walk into (DIRS_TOO=1: a folder is an answer too).
_velmora_files() {
  local dirs_too=$1 f ext lower
  shift
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=()
  for f in $(compgen -f -- "$cur"); do
    if [[ -d $f ]]; then
      COMPREPLY+=("$f")
      [[ $dirs_too == 1 ]] || compopt -o nospace 2>/dev/null
      continue
    fi
    if [[ $# -eq 0 ]]; then
      COMPREPLY+=("$f")
      continue
    fi
    lower=${f,,}
    for ext in "$@"; do
      if [[ $lower == *."$ext" ]]; then
        COMPREPLY+=("$f")
        break
      fi
    done
  done
}

_velmora_dirs() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -d -- "$cur"))
}

_velmora() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--theme=Em": bash splits the word at the equals sign.
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" && COMP_CWORD -gt 1 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local cmd="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
)";
  s << "      " << join(doc.command_names(), "|") << ")\n";
  s << R"(        cmd=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  local opts=""
  case $cmd in
)";
  const auto all = [&] {
    std::vector<const CommandDoc*> list{&doc.top};
    for (const auto& c : doc.commands) list.push_back(&c);
    return list;
  }();
  for (const CommandDoc* c : all) {
    std::vector<std::string> names;
    for (const auto& o : c->options)
      for (const auto& n : o.names()) names.push_back(n);
    s << "    " << (c->name.empty() ? "\"\"" : c->name) << ") opts=" << bash_quoted(join(names, " "))
      << " ;;\n";
  }
  s << "  esac\n\n";
  // The value of the option before the cursor.
  s << "  case $cmd:$prev in\n";
  for (const CommandDoc* c : all) {
    for (const auto& o : c->options) {
      if (!o.takes_value) continue;
      std::vector<std::string> labels;
      for (const auto& n : o.names()) labels.push_back((c->name.empty() ? "" : c->name) + ":" + n);
      s << "    " << join(labels, "|") << ")\n      " << bash_value(o.hint, doc.command_names())
        << "\n      return\n      ;;\n";
    }
  }
  s << "  esac\n\n";
  s << R"(  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $cmd in
)";
  s << "    \"\")\n      " << bash_value(ValueHint::of(ValueHint::Kind::Commands), doc.command_names())
    << "\n      ;;\n";
  for (const auto& c : doc.commands) {
    if (c.positionals.empty()) continue;
    s << "    " << c.name << ")\n      " << bash_value(c.positionals.front().hint, doc.command_names())
      << "\n      ;;\n";
  }
  s << R"(    *)
      COMPREPLY=($(compgen -W "$opts" -- "$cur"))
      ;;
  esac
}

complete -F _velmora velmora
)";
  return s.str();
}

// --- zsh ---------------------------------------------------------------------------------

// Text for inside single quotes in zsh.
std::string zsh_single(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// An _arguments description in brackets, or a message or action after a colon.
std::string zsh_escaped(const std::string& text, std::string_view specials) {
  std::string out;
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_action(const ValueHint& hint, const std::vector<std::string>& command_names) {
  switch (hint.kind) {
    case ValueHint::Kind::Words: {
      // _arguments reads a colon in a word as the end of the action.
      std::vector<std::string> words;
      for (const auto& w : hint.words) words.push_back(zsh_escaped(w, ":\\"));
      return "(" + join(words, " ") + ")";
    }
    case ValueHint::Kind::Commands: return "(" + join(command_names, " ") + ")";
    case ValueHint::Kind::Files:
      if (hint.extensions.empty()) return "_files";
      return "_files -g \"*.(#i)(" + join(hint.extensions, "|") + ")(-.)\"";
    case ValueHint::Kind::Directories: return "_files -/";
    case ValueHint::Kind::Free: break;
  }
  return " ";
}

// One _arguments entry per option, quoted for the shell.
std::string zsh_option_entry(const OptionDoc& o, const std::vector<std::string>& command_names) {
  const std::vector<std::string> names = o.names();
  const std::string about = zsh_escaped(o.description.empty() ? o.hint.manual : o.description, "[]\\");
  std::string tail = "[" + about + "]";
  if (o.takes_value) {
    tail += ":" + zsh_escaped(o.value_name.empty() ? "value" : o.value_name, ":\\") + ":" +
            zsh_action(o.hint, command_names);
  }
  std::string entry;
  const std::string exclusion = o.repeatable ? "*" : "(" + join(names, " ") + ")";
  if (names.size() == 1) {
    entry = "'" + zsh_single(exclusion + names.front() + tail) + "'";
  } else {
    entry = "'" + zsh_single(exclusion) + "'{" + join(names, ",") + "}'" + zsh_single(tail) + "'";
  }
  return entry;
}

std::string zsh_script(const ProgramDoc& doc) {
  const std::vector<std::string> commands = doc.command_names();
  std::ostringstream s;
  s << "#compdef velmora\n"
    << header_line("#") << "\n_velmora() {\n"
    << "  local curcontext=$curcontext state line ret=1\n"
    << "  typeset -A opt_args\n"
    << "  _arguments -C \\\n";
  for (const auto& o : doc.top.options) s << "    " << zsh_option_entry(o, commands) << " \\\n";
  s << "    '1: :->command' \\\n"
    << "    '*:: :->args' && ret=0\n\n"
    << "  case $state in\n"
    << "    command)\n"
    << "      local -a commands=(\n";
  for (const auto& c : doc.commands)
    s << "        '" << zsh_single(c.name + ":" + zsh_escaped(c.description, ":\\")) << "'\n";
  s << "      )\n"
    << "      _describe -t commands 'velmora command' commands && ret=0\n"
    << "      ;;\n"
    << "    args)\n"
    << "      curcontext=${curcontext%:*:*}:velmora-$words[1]:\n"
    << "      case $words[1] in\n";
  for (const auto& c : doc.commands) {
    s << "        (" << c.name << ")\n"
      << "          _arguments \\\n";
    for (const auto& o : c.options) s << "            " << zsh_option_entry(o, commands) << " \\\n";
    int index = 1;
    for (const auto& p : c.positionals) {
      s << "            '" << (p.required ? "" : ":")
        << zsh_single(std::to_string(index++) + ":" + zsh_escaped(p.positional, ":\\") + ":" +
                      zsh_action(p.hint, commands))
        << "' \\\n";
    }
    s << "            && ret=0\n"
      << "          ;;\n";
  }
  s << "      esac\n"
    << "      ;;\n"
    << "  esac\n"
    << "  return ret\n"
    << "}\n\n"
    << "if [ \"$funcstack[1]\" = \"_velmora\" ]; then\n"
    << "  _velmora \"$@\"\n"
    << "else\n"
    << "  compdef _velmora velmora\n"
    << "fi\n";
  return s.str();
}

// --- fish --------------------------------------------------------------------------------

std::string fish_single(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The arguments of `complete` that offer the value.
std::string fish_value(const ValueHint& hint, const std::vector<std::string>& command_names) {
  switch (hint.kind) {
    case ValueHint::Kind::Words: return "-x -a " + fish_single(join(hint.words, " "));
    case ValueHint::Kind::Commands: return "-x -a " + fish_single(join(command_names, " "));
    case ValueHint::Kind::Files:
      if (hint.extensions.empty()) return "-r -F";
      return "-x -a " + fish_single("(__velmora_files " + join(hint.extensions, " ") + ")");
    case ValueHint::Kind::Directories: return "-x -a '(__fish_complete_directories)'";
    case ValueHint::Kind::Free: break;
  }
  return "-x";
}

std::string fish_script(const ProgramDoc& doc) {
  const std::vector<std::string> commands = doc.command_names();
  std::ostringstream s;
  s << header_line("#") << R"(
# The sub-command on the line so far: the first word that is not an option.
function __velmora_command
    for word in (commandline -opc)[2..-1]
        switch $word
            case '-*'
                continue
            case '*'
                echo $word
                return 0
        end
    end
    return 1
end

function __velmora_needs_command
    not __velmora_command >/dev/null
end

function __velmora_using_command
    set -l command (__velmora_command)
    and test "$command" = $argv[1]
end

# Files with one of the extensions given (any case), and folders to walk into.
function __velmora_files
    set -l token (commandline -ct)
    for path in $token*
        if test -d $path
            echo $path/
            continue
        end
        set -l lower (string lower -- $path)
        for extension in $argv
            if string match -q -- "*.$extension" $lower
                echo $path
                break
            end
        end
    end
end

complete -c velmora -f
)";
  const auto option_line = [&](const std::string& condition, const OptionDoc& o) {
    s << "complete -c velmora -n " << condition;
    for (const auto& n : o.shorts) s << " -s " << n.substr(1);
    for (const auto& n : o.longs) s << " -l " << n.substr(2);
    if (o.takes_value) s << " " << fish_value(o.hint, commands);
    const std::string about = o.description.empty() ? o.hint.manual : o.description;
    if (!about.empty()) s << " -d " << fish_single(about);
    s << "\n";
  };
  for (const auto& o : doc.top.options) option_line("__velmora_needs_command", o);
  for (const auto& c : doc.commands)
    s << "complete -c velmora -n __velmora_needs_command -f -a " << fish_single(c.name) << " -d "
      << fish_single(c.description) << "\n";
  for (const auto& c : doc.commands) {
    const std::string condition = fish_single("__velmora_using_command " + c.name);
    s << "\n";
    for (const auto& o : c.options) option_line(condition, o);
    if (!c.positionals.empty())
      s << "complete -c velmora -n " << condition << " " << fish_value(c.positionals.front().hint, commands)
        << "\n";
  }
  return s.str();
}

// --- the manual page ---------------------------------------------------------------------

// Text for roff: backslashes and hyphens escaped, anything beyond ASCII as a named glyph.
std::string roff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // UTF-8 sequence: decode the code point.
      int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
      std::uint32_t cp = c & (0x3f >> extra);
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) cp = (cp << 6) | (text[++i] & 0x3f);
      if (cp == 0x2014) {
        out += "\\(em";
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
        out += buf;
      }
    }
  }
  // A line may not begin with a control character.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// "-t, --theme THEME" in roff.
std::string option_heading(const OptionDoc& o) {
  if (!o.positional.empty()) return italic(o.positional) + (o.repeatable ? " ..." : "");
  std::vector<std::string> names;
  for (const auto& n : o.names()) names.push_back(bold(n));
  std::string heading = join(names, ", ");
  if (o.takes_value) heading += " " + italic(o.value_name);
  return heading;
}

// "[-t THEME]" for a synopsis.
std::string synopsis_item(const OptionDoc& o) {
  std::string item;
  if (!o.positional.empty()) {
    item = italic(o.positional);
  } else {
    item = bold(o.names().front());
    if (o.takes_value) item += " " + italic(o.value_name);
  }
  if (!o.required) item = "[" + item + "]";
  if (o.repeatable) item += "...";
  return item;
}

std::string sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

void option_entry(std::ostringstream& s, const OptionDoc& o) {
  s << ".TP\n" << option_heading(o) << "\n";
  std::vector<std::string> parts;
  if (!o.description.empty()) parts.push_back(sentence(o.description));
  if (!o.hint.manual.empty()) parts.push_back(sentence(o.hint.manual));
  if (o.hint.kind == ValueHint::Kind::Words) parts.push_back("One of: " + join(o.hint.words, ", ") + ".");
  if (!o.value_range.empty()) parts.push_back("From " + o.value_range + ".");
  if (o.required) parts.push_back("Required.");
  if (!o.default_value.empty()) parts.push_back("Default: " + o.default_value + ".");
  if (parts.empty()) parts.push_back("Takes " + o.value_name + ".");
  s << roff(join(parts, " ")) << "\n";
}

std::string man_page(const ProgramDoc& doc) {
  std::ostringstream s;
  s << ".\\\"" << header_line("").substr(0) << ".TH VELMORA 1 \"\" \"velmora " << kVersion
    << "\" \"User Commands\"\n"
    << ".nh\n.ad l\n";
  s << ".SH NAME\nvelmora \\- frames screen recordings on a gradient canvas with an auto\\-zoom camera\n";

  s << ".SH SYNOPSIS\n";
  {
    std::vector<std::string> items;
    for (const auto& o : doc.top.options) items.push_back(synopsis_item(o));
    s << bold("velmora") << " " << join(items, " ") << " [" << italic("COMMAND") << " [" << italic("OPTIONS")
      << "]]\n";
  }
  for (const auto& c : doc.commands) {
    std::vector<std::string> items;
    for (const auto& o : c.options)
      if (o.names().front() != "-h") items.push_back(synopsis_item(o));
    for (const auto& p : c.positionals) items.push_back(synopsis_item(p));
    s << ".br\n" << bold("velmora " + c.name) << (items.empty() ? "" : " " + join(items, " ")) << "\n";
  }

  s << ".SH DESCRIPTION\n"
    << roff(doc.top.description) << "\n.PP\n"
    << roff(
           "velmora writes animated GIF, MP4 (H.264), WebM (VP9), PNG frames and still pictures. "
           "With no command it prints the status report.")
    << "\n";

  s << ".SH OPTIONS\n";
  for (const auto& o : doc.top.options) option_entry(s, o);

  s << ".SH COMMANDS\n";
  for (const auto& c : doc.commands) {
    s << ".SS " << bold("velmora " + c.name) << "\n" << roff(sentence(c.description)) << "\n";
    if (!c.manual.empty()) s << roff(c.manual) << "\n";
    for (const auto& p : c.positionals) option_entry(s, p);
    for (const auto& o : c.options) option_entry(s, o);
  }

  s << R"(.SH "EXIT STATUS"
.TP
.B 0
Success, and the help and version requests.
.TP
.B 1
The command failed; the reason is printed on standard error as \fBError: "\fR...\fB"\fR.
.TP
.B 2
Usage error: an unknown command or option, a missing or malformed value.
.TP
.B 101
The runtime could not be started.
.TP
.BR 130 ", " 143 ", " 129
A render or recording stopped by Ctrl\-C (SIGINT), SIGTERM or SIGHUP; an existing output is left untouched.
.SH ENVIRONMENT
Console lines are coloured on a terminal only, unless these say otherwise, in this order:
.TP
.B CLICOLOR_FORCE
Any value but \fB0\fR forces colour, also when standard output is not a terminal.
.TP
.B NO_COLOR
Any value turns colour off.
.TP
.B CLICOLOR
\fB0\fR turns colour off.
.TP
.B DISPLAY
The X display \fBvelmora record\fR captures when \fB\-\-display\fR is not given.
.TP
.B VELMORA_FFMPEG_LOG
FFmpeg's own log lines are not shown unless this names a level (\fBerror\fR, \fBwarning\fR,
\fBinfo\fR, \fBverbose\fR, \fBdebug\fR); any other non-empty value shows warnings.
.SH FILES
)";
  for (const auto& c : doc.commands)
    for (const auto& o : c.options)
      if (o.names().back() == "--output" && !o.default_value.empty())
        s << ".TP\n"
          << italic(o.default_value) << "\n"
          << roff("Written in the working folder by velmora " + c.name + " when --output is not given.")
          << "\n";
  s << R"(.TP
.IR EXECUTABLE .old
The previous build, kept by \fBvelmora update\fR next to the executable it replaced.
.SH EXAMPLES
.nf
velmora demo \-t SunsetRose \-o demo.gif
velmora capture \-o shot.jpg
velmora render session.mp4 \-\-clicks clicks.json \-o session.gif
velmora render session.webm \-\-click 1200,640,360 \-\-aspect 9:16 \-o short.mp4
velmora render shots/ \-\-fps 10 \-o framed/
velmora record \-\-seconds 20 \-\-region 1280x720+0+0 \-t TokyoDark \-o demo.mp4
velmora ui \-\-port 0
velmora completions zsh > _velmora
.fi
)";
  return s.str();
}

}  // namespace

const std::array<std::string_view, 3>& shell_names() {
  static constexpr std::array<std::string_view, 3> kNames{"bash", "zsh", "fish"};
  return kNames;
}

std::optional<Shell> shell_from_name(std::string_view name) {
  if (name == "bash") return Shell::Bash;
  if (name == "zsh") return Shell::Zsh;
  if (name == "fish") return Shell::Fish;
  return std::nullopt;
}

std::string completion_script(const ParserView& parser, Shell shell) {
  const ProgramDoc doc = program_doc(parser);
  switch (shell) {
    case Shell::Bash: return bash_script(doc);
    case Shell::Zsh: return zsh_script(doc);
    case Shell::Fish: return fish_script(doc);
  }
  return {};
}

std::string completion_script(Shell shell) {
  std::string script;
  describe_parser([&](const ParserView& parser) { script = completion_script(parser, shell); });
  return script;
}

std::string manual_page(const ParserView& parser) { return man_page(program_doc(parser)); }

std::string manual_page() {
  std::string page;
  describe_parser([&](const ParserView& parser) { page = manual_page(parser); });
  return page;
}

}  // namespace velmora::cli
