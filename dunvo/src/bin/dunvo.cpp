// The pooler.
#include "dunvo/run.hpp"

int main(int argc, char** argv) { return dunvo::main(argc, argv); }
