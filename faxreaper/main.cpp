#include "faxreaper/watchdog.hpp"

int main(int argc, char** argv) { return faxreaper::run(argc, argv); }
