// The tervane program.
#include "shell/run.h"

int main(int argc, char** argv) { return tv::RunTervane(argc, argv); }
