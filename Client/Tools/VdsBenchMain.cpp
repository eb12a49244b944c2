/*
 * Starts the vds bench tool with the standard streams, telling it whether standard error is a
 * terminal.
 */
#include <unistd.h>

#include <iostream>

#include "LoadCommand.h"

int main(int argc, char** argv) {
  return quorvel::halvoren::tools::RunVdsBench(argc, argv, std::cout, std::cerr,
                                               ::isatty(STDERR_FILENO) == 1);
}
