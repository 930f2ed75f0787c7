#include "pstat/pstat.hpp"

int main(int argc, char** argv) { return pstat::run(argc, argv); }
