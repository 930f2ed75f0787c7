#include "voxmill/driver.hpp"

int main(int argc, char** argv) { return voxmill::run(argc, argv); }
