#include "run.hpp"

int main(int argc, char** argv) { return kovra_wz::run_main(argc, argv); }
