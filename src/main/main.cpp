#include "main/app.hpp"

int main(int argc, char** argv) { return velmora::app::run(argc, argv); }
