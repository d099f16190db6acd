#include "updater/command.hpp"
namespace velmora::updater { asio::awaitable<studio::Status> run_update_command(runtime::Runtime&, std::string) { co_return studio::Status::failure("x"); } }
