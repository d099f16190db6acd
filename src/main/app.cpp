#include "main/app.hpp"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "source/recorder.hpp"
#include "main/cli.hpp"
#include "main/commands.hpp"
#include "main/record_command.hpp"
#include "main/render_command.hpp"
#include "main/reports.hpp"
#include "mcp/server.hpp"
#include "platform/interrupt.hpp"
#include "platform/limits.hpp"
#include "platform/process.hpp"
#include "studio/command_result.hpp"
#include "studio/session.hpp"
#include "ui/server.hpp"
#include "updater/command.hpp"
#include "updater/updater.hpp"

namespace velmora::app {
namespace {

using studio::CommandResult;

// One overload per sub-command: std::visit refuses to compile while one is missing.
struct Dispatch {
  runtime::Runtime& runtime;
  std::shared_ptr<source::RecorderState> recorder;

  asio::awaitable<CommandResult> operator()(const cli::UiCommand& c) {
    co_return CommandResult::from(co_await ui::run_hud_server(runtime, c.port, recorder));
  }
  asio::awaitable<CommandResult> operator()(const cli::DemoCommand& c) {
    studio::Session session(recorder);
    co_return CommandResult::from(co_await commands::run_demo_command(c.theme, c.output, session));
  }
  asio::awaitable<CommandResult> operator()(const cli::CaptureCommand& c) {
    studio::Session session(recorder);
    co_return CommandResult::from(co_await commands::run_capture_command(c.theme, c.output, session));
  }
  asio::awaitable<CommandResult> operator()(const cli::McpCommand&) {
    co_await mcp::run_mcp_server(recorder);
    co_return CommandResult::success();
  }
  asio::awaitable<CommandResult> operator()(const cli::PresetsCommand&) {
    console::print_presets_report();
    co_return CommandResult::success();
  }
  asio::awaitable<CommandResult> operator()(const cli::StatusCommand&) {
    console::print_status_report();
    co_return CommandResult::success();
  }
  asio::awaitable<CommandResult> operator()(const cli::UpdateCommand& c) {
    co_return co_await updater::run_update_command(runtime, c.offer);
  }
  asio::awaitable<CommandResult> operator()(const cli::RenderCommand& c) {
    // The process ends with the render, and its memory goes back with it.
    studio::RenderPolicy policy;
    policy.return_memory_when_idle = false;
    studio::Session session(recorder, policy);
    co_return co_await commands::run_render_command(c, session);
  }
  asio::awaitable<CommandResult> operator()(const cli::RecordCommand& c) {
    co_return commands::run_record_command(c);
  }
};

}  // namespace

asio::awaitable<int> async_main(runtime::Runtime& runtime, int argc, char** argv) {
  const auto parsed = cli::parse_command_line(argc, argv, std::cout, std::cerr);
  std::cout.flush();
  if (!parsed.cli) co_return parsed.exit_code;

  // Created for every sub-command, also those that never touch it.
  auto recorder = std::make_shared<source::RecorderState>();
  const cli::Command command = parsed.cli->command.value_or(cli::StatusCommand{});
  Dispatch dispatch{runtime, recorder};
  const CommandResult outcome = co_await std::visit(dispatch, command);
  if (outcome.succeeded()) co_return 0;
  // A render stopped by Ctrl-C or a termination request ends as the signal would have.
  if (const int code = platform::interrupt_exit_code(); code != 0) co_return code;
  // Cancelled without a signal (a stop asked for some other way): the shell's code for Ctrl-C.
  if (outcome.is_cancelled()) co_return 130;
  if (outcome.is_already_reported()) co_return 1;
  std::fflush(stdout);
  const std::string line = "Error: " + base::debug_quoted(outcome.message()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  co_return 1;
}

int run(int argc, char** argv) {
  // Bytes out as written (no CRLF, UTF-8 on a console) and arguments in as UTF-8 on every system.
  platform::prepare_standard_streams();
  std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (auto& a : arguments) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  argv = utf8_argv.data();
  // A reader that goes away (`velmora demo | head -1`, an MCP client closing its end) must not
  // end the process: the write fails instead, and each writer decides what that means.
  platform::ignore_broken_pipe_signal();
  updater::remove_swapped_out_build();
  std::unique_ptr<runtime::Runtime> rt;
  try {
    // As many workers as processors this process may run on: under `taskset` or a container's
    // cpuset the machine's whole count only has threads crowd each other off the few processors.
    rt = std::make_unique<runtime::Runtime>(platform::usable_processors());
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }
  return rt->block_on(async_main(*rt, argc, argv));
}

}  // namespace velmora::app
