/*
 * Runs vdsctl on the arguments and standard streams, returning its exit status.
 */
#include <iostream>

#include "CtlCommand.h"

int main(int argc, char** argv) {
  return quorvel::halvoren::tools::RunVdsCtl(argc, argv, std::cout, std::cerr);
}
