#include "platform/process.hpp"

#include "platform/windows_text.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace velmora::platform {

void prepare_standard_streams() {
  // Text mode would turn every "\n" into "\r\n" (and break binary output sent to stdout).
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  // The program writes UTF-8; a console shows it as such only in the UTF-8 code page.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Colours are written as escape sequences, which a console prints raw unless asked not to.
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (windows::is_console(handle) && ::GetConsoleMode(handle, &mode))
      ::SetConsoleMode(handle, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

bool running_executable_can_be_removed() { return false; }

}  // namespace velmora::platform
