// Build tool: writes the manual page and the completion scripts, made from the command line's
// declarations, into the folder it is given. Not installed.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "main/cli_docs.hpp"

namespace {

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "velmora_docgen: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmora_docgen OUTPUT_FOLDER\n";
    return 2;
  }
  using velmora::cli::Shell;
  const std::string dir = argv[1];
  const bool ok = write(dir + "/velmora.1", velmora::cli::manual_page()) &&
                  write(dir + "/velmora.bash", velmora::cli::completion_script(Shell::Bash)) &&
                  write(dir + "/_velmora", velmora::cli::completion_script(Shell::Zsh)) &&
                  write(dir + "/velmora.fish", velmora::cli::completion_script(Shell::Fish));
  return ok ? 0 : 1;
}
