// The manual page and the three completion scripts against the parser they are made from: each
// names every sub-command and every option of each sub-command, and nothing the parser lacks.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encode/image_writer.hpp"
#include "main/cli_docs.hpp"
#include "main/cli_grammar.hpp"
#include "media/output_kind.hpp"
#include "support/temp_dir.hpp"
#include "theme/theme.hpp"
#include "velmora_version.hpp"

namespace velmora::cli {
namespace {

using Names = std::set<std::string>;
// Options per sub-command; "" is the program's own.
using OptionTable = std::map<std::string, Names>;

struct Declared {
  Names commands;
  OptionTable options;
  std::map<std::string, std::vector<Names>> option_names;  // the names of each option, per sub-command
};

// What the parser itself declares, read from its CLI11 tree (hidden entries excluded, as the
// help excludes them).
Declared declared() {
  Declared d;
  describe_parser([&](const ParserView& parser) {
    const auto add_options = [&](const CLI::App& app, const std::string& name) {
      Names& names = d.options[name];
      for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_group().empty() || !opt->nonpositional()) continue;
        Names own;
        for (const auto& s : opt->get_snames()) own.insert("-" + s);
        for (const auto& l : opt->get_lnames()) own.insert("--" + l);
        names.insert(own.begin(), own.end());
        d.option_names[name].push_back(own);
      }
    };
    add_options(parser.app, "");
    for (const CLI::App* sub : parser.app.get_subcommands({})) {
      if (sub->get_group().empty()) continue;
      d.commands.insert(sub->get_name());
      add_options(*sub, sub->get_name());
    }
  });
  return d;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Names words_of(const std::string& text) {
  Names words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

// All matches of group 1 of `pattern` in `text`.
std::vector<std::string> captures(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    found.push_back((*it)[1].str());
  return found;
}

// --- what each document says --------------------------------------------------------------

Declared from_bash(const std::string& script) {
  Declared d;
  static const std::regex opts_line(R"re(^    (\S+)\) opts="([^"]*)" ;;$)re");
  static const std::regex command_label(R"(^      ([a-z|-]+)\)$)");
  for (const auto& line : lines_of(script)) {
    std::smatch m;
    if (std::regex_match(line, m, opts_line)) {
      const std::string name = m[1] == "\"\"" ? "" : std::string(m[1]);
      d.options[name] = words_of(m[2]);
      if (!name.empty()) d.commands.insert(name);
    } else if (std::regex_match(line, m, command_label)) {
      // The words that end the search for the sub-command on the line.
      std::string label = m[1];
      for (auto& c : label)
        if (c == '|') c = ' ';
      EXPECT_EQ(words_of(label), declared().commands) << line;
    }
  }
  return d;
}

Declared from_zsh(const std::string& script) {
  Declared d;
  static const std::regex block(R"(^        \((\S+)\)$)");
  static const std::regex listed(R"(^        '([a-z-]+):)");
  static const std::regex multi(R"(\{([-A-Za-z0-9,]+)\}'\[)");
  static const std::regex single(R"([)*](--?[A-Za-z][-A-Za-z0-9]*)\[)");
  std::string current;
  std::map<std::string, std::string> text;
  for (const auto& line : lines_of(script)) {
    std::smatch m;
    if (std::regex_match(line, m, block)) {
      current = m[1];
      d.commands.insert(current);
      continue;
    }
    if (std::regex_search(line, m, listed)) {
      EXPECT_TRUE(declared().commands.count(m[1])) << line;
      continue;
    }
    text[current] += line + "\n";
  }
  for (const auto& [name, body] : text) {
    Names& names = d.options[name];
    for (const auto& list : captures(body, multi)) {
      std::string spaced = list;
      for (auto& c : spaced)
        if (c == ',') c = ' ';
      for (const auto& n : words_of(spaced)) names.insert(n);
    }
    for (const auto& n : captures(body, single)) names.insert(n);
  }
  return d;
}

Declared from_fish(const std::string& script) {
  Declared d;
  static const std::regex line_start(
      R"(^complete -c velmora -n ('__velmora_using_command ([a-z-]+)'|__velmora_needs_command)(.*)$)");
  static const std::regex command(R"(^ -f -a '([a-z-]+)' -d )");
  static const std::regex short_name(R"( -s (\S+))");
  static const std::regex long_name(R"( -l (\S+))");
  for (const auto& line : lines_of(script)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_start)) continue;
    const std::string name = m[2];
    const std::string rest = m[3];
    if (!name.empty()) d.commands.insert(name);
    Names& names = d.options[name];
    std::smatch c;
    if (name.empty() && std::regex_search(rest, c, command)) {
      d.commands.insert(c[1]);
      continue;
    }
    // Option names come before the first value or description argument.
    const std::string head = rest.substr(0, std::min(rest.find(" -a "), rest.find(" -d ")));
    for (const auto& s : captures(head, short_name)) names.insert("-" + s);
    for (const auto& l : captures(head, long_name)) names.insert("--" + l);
  }
  return d;
}

// roff's escaped hyphens as plain ones.
std::string unroff(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
    out += text[i];
  }
  return out;
}

// The OPTIONS and COMMANDS sections of the page; also checks each synopsis line.
Declared from_man(const std::string& page) {
  Declared d;
  static const std::regex section(R"(^\.SH (.*)$)");
  static const std::regex command(R"(^\.SS \\fBvelmora (\S+)\\fR$)");
  static const std::regex bold_option(R"(\\fB(\\-(?:\\-|[A-Za-z0-9])+)\\fR)");
  std::string current_section, current;
  bool heading_next = false;
  for (const auto& line : lines_of(page)) {
    std::smatch m;
    if (std::regex_match(line, m, section)) {
      current_section = m[1];
      current.clear();
      continue;
    }
    if (current_section == "COMMANDS" && std::regex_match(line, m, command)) {
      current = m[1];
      d.commands.insert(current);
      d.options[current];
      continue;
    }
    if (current_section != "OPTIONS" && current_section != "COMMANDS") continue;
    if (line == ".TP") {
      heading_next = true;
      continue;
    }
    if (heading_next) {
      for (const auto& n : captures(line, bold_option)) d.options[current].insert(unroff(n));
      heading_next = false;
    }
  }
  return d;
}

// --- the checks ---------------------------------------------------------------------------

void expect_same(const Declared& documented, const Declared& parser, const std::string& what) {
  EXPECT_EQ(documented.commands, parser.commands) << what << ": sub-commands";
  for (const auto& [name, options] : parser.options) {
    const auto it = documented.options.find(name);
    ASSERT_NE(it, documented.options.end()) << what << ": no options of '" << name << "'";
    EXPECT_EQ(it->second, options) << what << ": options of '" << name << "'";
  }
  for (const auto& [name, options] : documented.options)
    EXPECT_TRUE(parser.options.count(name)) << what << ": '" << name << "' is not a sub-command";
}

TEST(GeneratedDocuments, NameWhatTheParserDeclaresAndNothingElse) {
  const Declared parser = declared();
  // The tree is read at all: the known sub-commands and a few options are there.
  for (const std::string name : {"ui", "demo", "capture", "render", "record", "completions", "help"})
    EXPECT_TRUE(parser.commands.count(name)) << name;
  EXPECT_TRUE(parser.options.at("record").count("--keep-raw"));
  EXPECT_TRUE(parser.options.at("").count("--version"));

  expect_same(from_bash(completion_script(Shell::Bash)), parser, "bash");
  expect_same(from_zsh(completion_script(Shell::Zsh)), parser, "zsh");
  expect_same(from_fish(completion_script(Shell::Fish)), parser, "fish");
  expect_same(from_man(manual_page()), parser, "man page");
}

TEST(GeneratedDocuments, ManualSynopsisAndExamplesUseOnlyDeclaredOptions) {
  const Declared parser = declared();
  const std::string page = manual_page();
  static const std::regex synopsis(R"(^\\fBvelmora (\S+)\\fR(.*)$)");
  static const std::regex bold_option(R"(\\fB(\\-(?:\\-|[A-Za-z0-9])+)\\fR)");
  Names listed;
  bool in_examples = false;
  for (const auto& line : lines_of(page)) {
    if (line.rfind(".SH", 0) == 0) in_examples = line == ".SH EXAMPLES";
    std::smatch m;
    if (std::regex_match(line, m, synopsis) && parser.commands.count(m[1])) {
      listed.insert(m[1]);
      Names in_line;
      for (const auto& n : captures(m[2], bold_option)) in_line.insert(unroff(n));
      // The synopsis shows one name of each option but the help flag, and nothing else.
      std::size_t shown = 0;
      for (const Names& own : parser.option_names.at(m[1])) {
        if (own.count("--help")) continue;
        const auto n =
            std::count_if(own.begin(), own.end(), [&](const std::string& x) { return in_line.count(x); });
        EXPECT_EQ(n, 1) << *own.rbegin() << " in " << line;
        shown += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(shown, in_line.size()) << line;
    }
    if (in_examples && line.rfind("velmora ", 0) == 0) {
      std::istringstream words(unroff(line));
      std::string command, word;
      words >> word >> command;
      ASSERT_TRUE(parser.commands.count(command)) << line;
      while (words >> word) {
        if (word[0] == '-') {
          EXPECT_TRUE(parser.options.at(command).count(word)) << line;
        }
      }
    }
  }
  EXPECT_EQ(listed, parser.commands);
  for (const std::string heading : {".SH SYNOPSIS", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH FILES",
                                    ".SH EXAMPLES", ".B NO_COLOR", ".B CLICOLOR_FORCE", ".B CLICOLOR"})
    EXPECT_NE(page.find("\n" + heading + "\n"), std::string::npos) << heading;
  // Version from the build, not written by hand.
  EXPECT_NE(page.find("\"velmora " + std::string(kVersion) + "\""), std::string::npos);
}

// The values the completions offer come from the code's own tables.
TEST(GeneratedDocuments, CompletionsOfferTheCodesValues) {
  std::vector<std::string> themes, aspects;
  for (const auto& t : theme::kThemes) themes.emplace_back(t.name);
  for (const auto& a : theme::kAspectRatios) aspects.emplace_back(a.short_value);
  std::string outputs, images;
  for (const auto& e : media::output_file_extensions()) outputs += " " + std::string(e);
  for (const auto e : encode::kImageExtensions) images += " " + std::string(e);

  const std::string bash = completion_script(Shell::Bash);
  std::string theme_words, aspect_words;
  for (const auto& t : themes) theme_words += (theme_words.empty() ? "" : " ") + t;
  for (const auto& a : aspects) aspect_words += (aspect_words.empty() ? "" : " ") + a;
  EXPECT_NE(bash.find("    demo:-t|demo:--theme)\n      COMPREPLY=($(compgen -W \"" + theme_words + "\""),
            std::string::npos);
  EXPECT_NE(bash.find("    render:--aspect)\n      COMPREPLY=($(compgen -W \"" + aspect_words + "\""),
            std::string::npos);
  EXPECT_NE(bash.find("    render:-o|render:--output)\n      _velmora_files 1" + outputs + "\n"),
            std::string::npos);
  EXPECT_NE(bash.find("    record:-o|record:--output)\n      _velmora_files 1" + outputs + "\n"),
            std::string::npos);
  EXPECT_NE(bash.find("    capture:-o|capture:--output)\n      _velmora_files 0" + images + "\n"),
            std::string::npos);
  EXPECT_NE(bash.find("    demo:-o|demo:--output)\n      _velmora_files 0 gif\n"), std::string::npos);

  const std::string zsh = completion_script(Shell::Zsh);
  EXPECT_NE(zsh.find(":THEME:(" + theme_words + ")'"), std::string::npos);
  std::string zsh_aspects;  // colons escaped for _arguments
  for (const auto& a : aspects) {
    std::string escaped = a;
    for (std::size_t at = 0; (at = escaped.find(':', at)) != std::string::npos; at += 2)
      escaped.insert(at, "\\");
    zsh_aspects += (zsh_aspects.empty() ? "" : " ") + escaped;
  }
  EXPECT_NE(zsh.find(":(" + zsh_aspects + ")'"), std::string::npos) << zsh_aspects;
  const std::string fish = completion_script(Shell::Fish);
  EXPECT_NE(fish.find("-l theme -x -a '" + theme_words + "'"), std::string::npos);
  EXPECT_NE(fish.find("-l aspect -x -a '" + aspect_words + "'"), std::string::npos);
  std::string alternatives;
  for (const auto& e : media::output_file_extensions()) {
    alternatives += (alternatives.empty() ? "" : "|") + std::string(e);
  }
  EXPECT_NE(
      zsh.find("'(-o --output)'{-o,--output}'[.gif, .mp4, .webm or a folder/]:OUTPUT:_files -g \"*.(#i)(" +
               alternatives + ")(-.)\"'"),
      std::string::npos);
}

// The extension tables the completions read are the ones the writers accept, in any case, and
// the ones their refusals list.
TEST(GeneratedDocuments, ExtensionTablesMatchTheWriters) {
  const auto upper = [](std::string_view e) {
    std::string u(e);
    for (auto& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  };
  const auto listing = [](const auto& table) {
    std::string text;
    for (std::size_t i = 0; i < table.size(); ++i)
      text += (i == 0 ? "" : i + 1 == table.size() ? " or " : ", ") + ("." + std::string(table[i]));
    return text;
  };

  for (const auto& e : media::output_file_extensions()) {
    EXPECT_TRUE(media::output_kind_for("clip." + std::string(e)).has_value()) << e;
    EXPECT_TRUE(media::output_kind_for("clip." + upper(e)).has_value()) << e;
  }
  const auto refused = media::output_kind_for("clip.avi");
  ASSERT_FALSE(refused.has_value());
  // "use .gif, .mp4, .webm or a folder": the table with the folder as the last choice.
  std::string videos = listing(media::output_file_extensions());
  videos.replace(videos.rfind(" or "), 4, ", ");
  EXPECT_NE(refused.error().find("use " + videos + " or a folder"), std::string::npos) << refused.error();

  const testing::TempDir dir;
  const base::RgbaFrame frame(2, 2);
  for (const auto e : encode::kImageExtensions) {
    EXPECT_TRUE(encode::save_image(frame, dir.file("a." + std::string(e))).has_value()) << e;
    EXPECT_TRUE(encode::save_image(frame, dir.file("b." + upper(e))).has_value()) << e;
  }
  const auto bad = encode::save_image(frame, dir.file("c.tiff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("(use " + listing(encode::kImageExtensions) + ")"), std::string::npos)
      << bad.error();
}

}  // namespace
}  // namespace velmora::cli
