#include "main/app.hpp"
#include "platform/limits.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the cap only holds for arenas made after it.
  velmora::platform::cap_allocator_arenas();
  return velmora::app::run(argc, argv);
}
