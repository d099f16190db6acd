#include "ui/server.hpp"
#include "mcp/server.hpp"
#include "updater/command.hpp"
namespace velmora::ui {
asio::awaitable<studio::Status> run_hud_server(runtime::Runtime&, std::uint16_t, std::shared_ptr<capture::RecorderState>) { co_return studio::Status::failure("ui not built"); }
}
namespace velmora::updater { asio::awaitable<studio::Status> run_update_command(runtime::Runtime&, std::string) { co_return studio::Status::failure("x"); } }
